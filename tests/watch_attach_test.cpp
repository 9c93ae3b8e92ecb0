// SPDX-License-Identifier: MIT
// procwatch --attach as a student meets it: an interactive shell in a
// terminal, its PID given to procwatch in another, and the demonstrations
// started from the shell told as --run tells them; procwatch leaving while
// the shell's job sleeps or is stopped, which then go on as without it;
// and each refusal, for real.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "watch_log.h"

using namespace session;
using watch_log::me;
using watch_log::story_without_libc_signals;

namespace {

using Story = std::vector<std::string>;

// LeakSanitizer cannot look at a process that is traced.
const std::vector<std::string> traced_as_shipped = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"};

std::vector<pid_t> descendants_of(pid_t pid)
{
    std::vector<pid_t> found;
    for (const pid_t child : children_of(pid)) {
        found.push_back(child);
        const std::vector<pid_t> below = descendants_of(child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

pid_t tracer_of(pid_t pid)
{
    const std::string field = proc_status(pid, "TracerPid");
    return field.empty() ? -1 : std::stoi(field);
}

// The children the log's fork lines name, but P itself, as C1, C2, ...
void name_children(const std::string& log, pid_t program, std::map<pid_t, std::string>& names)
{
    int n = 0;
    for (const pid_t child : watch_log::forked_children(log))
        if (child != program && !names.contains(child))
            names[child] = std::string(1, 'C').append(std::to_string(++n));
}

// The demonstration's own lines, from after its start (start: the line
// that begins it) to its end, the shell's own left out.
Story own(const Story& told, const std::string& start)
{
    const auto first = std::ranges::find_if(told, [&](const std::string& line) { return line.starts_with(start); });
    const auto last =
        std::find_if(first, told.end(), [](const std::string& line) { return line.starts_with("P exit "); });
    EXPECT_NE(last, told.end()) << testing::PrintToString(told);
    Story result;
    if (first == told.end() || last == told.end())
        return result;
    // The handlers it had before are reset by the exec itself.
    static const std::regex reset("P signal \\S+ caught -> default");
    auto from = first + 1;
    while (from != last && std::regex_match(*from, reset))
        ++from;
    std::copy_if(from, last + 1, std::back_inserter(result),
        [](const std::string& line) { return !line.starts_with("shell "); });
    return result;
}

// An interactive bash on a terminal, its prompt and messages there too as
// in a terminal window, and a procwatch attached to it with its log on a
// pipe. Every process the shell started, each in a job of its own, ends
// with the session, traced or not.
class AttachedShell {
public:
    // unprivileged: the shell and procwatch run as the user nobody, and
    // procwatch is the program at that path.
    explicit AttachedShell(const std::string& path = "/usr/bin:/bin", const std::string& unprivileged = {})
        : shell_("/bin/sh",
              {.screen = Screen::terminal,
                  .env = with_shipped({"PS1=$ ", "PATH=" + path}),
                  .args = {"-c", "exec bash --norc --noprofile --noediting -i 2>&1"},
                  .unprivileged = !unprivileged.empty()}),
          procwatch_file_(unprivileged.empty() ? PROCWATCH : unprivileged)
    {
        EXPECT_TRUE(shell_.read_until(
            [&] { return proc_status(shell_.pid(), "Name") == "bash" && shell_.output().ends_with("$ "); }, 5s))
            << shell_.output();
    }
    ~AttachedShell()
    {
        for (const pid_t pid : descendants_of(shell_.pid()))
            kill(pid, SIGKILL);
    }
    AttachedShell(const AttachedShell&) = delete;
    AttachedShell& operator=(const AttachedShell&) = delete;

    Program& shell() { return shell_; }
    Program& procwatch() { return *procwatch_; }

    // Starts procwatch --attach and waits for its first line.
    void attach(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{"--attach", std::to_string(shell_.pid())};
        args.insert(args.end(), more.begin(), more.end());
        procwatch_.emplace(procwatch_file_, Setup{.args = args, .unprivileged = procwatch_file_ != PROCWATCH});
        EXPECT_TRUE(until([&] { return procwatch_->output().find(" seen ") != std::string::npos; }))
            << procwatch_->errors();
    }

    // Types a line, and reads both until condition holds.
    bool until(const std::function<bool()>& condition, milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            shell_.read_for(2ms);
            if (procwatch_)
                procwatch_->read_for(2ms);
        }
        return true;
    }
    bool logged(const std::string& text, milliseconds limit = 10s)
    {
        return until([&] { return procwatch_->output().find(text) != std::string::npos; }, limit);
    }
    bool shown(const std::string& text, milliseconds limit = 10s)
    {
        return until([&] { return shell_.output().find(text) != std::string::npos; }, limit);
    }
    bool prompt_again(std::size_t prompts, milliseconds limit = 10s)
    {
        return until([&] { return prompts_shown() > prompts && shell_.output().ends_with("$ "); }, limit);
    }
    std::size_t prompts_shown() const
    {
        std::size_t count = 0;
        for (auto at = shell_.output().find("$ "); at != std::string::npos; at = shell_.output().find("$ ", at + 1))
            ++count;
        return count;
    }
    // The shell's child that ran the program called name, from its exec line.
    pid_t job(const std::string& name)
    {
        const std::regex exec(R"((?:^|\n)[0-9.]+ ([0-9]+) \S+ exec bash -> )" + name + "\n");
        std::smatch found;
        until([&] { return std::regex_search(procwatch_->output(), found, exec); });
        return found.empty() ? 0 : std::stoi(found[1]);
    }
    // The shell ends, and procwatch with it, by itself.
    void leave_shell()
    {
        shell_.type("exit 0\n");
        EXPECT_EQ(shell_.wait_exit(5s), exited(0)) << shell_.output();
        EXPECT_EQ(procwatch_->wait_exit(5s), exited(0)) << procwatch_->errors();
        procwatch_->read_to_end(3s);
        EXPECT_EQ(procwatch_->errors(), "");
    }

    // The story of the log with the shell, the program and its children named.
    Story told(pid_t program)
    {
        const std::string& log = procwatch_->output();
        std::map<pid_t, std::string> names{{shell_.pid(), "shell"}, {program, "P"}, {getpid(), "adopter"}};
        name_children(log, program, names);
        return story_without_libc_signals(log, names);
    }

private:
    static std::vector<std::string> with_shipped(std::vector<std::string> env)
    {
        env.insert(env.end(), traced_as_shipped.begin(), traced_as_shipped.end());
        return env;
    }

    Program shell_;
    std::string procwatch_file_;
    std::optional<Program> procwatch_;
};

// The same program under --run, on a terminal of its own, keys typed as
// keys says; its story from after its start to its end.
struct RunStory {
    Story own;
    Story whole;
};

RunStory under_run(
    const std::vector<std::string>& command, const std::string& path, const std::function<void(Program&, pid_t)>& keys)
{
    std::vector<std::string> args{"--run"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> env = traced_as_shipped;
    env.push_back("PATH=" + path);
    Program procwatch(PROCWATCH, {.screen = Screen::terminal, .env = env, .args = args});
    EXPECT_TRUE(procwatch.read_until([&] { return procwatch.errors().find('\n') != std::string::npos; }, 5s));
    const pid_t program = watch_log::log_lines(procwatch.errors()).front().pid;
    keys(procwatch, program);
    EXPECT_TRUE(procwatch.wait_exit(10s).has_value());
    procwatch.read_to_end(3s);
    std::map<pid_t, std::string> names{{program, "P"}, {procwatch.pid(), "procwatch"}, {getpid(), "adopter"}};
    name_children(procwatch.errors(), program, names);
    const Story whole = story_without_libc_signals(procwatch.errors(), names);
    return {own(whole, "P new "), whole};
}

struct Demonstration {
    const char* name;
    std::vector<std::string> command;
    const char* program; // its name in /proc
    // What the user does while it runs, until it ends; program is its PID.
    std::function<void(Program&, pid_t)> keys;
    std::string status; // the shell's wait for it, after "collected P, status "
};

void PrintTo(const Demonstration& d, std::ostream* out)
{
    *out << d.name;
}

// Waits until the program catches, or ignores, a signal.
bool handles(Program& terminal, pid_t program, const char* field, int signal)
{
    return terminal.read_until([&] { return in_mask(proc_status(program, field), signal); }, 5s);
}

void nothing(Program& /*terminal*/, pid_t /*program*/) {}

void menu_1_4(const Program& terminal, pid_t /*program*/)
{
    terminal.type("1 4\n");
}

void toggled(Program& terminal, pid_t program)
{
    ASSERT_TRUE(handles(terminal, program, "SigCgt", SIGINT));
    terminal.type("\x03");
    ASSERT_TRUE(handles(terminal, program, "SigIgn", SIGINT));
    terminal.type("\x1c");
    ASSERT_TRUE(terminal.read_until([&] { return !in_mask(proc_status(program, "SigIgn"), SIGINT); }, 5s));
    terminal.type("\x03");
}

void zombie_until_ctrl_c(Program& terminal, pid_t program)
{
    ASSERT_TRUE(terminal.read_until(
        [&] {
            const auto children = children_of(program);
            return !children.empty() && proc_state(children.front()) == 'Z';
        },
        5s));
    terminal.type("\x03");
}

void threaded_line(Program& terminal, pid_t program)
{
    ASSERT_TRUE(terminal.read_until([&] { return threads_of(program).size() == 4; }, 5s));
    terminal.type("go\n");
}

const Demonstration demonstrations[] = {
    {"tower", {TOWER}, "tower", nothing, "0x0000, exit code 0"},
    {"cmdmenu_1_4", {CMDMENU}, "cmdmenu", menu_1_4, "0x0000, exit code 0"},
    {"sigtoggle_ctrl_c_and_ctrl_backslash", {SIGTOGGLE}, "sigtoggle", toggled, "0x0002, killed by SIGINT"},
    {"zombie_until_ctrl_c", {ZOMBIE}, "zombie", zombie_until_ctrl_c, "0x0002, killed by SIGINT"},
    {"threads_that_catch_a_signal", {THREAD_SIGNALS}, "thread_signals", nothing, "0x0000, exit code 0"},
    {"a_thread_forks_after_another_ended", {THREAD_EXITS, "worker"}, "thread_exits", nothing, "0x0400, exit code 4"},
    {"threads_on_a_terminal_job", {THREADED_JOB}, "threaded_job", threaded_line, "0x0300, exit code 3"},
};

class AttachedShellStories : public testing::TestWithParam<Demonstration> {};

TEST_P(AttachedShellStories, AreTheStoriesOfRun)
{
    const Demonstration& d = GetParam();
    become_subreaper();
    const FakeUtilities utilities;
    utilities.add("ls", "exit 2");
    const std::string path = utilities.path() + ":/usr/bin:/bin";
    const RunStory run = under_run(d.command, path, d.keys);
    ASSERT_FALSE(run.own.empty()) << testing::PrintToString(run.whole);

    AttachedShell session(path);
    session.attach();
    const std::size_t prompts = session.prompts_shown();
    std::string typed;
    for (const std::string& word : d.command) {
        if (!typed.empty())
            typed += ' ';
        typed += word;
    }
    session.shell().type(typed + "\n");
    const pid_t program = session.job(d.program);
    ASSERT_NE(program, 0) << session.shell().output();
    d.keys(session.shell(), program);
    ASSERT_TRUE(session.prompt_again(prompts)) << session.shell().output();
    ASSERT_TRUE(session.until([&] {
        const Story told = session.told(program);
        return std::ranges::find(told, "P gone") != told.end();
    })) << session.procwatch().output();
    session.leave_shell();
    const Story told = session.told(program);
    EXPECT_EQ(own(told, "P exec bash -> "), run.own) << session.procwatch().output();
    // Its start and end are the shell's: its fork, the exec, its collection.
    const auto at = [&](const std::string& line) { return std::ranges::find(told, line) - told.begin(); };
    EXPECT_LT(at("shell fork child P"), at("P exec bash -> " + std::string(d.program)));
    const auto collected = at("shell wait collected P, status " + d.status);
    EXPECT_LT(collected, static_cast<long>(told.size())) << session.procwatch().output();
    EXPECT_LT(at(run.own.back()), collected);
    // What came after its end under --run, an adoption, comes here too.
    const std::string adopted = "C1 parent P -> adopter (adopted)";
    EXPECT_EQ(std::ranges::count(told, adopted), std::ranges::count(run.whole, adopted));
    collect_adopted(program, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Demonstrations, AttachedShellStories, testing::ValuesIn(demonstrations), case_name<Demonstration>);

// Whether a process shows neither a tracer nor a trap or stop signal that
// it would not have had without procwatch, pending for it or its process.
bool untouched(pid_t pid)
{
    for (const char* pending : {"SigPnd", "ShdPnd"})
        for (const int signal : {SIGTRAP, SIGSTOP})
            if (in_mask(proc_status(pid, pending), signal))
                return false;
    return tracer_of(pid) == 0;
}

struct Leaving {
    const char* name;
    int signal; // to procwatch
};

void PrintTo(const Leaving& l, std::ostream* out)
{
    *out << l.name;
}

class AttachedShellLeaving : public testing::TestWithParam<Leaving> {};

// procwatch ends, by itself as a signal asks or killed, while the shell's
// child sleeps in a system call: the call ends when it would have, and the
// shell goes on, both as if never traced.
TEST_P(AttachedShellLeaving, WhileTheJobSleepsInACall)
{
    const Leaving& leaving = GetParam();
    const int signal = leaving.signal;
    AttachedShell session;
    session.attach();
    session.shell().type("sleep 1.5; echo \"slept $?\"\n");
    const pid_t sleep = session.job("sleep");
    ASSERT_NE(sleep, 0) << session.procwatch().output();
    ASSERT_TRUE(session.until([&] { return proc_state(sleep) == 'S'; })) << proc_state(sleep);
    kill(session.procwatch().pid(), signal);
    const auto ending = session.procwatch().wait_exit(5s);
    session.procwatch().read_to_end(3s);
    if (signal == SIGKILL) {
        EXPECT_EQ(ending, killed_by(SIGKILL));
    } else {
        const std::string name = "SIG" + std::string(sigabbrev_np(signal));
        EXPECT_EQ(ending, exited(0));
        EXPECT_EQ(session.procwatch().errors(),
            "procwatch: " + name + ": stopped watching; the traced processes go on as without procwatch\n");
        const Story told = session.told(sleep);
        EXPECT_EQ(Story(told.end() - 2, told.end()),
            (Story{"shell unwatched after " + name + " to procwatch", "P unwatched after " + name + " to procwatch"}))
            << session.procwatch().output();
    }
    EXPECT_TRUE(eventually([&] { return untouched(session.shell().pid()) && untouched(sleep); }, 2s));
    EXPECT_NE(proc_state(sleep), 't');
    ASSERT_TRUE(session.shown("slept 0\r\n")) << session.shell().output();
    session.shell().type("exit 0\n");
    EXPECT_EQ(session.shell().wait_exit(5s), exited(0)) << session.shell().output();
}

// The shell's job is stopped by Ctrl-Z, resumed by fg, stopped again, all
// while traced; then procwatch ends: the job stays stopped, untraced, and
// fg resumes it to its end.
TEST_P(AttachedShellLeaving, WhileTheJobIsStoppedByCtrlZ)
{
    const Leaving& leaving = GetParam();
    const int signal = leaving.signal;
    AttachedShell session;
    session.attach();
    Program& shell = session.shell();
    shell.type("sleep 1\n");
    const pid_t sleep = session.job("sleep");
    ASSERT_NE(sleep, 0) << session.procwatch().output();
    const auto stopped_again = [&](std::size_t times) {
        shell.type("\x1a");
        return session.until([&] {
            std::size_t shown = 0;
            for (auto at = shell.output().find("Stopped"); at != std::string::npos;
                 at = shell.output().find("Stopped", at + 1))
                ++shown;
            return shown == times && shell.output().ends_with("$ ") && proc_state(sleep) == 't';
        });
    };
    ASSERT_TRUE(stopped_again(1)) << shell.output();
    const std::size_t prompts = session.prompts_shown();
    shell.type("fg\n");
    ASSERT_TRUE(session.until([&] { return proc_state(sleep) == 'S'; })) << shell.output();
    ASSERT_TRUE(stopped_again(2)) << shell.output();
    EXPECT_EQ(session.prompts_shown(), prompts + 1);
    EXPECT_TRUE(session.logged(watch_log::entry(sleep, "sleep received SIGCONT, default action")));

    kill(session.procwatch().pid(), signal);
    EXPECT_TRUE(session.procwatch().wait_exit(5s).has_value());
    EXPECT_TRUE(eventually([&] { return untouched(shell.pid()) && untouched(sleep); }, 2s));
    // Stopped it stays, as the kernel's job stop and not a tracer's.
    shell.read_for(200ms);
    EXPECT_EQ(proc_state(sleep), 'T');
    shell.type("fg\n");
    ASSERT_TRUE(session.until([&] { return proc_state(sleep) == 0; }, 5s)) << shell.output();
    shell.type("echo \"ended $?\"\n");
    ASSERT_TRUE(session.shown("ended 0\r\n")) << shell.output();
    shell.type("exit 0\n");
    EXPECT_EQ(shell.wait_exit(5s), exited(0)) << shell.output();
}

const Leaving leavings[] = {
    {"sigint", SIGINT},
    {"sigterm", SIGTERM},
    {"sighup", SIGHUP},
    {"sigkill", SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(Signals, AttachedShellLeaving, testing::ValuesIn(leavings), case_name<Leaving>);

// Attached to a process with threads, every thread is traced, and let go.
TEST(AttachedThreads, EveryThreadIsTracedAndLetGo)
{
    Program job(THREADED_JOB);
    ASSERT_TRUE(job.read_until([&] { return threads_of(job.pid()).size() == 4 && job.output() == "ready\n"; }, 5s));
    Program procwatch(PROCWATCH, {.args = {"--attach", std::to_string(job.pid())}});
    ASSERT_TRUE(procwatch.wait_for(" seen ", 5s)) << procwatch.errors();
    for (const pid_t tid : threads_of(job.pid()))
        EXPECT_TRUE(eventually([&] { return tracer_of(tid) == procwatch.pid(); }, 2s)) << tid;
    procwatch.send(SIGINT);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
    for (const pid_t tid : threads_of(job.pid()))
        EXPECT_TRUE(eventually([&] { return untouched(tid) && proc_state(tid) != 't'; }, 2s)) << tid;
    job.type("go\n");
    EXPECT_EQ(job.wait_exit(5s), exited(3));
    job.read_to_end(3s);
    EXPECT_EQ(job.output(), "ready\ndone\n");
}

// Where procwatch may not trace, one line says why, with a status of its own.
void expect_refused(Program& procwatch, const std::string& message, int status)
{
    EXPECT_EQ(procwatch.wait_exit(5s), exited(status));
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.output(), "");
    EXPECT_EQ(procwatch.errors(), "procwatch: " + message + "\n");
}

// A copy of procwatch that the user nobody may run: the build folder may
// be closed to it.
class OpenCopy {
public:
    OpenCopy() : path_(dir_.path() + "/procwatch")
    {
        std::filesystem::copy_file(PROCWATCH, path_);
        using enum std::filesystem::perms;
        for (const std::string& each : {dir_.path(), path_})
            std::filesystem::permissions(each, owner_all | group_read | group_exec | others_read | others_exec);
    }
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
};

const std::string ways_out = "run procwatch as root, or start the program under procwatch --run";

TEST(AttachRefused, AnotherUsersProcess)
{
    ASSERT_TRUE(can_drop_privileges()) << "the test needs root and the user nobody";
    Program sleeper("/bin/sleep", {.args = {"10"}});
    ASSERT_TRUE(eventually([&] { return proc_status(sleeper.pid(), "Name") == "sleep"; }, 5s));
    const OpenCopy copy;
    Program procwatch(copy.path(), {.args = {"--attach", std::to_string(sleeper.pid())}, .unprivileged = true});
    // cppcheck-suppress getpwnamCalled ; the test runs no other thread
    const std::string nobody = std::to_string(getpwnam("nobody")->pw_uid);
    expect_refused(procwatch,
        "cannot attach to " + std::to_string(sleeper.pid()) +
            " (sleep): it is user 0's process, and procwatch runs as user " + nobody + "; " + ways_out,
        4);
}

TEST(AttachRefused, AProcessThatChangedItsUser)
{
    ASSERT_TRUE(can_drop_privileges()) << "the test needs root and the user nobody";
    const OpenCopy copy;
    // A set-user-ID copy of sleep, root's, run by nobody.
    const std::string setuid_sleep = std::filesystem::path(copy.path()).parent_path() / "sleep";
    std::filesystem::copy_file("/bin/sleep", setuid_sleep);
    using enum std::filesystem::perms;
    std::filesystem::permissions(setuid_sleep, set_uid | owner_all | others_read | others_exec);
    Program sleeper(setuid_sleep, {.args = {"10"}, .unprivileged = true});
    ASSERT_TRUE(eventually([&] { return proc_status(sleeper.pid(), "Name") == "sleep"; }, 5s));
    const std::string users = proc_status(sleeper.pid(), "Uid");
    ASSERT_TRUE(users.find("\t0") != std::string::npos) << users << ": is the folder mounted nosuid?";
    Program procwatch(copy.path(), {.args = {"--attach", std::to_string(sleeper.pid())}, .unprivileged = true});
    expect_refused(procwatch,
        "cannot attach to " + std::to_string(sleeper.pid()) +
            " (sleep): it changed its user to 0 by a set-user-ID program; " + ways_out,
        4);
}

TEST(AttachRefused, AProcessThatStraceTraces)
{
    Program strace(TOOL_STRACE, {.args = {"-o", "/dev/null", "/bin/sleep", "10"}});
    pid_t sleep = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto children = children_of(strace.pid());
            sleep = children.empty() ? 0 : children.front();
            return sleep != 0 && proc_status(sleep, "Name") == "sleep" && tracer_of(sleep) == strace.pid();
        },
        5s));
    Program procwatch(PROCWATCH, {.args = {"--attach", std::to_string(sleep)}});
    expect_refused(procwatch,
        "cannot attach to " + std::to_string(sleep) + " (sleep): it is traced already by " +
            std::to_string(strace.pid()) + " (strace)",
        5);
}

// A kernel thread has PF_KTHREAD among its flags in /proc/<pid>/stat.
pid_t a_kernel_thread()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto end = text.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        for (int n = 0; n < 7; ++n)
            fields >> field;
        if ((std::stoul(field) & 0x00200000) != 0)
            return std::stoi(name);
    }
    return 0;
}

TEST(AttachRefused, AZombie)
{
    Program zombie(ZOMBIE);
    pid_t child = 0;
    ASSERT_TRUE(zombie.read_until(
        [&] {
            const auto children = children_of(zombie.pid());
            child = children.empty() ? 0 : children.front();
            return child != 0 && proc_state(child) == 'Z';
        },
        5s));
    Program procwatch(PROCWATCH, {.args = {"--attach", std::to_string(child)}});
    expect_refused(procwatch,
        "cannot attach to " + std::to_string(child) +
            " (zombie): it has ended, and waits to be collected by its parent",
        3);
}

TEST(AttachRefused, AKernelThread)
{
    const pid_t thread = a_kernel_thread();
    ASSERT_NE(thread, 0) << "no kernel thread shows in /proc here";
    Program procwatch(PROCWATCH, {.args = {"--attach", std::to_string(thread)}});
    expect_refused(procwatch,
        "cannot attach to " + std::to_string(thread) + " (" + proc_status(thread, "Name") +
            "): it is a kernel thread, which runs no program to trace",
        6);
}

TEST(AttachRefused, ProcwatchItselfAndWhatItRunsUnder)
{
    Program itself("/bin/sh", {.args = {"-c", "exec \"$0\" --attach $$", PROCWATCH}});
    expect_refused(
        itself, "cannot attach to " + std::to_string(itself.pid()) + " (procwatch): it is procwatch itself", 7);
    Program above(PROCWATCH, {.args = {"--attach", me}});
    expect_refused(above,
        "cannot attach to " + me + " (" + proc_status(getpid(), "Name") +
            "): procwatch runs under it; attach from another terminal",
        7);
}

// A signal that waits blocked while procwatch holds the process still
// waits once it has let go, and does then what it would have done.
TEST(AttachedThreads, APendingSignalStaysPending)
{
    Program python(TOOL_PYTHON3,
        {.args = {"-c",
             "import signal, sys\n"
             "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
             "print('ready', flush=True)\n"
             "sys.stdin.readline()\n"
             "signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])\n"
             "print('not reached')\n"}});
    ASSERT_TRUE(python.wait_for("ready\n", 10s));
    Program procwatch(PROCWATCH, {.args = {"--attach", std::to_string(python.pid())}});
    ASSERT_TRUE(procwatch.wait_for(" seen ", 5s)) << procwatch.errors();
    python.send(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(python.pid(), "ShdPnd"), SIGUSR1); }, 2s));
    procwatch.send(SIGTERM);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
    EXPECT_TRUE(eventually([&] { return untouched(python.pid()); }, 2s));
    EXPECT_TRUE(in_mask(proc_status(python.pid(), "ShdPnd"), SIGUSR1));
    python.type("\n");
    EXPECT_EQ(python.wait_exit(5s), killed_by(SIGUSR1));
    EXPECT_EQ(python.output(), "ready\n");
}

// The common case of a lab machine: the user's own shell, traced by the
// user's own procwatch, without root.
TEST(AttachedShellWithoutRoot, TellsTheDemonstrationsStory)
{
    ASSERT_TRUE(can_drop_privileges()) << "the test needs root and the user nobody";
    const OpenCopy copy;
    const std::string tower = std::filesystem::path(copy.path()).parent_path() / "tower";
    std::filesystem::copy_file(TOWER, tower);
    AttachedShell session("/usr/bin:/bin", copy.path());
    session.attach();
    const std::size_t prompts = session.prompts_shown();
    session.shell().type(tower + "\n");
    const pid_t program = session.job("tower");
    ASSERT_NE(program, 0) << session.procwatch().output() << session.procwatch().errors();
    ASSERT_TRUE(session.prompt_again(prompts)) << session.shell().output();
    ASSERT_TRUE(session.until([&] {
        const Story told = session.told(program);
        return std::ranges::find(told, "P gone") != told.end();
    })) << session.procwatch().output();
    session.leave_shell();
    const Story told = session.told(program);
    EXPECT_EQ(own(told, "P exec bash -> "),
        (Story{"P fork child C1", "C1 new parent P, state R (running)", "C1 exit code 0",
            "P wait collected C1, status 0x0000, exit code 0", "C1 gone", "P exit code 0"}))
        << session.procwatch().output();
    const auto at = [&](const std::string& line) { return std::ranges::find(told, line) - told.begin(); };
    EXPECT_LT(at("shell fork child P"), at("P exec bash -> tower"));
    EXPECT_LT(at("P exit code 0"), at("shell wait collected P, status 0x0000, exit code 0"));
    EXPECT_LT(at("shell wait collected P, status 0x0000, exit code 0"), static_cast<long>(told.size()));
}

// With --output the lines go to the file, and none to standard output.
TEST(AttachedLog, GoesToTheFileOfOutput)
{
    const TempDir dir;
    const std::string file = dir.path() + "/attach.log";
    Program shell("/bin/sh", {.args = {"-c", "read go; /bin/true; exit 3"}});
    ASSERT_TRUE(watch_log::asleep(shell, "sh"));
    Program procwatch(PROCWATCH, {.args = {"--attach", std::to_string(shell.pid()), "--output", file}});
    const auto log = [&] {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ASSERT_TRUE(eventually([&] { return log().find(" seen ") != std::string::npos; }, 5s)) << procwatch.errors();
    shell.type("go\n");
    EXPECT_EQ(shell.wait_exit(5s), exited(3));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.errors();
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.output(), "");
    EXPECT_EQ(procwatch.errors(), "");
    const std::string text = log();
    const std::vector<pid_t> children = watch_log::forked_children(text);
    ASSERT_EQ(children.size(), 1U) << text;
    // The shell's handler for SIGCHLD runs before or after its wait
    // returns, as the scheduler decides.
    Story told = story_without_libc_signals(text, {{shell.pid(), "P"}, {children.front(), "C"}, {getpid(), "test"}});
    EXPECT_EQ(std::erase(told, "P received SIGCHLD, caught"), 1U) << text;
    EXPECT_EQ(told,
        (Story{"P seen parent test, state S (sleeping), SIGINT caught, SIGCHLD caught", "P fork child C",
            "C new parent P, state R (running), SIGINT caught, SIGCHLD caught", "C exec sh -> true",
            "C signal SIGINT caught -> default", "C signal SIGCHLD caught -> default", "C exit code 0",
            "P wait collected C, status 0x0000, exit code 0", "C gone", "P exit code 3"}))
        << text;
}

} // namespace
