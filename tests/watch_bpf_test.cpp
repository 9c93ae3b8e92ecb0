// SPDX-License-Identifier: MIT
// procwatch hearing from its kernel programs, as root: the built program
// beside the built demonstrations, against --run of the same program, under
// load, beside a storm it does not follow, and with its ring buffer made
// too small on purpose. Where the kernel refuses the programs, procwatch
// says why and these tests are skipped with that line.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "watch_log.h"

using namespace session;
using namespace watch_log;

namespace {

// LeakSanitizer looks for leaks at a program's end from a process of its
// own, which the events would tell as one more child, and it cannot work
// under a trace.
const std::vector<std::string> without_leak_checker = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"};

const std::string lost_events =
    "procwatch: the kernel dropped events, its buffer full: a full look tells what is there now\n";

// A copy of a built program under a name of our own, so that no other
// test's program of the same name is taken for it.
struct OwnCopy {
    OwnCopy(const std::string& program, const std::string& prefix)
        : name(prefix + std::to_string(getpid())), path(dir.path() + "/" + name)
    {
        std::filesystem::copy_file(program, path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    TempDir dir;
    std::string name;
    std::string path;
};

// procwatch with the kernel programs, once it has said how it hears;
// bpftool's probe of what it should say comes first, as it takes a while.
#define WATCH_WITH_PROGRAMS(procwatch, ...)                                                                            \
    const std::string& procwatch##_hearing = bpf_hearing();                                                            \
    Program procwatch = watch({"--hear=bpf", "--log", __VA_ARGS__});                                                   \
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().find('\n') != std::string::npos; }, 5s));         \
    if (procwatch.errors().find("no kernel programs: ") != std::string::npos)                                          \
        GTEST_SKIP() << procwatch.errors();                                                                            \
    ASSERT_TRUE(procwatch.errors().starts_with(procwatch##_hearing)) << procwatch.errors()

// The story of a log, PIDs and times aside: each process named by the
// order in which it first has a line, each line "NAME EVENT DETAILS", in
// sorted order, as two processes' lines interleave as the scheduler has
// it. Left out: states, which come or not as fast as a parent collects;
// the fork lines of --run alone; a parent's SIGCHLD, which the kernel
// merges with one pending already, as often as a slower or faster child
// ends before its parent runs again; and at its default, the kernel drops
// it as it is sent, where a trace sees it at its delivery.
// shell: a followed shell that started the program, left out; then the
// program's first lines, the shell's copy until its exec, are its bare new.
// bare: the first process's new without its parent and dispositions.
std::vector<std::string> told(const std::string& log, pid_t shell = 0, bool bare = false)
{
    std::map<pid_t, std::string> names;
    std::vector<Line> lines = log_lines(log);
    std::erase_if(lines, [shell](const Line& line) { return line.pid == shell; });
    bool copy_of_shell = shell != 0;
    bool just_executed = false; // the handlers it had as the shell's copy are reset
    for (const Line& line : lines) {
        std::string name("p");
        name += std::to_string(names.size());
        names.try_emplace(line.pid, std::move(name));
    }
    static const std::regex number(R"(\b[0-9]+\b)");
    std::vector<std::string> result;
    for (const Line& line : lines) {
        if (line.event == "state" || line.event == "fork" ||
            (line.event == "received" && line.details.starts_with("SIGCHLD, ")))
            continue;
        if (names.at(line.pid) == "p0" && (bare || shell != 0)) {
            if (line.event == "new")
                result.emplace_back("p0 new");
            if (line.event == "new" || copy_of_shell) {
                copy_of_shell = copy_of_shell && line.event != "exec";
                just_executed = line.event == "exec";
                continue;
            }
            just_executed = just_executed && line.event == "signal" && line.details.ends_with(" caught -> default");
            if (just_executed)
                continue;
        }
        std::string details;
        std::sregex_token_iterator part(line.details.begin(), line.details.end(), number, {-1, 0});
        for (bool is_number = false; part != std::sregex_token_iterator(); ++part, is_number = !is_number) {
            const std::string text = *part;
            if (!is_number || details.ends_with("code ") || details.ends_with("SIGRTMIN+")) {
                details += text;
                continue;
            }
            const auto name = names.find(std::stoi(text));
            details += name == names.end() ? "outside" : name->second;
        }
        result.push_back(names.at(line.pid) + " " + line.event + (details.empty() ? "" : " " + details));
    }
    std::ranges::sort(result);
    return result;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Demo {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string input;
};

void PrintTo(const Demo& demo, std::ostream* out)
{
    *out << demo.name;
}

class ProcwatchHearsAsRunTells : public testing::TestWithParam<Demo> {};

// Started after procwatch and found by name at its exec, a program tells
// the story that --run tells of it: the same processes, execs, signals
// received and what they did, waits with their status words and exits.
// The log of --run of the program.
std::string traced(const Demo& demo, const std::string& path)
{
    const TempDir dir;
    const std::string log = dir.path() + "/run.log";
    std::vector<std::string> args{"--run", "--output", log, path};
    args.insert(args.end(), demo.args.begin(), demo.args.end());
    const Result result = run(PROCWATCH, demo.input, {.env = without_leak_checker, .args = args}, 10s);
    EXPECT_TRUE(result.ending.has_value()) << result.errors;
    return read_file(log);
}

TEST_P(ProcwatchHearsAsRunTells, ProgramStartedAfterProcwatch)
{
    const Demo& demo = GetParam();
    const OwnCopy copy(demo.program, "hr");
    const std::string log = traced(demo, copy.path);
    WATCH_WITH_PROGRAMS(procwatch, copy.name);
    Program started(copy.path, {.env = without_leak_checker, .args = demo.args});
    answer(started, demo.input, 10s);
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0)) << procwatch.output();
    EXPECT_EQ(told(procwatch.output()), told(log)) << procwatch.output() << "--run:\n" << log;
}

// The same program as the child of a followed shell: the kernel adds it to
// the followed set at its fork, and its story from its exec is --run's.
TEST_P(ProcwatchHearsAsRunTells, ChildOfAFollowedShell)
{
    const Demo& demo = GetParam();
    const OwnCopy copy(demo.program, "hs");
    const std::string log = traced(demo, copy.path);
    std::vector<std::string> args{"-c", "read go; \"$0\" \"$@\"; exit 0", copy.path};
    args.insert(args.end(), demo.args.begin(), demo.args.end());
    Program shell("/bin/sh", {.env = without_leak_checker, .args = args});
    ASSERT_TRUE(asleep(shell, "sh")) << proc_state(shell.pid());
    WATCH_WITH_PROGRAMS(procwatch, std::to_string(shell.pid()));
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ",")) << procwatch.output();
    answer(shell, "go\n" + demo.input, 10s);
    EXPECT_EQ(shell.wait_exit(1s), exited(0));
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0)) << procwatch.output();
    EXPECT_EQ(told(procwatch.output(), shell.pid()), told(log, 0, true)) << procwatch.output() << "--run:\n" << log;
}

const Demo demos[] = {
    {"tower", TOWER, {}, ""},
    {"cmdmenu", CMDMENU, {}, "2\n1\n4\n"},
    {"runcmd", RUNCMD, {}, "2\n"},
    {"inputecho", INPUTECHO, {}, "42 3.5 Anna\n"},
    {"pipeline", "/bin/sh", {"-c", "echo a | cat | tr a b > /dev/null; exit 3"}, ""},
    {"threads", THREAD_EXITS, {"worker"}, ""},
    {"first_thread_ends_first", THREAD_EXITS, {"first"}, ""},
    {"thread_signals", THREAD_SIGNALS, {}, ""},
    {"exec_from_a_thread", THREAD_EXEC, {"gone", "/bin/sh", "-c", "exit 5"}, ""},
    {"signals", "/bin/sh", {"-c", "trap '' USR1; kill -USR1 $$; trap 'exit 5' USR2; kill -USR2 $$"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Demos, ProcwatchHearsAsRunTells, testing::ValuesIn(demos), case_name<Demo>);

// Each way of hearing chosen, or fallen back to where root lacks the
// privilege: the line on standard error says which and why, and each tells
// what it tells: a child's end with its status but for the looks alone,
// and its parent's wait and SIGCHLD with the kernel programs alone.
struct Way {
    const char* name;
    std::vector<std::string> options;
    const char* dropped; // the capabilities setpriv drops, none when empty
    std::string line;    // empty: as the kernel programs say it here
    bool exits;
    bool waits;
};

void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

class ProcwatchHearsEachWay : public testing::TestWithParam<Way> {};

TEST_P(ProcwatchHearsEachWay, SaysWhichAndWhyAndTellsWhatItCan)
{
    const Way& way = GetParam();
    const std::string line = way.line.empty() ? bpf_hearing() : way.line;
    // The child lives until the shell's input ends, so that the looks see it.
    Program shell("/bin/sh", {.args = {"-c", "read go; sh -c 'read end; exit 3'; read end; exit 0"}});
    ASSERT_TRUE(asleep(shell, "sh")) << proc_state(shell.pid());
    std::vector<std::string> args;
    if (*way.dropped != '\0')
        args = {std::string("--bounding-set=") + way.dropped, PROCWATCH};
    args.insert(args.end(), way.options.begin(), way.options.end());
    args.insert(args.end(), {"--log", std::to_string(shell.pid())});
    Program procwatch(*way.dropped != '\0' ? TOOL_SETPRIV : PROCWATCH, {.args = args});
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ",")) << procwatch.errors();
    if (way.line.empty() && procwatch.errors().find("no kernel programs: ") != std::string::npos)
        GTEST_SKIP() << procwatch.errors();
    EXPECT_TRUE(procwatch.errors().starts_with(line)) << procwatch.errors();
    shell.type("go\n");
    ASSERT_TRUE(procwatch.wait_for(" new parent " + std::to_string(shell.pid()) + ",", 10s)) << procwatch.output();
    const std::vector<Line> lines = log_of(procwatch);
    const auto born = std::ranges::find(lines, "new", &Line::event);
    ASSERT_NE(born, lines.end());
    const pid_t child = born->pid;
    shell.type("\n");
    shell.end_input();
    EXPECT_EQ(shell.wait_exit(10s), exited(0));
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0)) << procwatch.output();
    // The connector hears every fork of the machine: beside a storm of
    // another test it may drop some, says so, and the full look that
    // follows cannot know how the child ended.
    const bool lost = procwatch.errors() == line + lost_events;
    EXPECT_TRUE(procwatch.errors() == line || (lost && way.options == std::vector<std::string>{"--hear=events"}) ||
        (lost && *way.dropped != '\0'))
        << procwatch.errors();
    // The connector's exec names no program: one that ends at once may
    // have gone before its name was read, and is "?" from then on.
    const auto child_told = [&](const std::string& what) {
        return logged(procwatch, child, "sh " + what) || logged(procwatch, child, "? " + what);
    };
    EXPECT_EQ(child_told("exit code 3") || (lost && child_told("exit")), way.exits) << procwatch.output();
    const std::string wait = "sh wait collected " + std::to_string(child) + ", status 0x0300, exit code 3";
    EXPECT_EQ(logged(procwatch, shell.pid(), wait), way.waits) << procwatch.output();
    EXPECT_EQ(logged(procwatch, shell.pid(), "sh received SIGCHLD, caught"), way.waits) << procwatch.output();
    EXPECT_TRUE(child_told("gone")) << procwatch.output();
}

const std::string slow = "procwatch: looking every 100 ms; shorter lives may pass unseen";
const Way ways[] = {
    {"bpf", {}, "", "", true, true},
    {"events", {"--hear=events"}, "", "procwatch: following forks, execs, exits (connector)\n", true, false},
    {"pidfds", {"--hear=pidfds"}, "", slow + ": use --run\n", true, false},
    {"looks", {"--hear=looks"}, "", slow + ": use --run\n", false, false},
    {"without_bpf", {}, "-bpf,-perfmon,-sys_admin",
        "procwatch: forks, execs, exits (connector); no kernel programs: not permitted without CAP_BPF and "
        "CAP_PERFMON\n",
        true, false},
    {"without_bpf_or_connector", {}, "-bpf,-perfmon,-sys_admin,-net_admin",
        slow + " (no kernel programs: not permitted without CAP_BPF and CAP_PERFMON; no connector): use --run\n", true,
        false},
};

INSTANTIATE_TEST_SUITE_P(Ways, ProcwatchHearsEachWay, testing::ValuesIn(ways), case_name<Way>);

// The kernel map of followed processes, as procwatch holds it open: its
// keys, by bpftool, from the map ID in the fd's information, the map told
// apart from the others by its type and size.
std::vector<std::string> followed_in_kernel(pid_t procwatch)
{
    const std::string fds = "/proc/" + std::to_string(procwatch) + "/fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        const std::string info = read_file(entry.path());
        const auto id = info.find("map_id:\t");
        if (info.find("map_type:\t1\n") == std::string::npos ||
            info.find("max_entries:\t65536\n") == std::string::npos || id == std::string::npos)
            continue;
        const std::string map = std::to_string(std::stoi(info.substr(id + 8)));
        const Result dump = run(TOOL_BPFTOOL, "", {.args = {"map", "dump", "id", map}}, 30s);
        EXPECT_EQ(dump.ending, exited(0)) << dump.errors;
        static const std::regex key(R"("key": ([0-9]+))");
        std::vector<std::string> keys;
        for (std::sregex_iterator it(dump.output.begin(), dump.output.end(), key), end; it != end; ++it)
            keys.push_back((*it)[1]);
        return keys;
    }
    ADD_FAILURE() << "no followed map in " << fds;
    return {};
}

// Each ended process leaves the kernel's followed set: the set stays as
// small as what is followed, and a PID handed out again is nobody's.
TEST(ProcwatchHearsInTheKernel, OfTheLivingFollowedAlone)
{
    Program shell("/bin/sh",
        {.args = {"-c", "read go; i=0; while [ $i -lt 30 ]; do /bin/true; i=$((i+1)); done; read end; exit 0"}});
    ASSERT_TRUE(asleep(shell, "sh")) << proc_state(shell.pid());
    WATCH_WITH_PROGRAMS(procwatch, std::to_string(shell.pid()));
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ",")) << procwatch.output();
    EXPECT_EQ(followed_in_kernel(procwatch.pid()).size(), 1U);
    shell.type("go\n");
    ASSERT_TRUE(procwatch.read_until(
        [&] {
            const std::string& log = procwatch.output();
            std::size_t gone = 0;
            for (std::size_t at = log.find(" gone\n"); at != std::string::npos; at = log.find(" gone\n", at + 1))
                ++gone;
            return gone == 30;
        },
        20s))
        << procwatch.output();
    EXPECT_EQ(followed_in_kernel(procwatch.pid()).size(), 1U);
    shell.end_input();
    EXPECT_EQ(shell.wait_exit(10s), exited(0));
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0));
}

// A sigaction made while nothing else happens, then a child collected by
// a wait. Where the kernel takes fentry, the change is told as it is made;
// where it refuses it, procwatch has said so, and the change is told with
// the next event, the child's fork. The wait is told either way, with the
// status word it collected.
TEST(ProcwatchHearsInTheKernel, ASigactionAsItIsMadeOrWithTheNextEventAndAWait)
{
    Program shell("/bin/bash", {.args = {"--norc", "--noprofile", "-s"}});
    ASSERT_TRUE(asleep(shell, "bash")) << proc_state(shell.pid());
    // The next look is ten seconds away.
    WATCH_WITH_PROGRAMS(procwatch, "-i", "10000", std::to_string(shell.pid()));
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "bash seen parent " + me + ",")) << procwatch.output();
    const bool at_once = bpf_hearing().starts_with("procwatch: following");
    const std::string change = "bash signal SIGUSR1 default -> caught";
    shell.type("trap : USR1\n");
    EXPECT_EQ(wait_logged(procwatch, shell.pid(), change, 2s), at_once) << procwatch.output();
    shell.type("(exit 3) & wait $!\n");
    ASSERT_TRUE(procwatch.wait_for(" gone\n", 5s)) << procwatch.output();
    const std::vector<Line> lines = log_of(procwatch);
    const auto born = std::ranges::find(lines, "new", &Line::event);
    ASSERT_NE(born, lines.end());
    EXPECT_TRUE(logged(procwatch, shell.pid(), change)) << procwatch.output();
    EXPECT_TRUE(logged(
        procwatch, shell.pid(), "bash wait collected " + std::to_string(born->pid) + ", status 0x0300, exit code 3"))
        << procwatch.output();
    shell.end_input();
    EXPECT_EQ(shell.wait_exit(10s), exited(3)); // the wait's status, its last command's
    // A kernel that reports no hang-up of the pidfd at a collection has it
    // found by the next look.
    EXPECT_EQ(procwatch.wait_exit(15s), exited(0)) << procwatch.output();
}

// The looks go on at their interval beside the programs, from the first:
// a stop, which no record tells, is told by the next.
TEST(ProcwatchHearsInTheKernel, TheFirstLookAfterTheStartComesAnIntervalLater)
{
    Program sleeper("/bin/sleep", {.args = {"30"}});
    ASSERT_TRUE(asleep(sleeper, "sleep")) << proc_state(sleeper.pid());
    WATCH_WITH_PROGRAMS(procwatch, "-i", "3000", std::to_string(sleeper.pid()));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_logged(procwatch, sleeper.pid(), "sleep seen parent " + me + ",")) << procwatch.output();
    sleeper.send(SIGSTOP);
    EXPECT_TRUE(wait_logged(procwatch, sleeper.pid(), "sleep state S (sleeping) -> T (stopped)", 6s))
        << procwatch.output();
    // Two intervals would be 6 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
    sleeper.send(SIGKILL);
    EXPECT_EQ(sleeper.wait_exit(5s), killed_by(SIGKILL));
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0)) << procwatch.output();
}

// This process and all it starts on two processors alone, until it ends.
struct TwoProcessors {
    TwoProcessors()
    {
        EXPECT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (std::size_t cpu = 0, chosen = 0; cpu < CPU_SETSIZE && chosen < 2; ++cpu)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &two);
                ++chosen;
            }
        EXPECT_EQ(CPU_COUNT(&two), 2);
        EXPECT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    }
    ~TwoProcessors() { sched_setaffinity(0, sizeof before, &before); }
    TwoProcessors(const TwoProcessors&) = delete;
    TwoProcessors& operator=(const TwoProcessors&) = delete;
    cpu_set_t before{};
};

// cmdmenu's children on two busy processors, each with its name taken at
// its exec, however short it lives: date twenty times, in ten runs.
TEST(ProcwatchHearsUnderLoad, EveryChildOfCmdmenuWhole)
{
    const OwnCopy menu(CMDMENU, "cm");
    const TwoProcessors two;
    // Four busy loops and a fork loop on the same two processors.
    std::vector<std::unique_ptr<Program>> load;
    load.reserve(5);
    for (int i = 0; i < 4; ++i)
        load.push_back(std::make_unique<Program>("/bin/sh", session::Setup{.args = {"-c", "while :; do :; done"}}));
    load.push_back(std::make_unique<Program>("/bin/sh", session::Setup{.args = {"-c", "while :; do /bin/true; done"}}));
    std::string input;
    for (int i = 0; i < 20; ++i)
        input += "2\n";
    input += "4\n";
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        WATCH_WITH_PROGRAMS(procwatch, menu.name);
        Program started(menu.path, {.env = without_leak_checker});
        answer(started, input, 60s);
        ASSERT_EQ(procwatch.wait_exit(30s), exited(0)) << procwatch.errors();
        std::map<pid_t, std::vector<std::string>> lives;
        for (const Line& line : log_of(procwatch))
            if (line.pid != started.pid() && line.event != "state")
                lives[line.pid].push_back(line.event + (line.details.empty() ? "" : " " + line.details));
        ASSERT_EQ(lives.size(), 20U) << procwatch.output();
        for (const auto& [pid, life] : lives) {
            ASSERT_EQ(life.size(), 4U) << procwatch.output();
            EXPECT_TRUE(life[0].starts_with("new parent " + std::to_string(started.pid()) + ", ")) << life[0];
            EXPECT_EQ(life[1], "exec " + menu.name + " -> date");
            EXPECT_EQ(life[2], "exit code 0");
            EXPECT_EQ(life[3], "gone");
        }
    }
}

// A followed shell's children while procwatch is stopped, beside an
// unfollowed shell that does the same: the kernel adds each child to the
// followed set at its fork, whatever procwatch does meanwhile, and hears
// nothing of the other shell. With a ring buffer too small for the lot, it
// says that it lost records, and tells no event that did not happen.
struct Storm {
    const char* name;
    const char* ring_kib;
    bool lossy;
};

void PrintTo(const Storm& storm, std::ostream* out)
{
    *out << storm.name;
}

class ProcwatchHearsAStorm : public testing::TestWithParam<Storm> {};

TEST_P(ProcwatchHearsAStorm, OfTheFollowedShellAlone)
{
    const Storm& storm = GetParam();
    constexpr int children = 300;
    const std::string script =
        "read go; i=0; while [ $i -lt " + std::to_string(children) + " ]; do /bin/true; i=$((i+1)); done";
    Program shell("/bin/sh", {.args = {"-c", script}});
    Program stranger("/bin/sh", {.args = {"-c", script}});
    WATCH_WITH_PROGRAMS(procwatch, "--ring-buffer", storm.ring_kib, std::to_string(shell.pid()));
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ",")) << procwatch.output();
    procwatch.send(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return proc_state(procwatch.pid()) == 'T'; }, 10s));
    shell.type("go\n");
    stranger.type("go\n");
    EXPECT_EQ(shell.wait_exit(120s), exited(0));
    EXPECT_EQ(stranger.wait_exit(120s), exited(0));
    procwatch.send(SIGCONT);
    EXPECT_EQ(procwatch.wait_exit(20s), exited(0)) << procwatch.errors();
    EXPECT_EQ(procwatch.errors().find(lost_events) != std::string::npos, storm.lossy) << procwatch.errors();

    // Each child's life from its new to its gone, of the followed shell alone.
    const std::string sh = std::to_string(shell.pid());
    std::map<pid_t, std::vector<std::string>> lives;
    for (const Line& line : log_of(procwatch)) {
        if (line.pid == shell.pid())
            continue;
        if (line.event == "new") {
            EXPECT_TRUE(line.details.starts_with("parent " + sh + ",")) << line.pid << " " << line.details;
        }
        ASSERT_TRUE(line.event == "new" || lives.contains(line.pid)) << line.pid << " " << line.event;
        if (line.event != "state" && line.event != "signal")
            lives[line.pid].push_back(line.event + (line.details.empty() ? "" : " " + line.details));
    }
    const std::vector<std::string> rest{"exec sh -> true", "exit code 0", "gone"};
    std::size_t told_whole = 0;
    for (const auto& [pid, life] : lives) {
        SCOPED_TRACE(pid);
        if (life.front().starts_with("new parent " + sh + ", state R (running)") &&
            std::equal(life.begin() + 1, life.end(), rest.begin(), rest.end())) {
            ++told_whole;
            continue;
        }
        // After lost records, what a full look found: no exec it did not
        // see, and an exit without the status it did not hear.
        EXPECT_TRUE(storm.lossy) << testing::PrintToString(life);
        EXPECT_EQ(life.back(), "gone");
        for (const std::string& event : life)
            EXPECT_TRUE(event.starts_with("new ") || event == "exec sh -> true" || event == "exit code 0" ||
                event == "exit" || event == "gone")
                << event;
    }
    if (!storm.lossy) {
        EXPECT_EQ(told_whole, static_cast<std::size_t>(children));
    }
}

const Storm storms[] = {{"every_child", "4096", false}, {"tiny_ring_buffer", "4", true}};

INSTANTIATE_TEST_SUITE_P(Storms, ProcwatchHearsAStorm, testing::ValuesIn(storms), case_name<Storm>);

} // namespace
