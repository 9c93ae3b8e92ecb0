// SPDX-License-Identifier: MIT
// procwatch --run on programs with threads, as a student traces their own:
// small threaded programs built with the tests, an interpreter's thread
// pool, a parallel make, each with its story told as its process and ended
// as without procwatch; and beside strace, which must see the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "trace_records.h"
#include "watch_log.h"

using namespace session;
using watch_log::story_without_libc_signals;

namespace {

using Story = std::vector<std::string>;

pid_t first_pid(const std::string& log)
{
    const auto blank = log.find(' ');
    return blank == std::string::npos ? 0 : std::stoi(log.substr(blank + 1));
}

// A whole run under procwatch --run, its log on standard error.
struct Traced {
    Result result;
    pid_t procwatch = 0;
    pid_t program = 0;
};

Traced run_traced(const std::vector<std::string>& command, std::string_view input = "")
{
    std::vector<std::string> args{"--run"};
    args.insert(args.end(), command.begin(), command.end());
    Program procwatch(PROCWATCH, {.args = args});
    answer(procwatch, input, 10s);
    Traced traced{{procwatch.output(), procwatch.errors(), procwatch.wait_exit(0ms)}, procwatch.pid(), 0};
    traced.program = first_pid(traced.result.errors);
    return traced;
}

TEST(ProcwatchThreads, EachThreadsChildIsToldAsTheProcesssAndCollected)
{
    const Traced run = run_traced({FORKING_THREADS});
    ASSERT_EQ(run.result.ending, exited(0)) << run.result.errors;
    const std::string& log = run.result.errors;
    const std::vector<pid_t> children = watch_log::forked_children(log);
    ASSERT_EQ(children.size(), 4U) << log;
    std::map<pid_t, std::string> names{{run.program, "P"}, {run.procwatch, "procwatch"}};
    for (const pid_t child : children)
        names[child] = "C";
    const Story told = story_without_libc_signals(log, names);
    ASSERT_EQ(told.size(), 3U + 4 * 5) << testing::PrintToString(told);
    EXPECT_EQ(told.front(), "P new parent procwatch, state R (running)");
    EXPECT_EQ(Story(told.end() - 2, told.end()), (Story{"P exit code 0", "P gone"}));

    // Each child's own story in its order, whichever thread made it; the
    // threads' stories interleave as the scheduler decides.
    std::set<std::string> codes;
    for (const pid_t child : children) {
        const std::string id = std::to_string(child);
        const Story own =
            story_without_libc_signals(log, {{run.program, "P"}, {run.procwatch, "procwatch"}, {child, "C"}});
        Story mine;
        std::ranges::copy_if(own, std::back_inserter(mine), [](const std::string& line) {
            return line.starts_with("C ") || line.find(" C,") != std::string::npos || line.ends_with(" C");
        });
        ASSERT_EQ(mine.size(), 5U) << log;
        const std::string code = mine[2].substr(std::string("C exit code ").size());
        codes.insert(code);
        char word[8];
        std::snprintf(word, sizeof word, "%02x00", std::stoi(code));
        EXPECT_EQ(mine,
            (Story{"P fork child C", "C new parent P, state R (running)", "C exit code " + code,
                "P wait collected C, status 0x" + std::string(word) + ", exit code " + code, "C gone"}))
            << log;
    }
    EXPECT_EQ(codes, (std::set<std::string>{"10", "11", "12", "13"}));
}

// The process ends while its threads fork: some children are made as it
// ends, their parent's fork stop never comes, and they end as orphans. Each
// is still told, its first stop resumed, and its end told; procwatch ends
// with the program's status once every one has ended.
TEST(ProcwatchThreads, AnExitWhileThreadsForkLeavesNoChildUntoldOrStopped)
{
    static const std::regex created(R"(^[0-9.]+ ([0-9]+) \S+ new )");
    static const std::regex ended(R"(^[0-9.]+ ([0-9]+) \S+ exit )");
    for (int round = 0; round < 5; ++round) {
        const Traced run = run_traced({FORKING_THREADS, "8", "1000000", "5"});
        ASSERT_EQ(run.result.ending, exited(7)) << run.result.errors;
        std::set<pid_t> made;
        std::set<pid_t> gone;
        std::istringstream text(run.result.errors);
        for (std::string line; std::getline(text, line);) {
            std::smatch field;
            if (std::regex_search(line, field, created))
                made.insert(std::stoi(field[1]));
            else if (std::regex_search(line, field, ended))
                gone.insert(std::stoi(field[1]));
        }
        EXPECT_GT(made.size(), 1U);
        EXPECT_EQ(made, gone) << run.result.errors;
    }
}

struct Threaded {
    const char* name;
    std::vector<std::string> command;
    Ending plain; // as it ends without procwatch
    int status;   // procwatch's exit status
    Story told;   // P is the program
};

void PrintTo(const Threaded& t, std::ostream* out)
{
    *out << t.name;
}

class ProcwatchThreadStories : public testing::TestWithParam<Threaded> {};

TEST_P(ProcwatchThreadStories, TellTheProcessAndEndAsWithoutProcwatch)
{
    const Threaded& t = GetParam();
    Program plain(t.command.front(), {.args = std::vector<std::string>(t.command.begin() + 1, t.command.end())});
    answer(plain, "", 10s);
    EXPECT_EQ(plain.wait_exit(0ms), t.plain) << plain.errors();

    const Traced run = run_traced(t.command);
    EXPECT_EQ(run.result.ending, exited(t.status)) << run.result.errors;
    EXPECT_EQ(run.result.output, plain.output());
    std::map<pid_t, std::string> names{{run.program, "P"}, {run.procwatch, "procwatch"}};
    const std::vector<pid_t> children = watch_log::forked_children(run.result.errors);
    if (!children.empty())
        names[children.front()] = "C";
    EXPECT_EQ(story_without_libc_signals(run.result.errors, names), t.told) << run.result.errors;
}

const Story new_line = {"P new parent procwatch, state R (running)"};

Story new_to_gone(std::initializer_list<std::string> lines)
{
    Story result = new_line;
    result.insert(result.end(), lines);
    result.emplace_back("P gone");
    return result;
}

const Threaded threaded[] = {
    {"exec_from_a_thread", {THREAD_EXEC, "waiting", "/bin/false"}, exited(1), 1,
        new_to_gone({"P exec thread_exec -> false", "P exit code 1"})},
    {"exec_after_the_first_thread_ended", {THREAD_EXEC, "gone", "/bin/false"}, exited(1), 1,
        new_to_gone({"P exec thread_exec -> false", "P exit code 1"})},
    {"a_thread_catches_a_signal_sent_to_it", {THREAD_SIGNALS}, exited(0), 0,
        new_to_gone({"P signal SIGUSR1 default -> caught", "P received SIGUSR1, caught",
            "P signal SIGUSR1 caught -> default", "P exit code 0"})},
    {"a_thread_ends_and_another_forks", {THREAD_EXITS, "worker"}, exited(4), 4,
        new_to_gone({"P fork child C", "C new parent P, state R (running)", "C exit code 2",
            "P wait collected C, status 0x0200, exit code 2", "C gone", "P exit code 4"})},
    // The process ends when its last thread calls exit, with that code.
    {"the_first_thread_ends_first", {THREAD_EXITS, "first"}, exited(6), 6, new_to_gone({"P exit code 6"})},
    {"a_signal_ends_every_thread", {THREAD_EXITS, "signal"}, killed_by(SIGTERM), 128 + SIGTERM,
        new_to_gone({"P received SIGTERM, default action", "P exit killed by SIGTERM"})},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ProcwatchThreadStories, testing::ValuesIn(threaded), case_name<Threaded>);

// What a job-control shell on a terminal shows when threaded_job, run as
// command, is stopped with Ctrl-Z, resumed with fg once the user presses
// Enter, and given a line; the terminal's echo of Ctrl-Z left out. Every
// thread of the job stops with it, and procwatch too when it runs the job.
std::string job_session(const std::string& command, bool traced)
{
    Program shell("/bin/sh",
        {.screen = Screen::terminal,
            .args = {
                "-c", "set -m; " + command + "; echo \"stopped $?\"; read line; fg >/dev/null; echo \"ended $?\""}});
    const auto screen = [&] {
        std::string text = shell.output();
        for (auto at = text.find("^Z"); at != std::string::npos; at = text.find("^Z"))
            text.erase(at, 2);
        return text;
    };
    const auto until = [&](const std::function<bool()>& condition) { return shell.read_until(condition, 5s); };
    pid_t job = 0;
    pid_t program = 0;
    EXPECT_TRUE(until([&] {
        const auto children = children_of(shell.pid());
        job = children.empty() ? 0 : children.front();
        program = traced && job != 0 ? (children_of(job).empty() ? 0 : children_of(job).front()) : job;
        return program != 0 && threads_of(program).size() == 4 && screen().ends_with("ready\r\n");
    })) << screen();
    const auto states = [&] {
        std::string text;
        for (const pid_t tid : threads_of(program))
            text += proc_state(tid);
        return text;
    };
    const auto stopped = [](char state) { return state == 'T' || state == 't'; };

    shell.type("\x1a");
    EXPECT_TRUE(until([&] { return screen().ends_with("stopped 148\r\n"); })) << screen();
    EXPECT_TRUE(until([&] { return std::ranges::all_of(states(), stopped); })) << states();
    if (traced) {
        EXPECT_EQ(proc_state(job), 'T');
    }
    // fg: every thread runs again, and reads the line.
    shell.type("\n");
    EXPECT_TRUE(until([&] { return states().size() == 4 && std::ranges::none_of(states(), stopped); })) << states();
    shell.type("go\n");
    EXPECT_EQ(shell.wait_exit(5s), exited(0));
    shell.read_to_end(3s);
    return screen();
}

TEST(ProcwatchThreads, CtrlZStopsEveryThreadAndProcwatchAndFgResumesThem)
{
    const std::string plain = job_session(THREADED_JOB, false);
    EXPECT_EQ(plain, "ready\r\nstopped 148\r\n\r\ngo\r\ndone\r\nended 3\r\n");
    EXPECT_EQ(job_session(std::string(PROCWATCH) + " --run --output=/dev/null " + THREADED_JOB, true), plain);
}

// The keyboard's signals end a threaded program, whichever thread the
// kernel gives them to, as they do without procwatch; procwatch then ends
// as a shell reports it.
TEST(ProcwatchThreads, CtrlCAndCtrlBackslashEndTheWholeProgramAsWithoutProcwatch)
{
    struct Key {
        const char* typed;
        int signal;
    };
    for (const Key key : {Key{"\x03", SIGINT}, Key{"\x1c", SIGQUIT}}) {
        const int signal = key.signal;
        const std::string name = "SIG" + std::string(sigabbrev_np(signal));
        SCOPED_TRACE(name);
        const auto typed = [&](Program& program, pid_t pid) {
            EXPECT_TRUE(program.read_until(
                [&] { return threads_of(pid).size() == 4 && program.output().ends_with("ready\r\n"); }, 5s));
            program.type(key.typed);
            return program.wait_exit(5s);
        };
        Program plain(THREADED_JOB, {.screen = Screen::terminal});
        EXPECT_EQ(typed(plain, plain.pid()), killed_by(signal));

        Program traced(PROCWATCH, {.screen = Screen::terminal, .args = {"--run", THREADED_JOB}});
        traced.read_until([&] { return traced.errors().find('\n') != std::string::npos; }, 5s);
        const pid_t program = first_pid(traced.errors());
        EXPECT_EQ(typed(traced, program), exited(128 + signal)) << traced.errors();
        EXPECT_EQ(story_without_libc_signals(traced.errors(), {{program, "P"}, {traced.pid(), "procwatch"}}),
            new_to_gone({"P received " + name + ", default action", "P exit killed by " + name}));
    }
}

// The same workload under procwatch --run and under strace: the same
// processes, each with the same execs, end, and status word collected.
struct Workload {
    const char* name;
    std::vector<std::string> command;
    std::string makefile = {}; // written to the run's folder first
};

void PrintTo(const Workload& w, std::ostream* out)
{
    *out << w.name;
}

class ProcwatchBesideStrace : public testing::TestWithParam<Workload> {};

// An ending as a shell reports it: strace ends by the signal that ended
// its program, procwatch with 128 + its number.
int shell_status(const std::optional<Ending>& ending)
{
    return !ending ? -1 : ending->signal != 0 ? 128 + ending->signal : ending->code;
}

TEST_P(ProcwatchBesideStrace, SeesTheSameProcessesExecsEndsAndCollections)
{
    const Workload& w = GetParam();
    ASSERT_TRUE(std::filesystem::exists(w.command.front())) << w.command.front() << " is needed for this test";
    const TempDir dir;
    std::vector<std::string> command = w.command;
    if (!w.makefile.empty()) {
        std::ofstream(dir.path() + "/Makefile") << w.makefile;
        command.insert(command.begin() + 1, {"-f", dir.path() + "/Makefile"});
    }
    const auto under = [&](std::vector<std::string> args) {
        args.insert(args.end(), command.begin(), command.end());
        return args;
    };
    Program procwatch(PROCWATCH, {.args = under({"--run", "--output=" + dir.path() + "/procwatch.log"})});
    answer(procwatch, "", 20s);
    Program strace(TOOL_STRACE, {.args = under({"-f", "-e", "trace=process", "-o", dir.path() + "/strace.log"})});
    answer(strace, "", 20s);

    EXPECT_EQ(shell_status(procwatch.wait_exit(0ms)), shell_status(strace.wait_exit(0ms)))
        << procwatch.errors() << strace.errors();
    EXPECT_EQ(procwatch.output(), strace.output());
    const auto read = [&](const std::string& name) {
        std::ostringstream text;
        text << std::ifstream(dir.path() + "/" + name).rdbuf();
        return text.str();
    };
    const auto seen = records::from_procwatch(read("procwatch.log"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, records::from_strace(read("strace.log"))) << read("procwatch.log") << read("strace.log");
}

// Twelve targets, four at a time: utilities run directly and through the
// shell, one that fails and whose failure is ignored, one that sleeps.
std::string generated_makefile()
{
    std::string targets;
    std::string rules;
    const char* recipes[] = {"@true", "-@false", "@sleep 0.01 && exit 0", "@echo $@ > /dev/null"};
    for (int n = 0; n < 12; ++n) {
        const std::string target = "t" + std::to_string(n);
        targets += " " + target;
        rules += target + ":\n\t" + recipes[n % 4] + "\n";
    }
    return "all:" + targets + "\n" + rules + ".PHONY: all" + targets + "\n";
}

const std::string thread_pool = "import concurrent.futures, subprocess\n"
                                "def run(n):\n"
                                "    return subprocess.run(['/bin/sh', '-c', 'exit %d' % n]).returncode\n"
                                "with concurrent.futures.ThreadPoolExecutor(4) as pool:\n"
                                "    print(list(pool.map(run, range(8))))\n";

const Workload workloads[] = {
    {"parallel_make", {TOOL_MAKE, "-s", "-j4"}, generated_makefile()},
    {"pipeline_with_a_subshell_and_a_failure",
        {"/bin/sh", "-c", "(echo a; false) | cat > /dev/null; (exit 3) || echo $? | tr 3 x; false"}},
    {"interpreter_thread_pool", {TOOL_PYTHON3, "-I", "-c", thread_pool}},
    {"forking_threads", {FORKING_THREADS, "4", "3"}},
    {"exec_from_a_thread", {THREAD_EXEC, "gone", "/bin/sh", "-c", "exit 5"}},
    {"a_thread_ends_and_another_forks", {THREAD_EXITS, "worker"}},
    {"a_signal_ends_every_thread", {THREAD_EXITS, "signal"}},
    // A parent's wait gets what the last thread's exit said.
    {"the_first_thread_ends_first_under_a_shell", {"/bin/sh", "-c", std::string(THREAD_EXITS) + " first; echo $?"}},
    // Where the kernel changes a process by itself.
    {"a_child_freed_as_it_ends", {KERNEL_CORNERS, "nozombies"}},
    {"a_child_freed_with_sa_nocldwait", {KERNEL_CORNERS, "nocldwait"}},
    {"a_handler_reset_as_it_is_delivered", {KERNEL_CORNERS, "resethand"}}, {"a_new_name", {KERNEL_CORNERS, "renamed"}},
    // Not a PID namespace: strace names the child a wait collects there by
    // the PID that the namespace gave it, which no process has here.
};

INSTANTIATE_TEST_SUITE_P(Workloads, ProcwatchBesideStrace, testing::ValuesIn(workloads), case_name<Workload>);

} // namespace
