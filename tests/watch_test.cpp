// SPDX-License-Identifier: MIT
// procwatch as a user meets it in the second terminal: the demonstrations
// started from the build, procwatch following them, and its log lines or
// its screen read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

TEST(ProcwatchLog, ZombieTurnsZAndBothAreGoneAfterCtrlC)
{
    become_subreaper();
    Program zombie(ZOMBIE, {.env = as_shipped});
    ASSERT_TRUE(zombie.wait_for("Ich bin das Kind", 3s)) << zombie.output();
    ASSERT_TRUE(eventually([&] { return children_of(zombie.pid()).size() == 1; }, 3s));
    const pid_t child = children_of(zombie.pid()).front();
    // The parent may still be on its way from the fork to its sleep.
    ASSERT_TRUE(asleep(zombie, "zombie")) << proc_state(zombie.pid());

    Program procwatch = watch({"--log", "--interval=20", std::to_string(zombie.pid())});
    ASSERT_TRUE(wait_logged(procwatch, zombie.pid(), "zombie seen parent " + me + ", state S (sleeping)"))
        << procwatch.output() << procwatch.errors();
    ASSERT_TRUE(procwatch.read_until(
        [&] {
            return logged(
                       procwatch, child, "zombie seen parent " + std::to_string(zombie.pid()) + ", state Z (zombie)") ||
                logged(procwatch, child, "zombie state S (sleeping) -> Z (zombie)") ||
                logged(procwatch, child, "zombie state R (running) -> Z (zombie)");
        },
        5s))
        << procwatch.output();

    zombie.send(SIGINT);
    ASSERT_TRUE(zombie.wait_exit(3s));
    // The zombie was handed to us, its adopter; collecting it ends it.
    ASSERT_TRUE(
        wait_logged(procwatch, child, "zombie parent " + std::to_string(zombie.pid()) + " -> " + me + " (adopted)"))
        << procwatch.output();
    EXPECT_EQ(collect_adopted(zombie.pid(), 3s), 1);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
    EXPECT_TRUE(logged(procwatch, zombie.pid(), "zombie gone"));
    EXPECT_TRUE(logged(procwatch, child, "zombie gone"));
    EXPECT_EQ(log_of(procwatch).back().event, "gone");
    EXPECT_EQ(procwatch.errors(), bpf_hearing());
}

// The same story with each way of hearing: the kernel programs tell each
// signal received too, and the looks alone cannot know how a process ended.
struct Sight {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> story; // after the first line
};

void PrintTo(const Sight& s, std::ostream* out)
{
    *out << s.name;
}

class ProcwatchSights : public testing::TestWithParam<Sight> {};

TEST_P(ProcwatchSights, SigtoggleShowsEachDispositionByName)
{
    const Sight& sight = GetParam();
    Program sigtoggle(SIGTOGGLE, {.env = as_shipped});
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "SigCgt"), SIGINT); }, 3s));
    std::vector<std::string> args = sight.options;
    args.insert(args.end(), {"-l", "-i", "10", std::to_string(sigtoggle.pid())});
    Program procwatch = watch(args);
    const pid_t pid = sigtoggle.pid();
    ASSERT_TRUE(wait_logged(
        procwatch, pid, "sigtoggle seen parent " + me + ", state R (running), SIGINT caught, SIGQUIT caught"))
        << procwatch.output() << procwatch.errors();

    sigtoggle.send(SIGINT);
    ASSERT_TRUE(wait_logged(procwatch, pid, "sigtoggle signal SIGINT caught -> ignored")) << procwatch.output();
    sigtoggle.send(SIGQUIT);
    ASSERT_TRUE(wait_logged(procwatch, pid, "sigtoggle signal SIGINT ignored -> default")) << procwatch.output();
    sigtoggle.send(SIGINT);
    EXPECT_EQ(sigtoggle.wait_exit(3s), killed_by(SIGINT));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));

    // Exactly the story: nothing about SIGQUIT, which stayed caught throughout.
    std::vector<std::string> told;
    for (const Line& line : log_of(procwatch))
        if (line.event != "state")
            told.push_back(line.event + (line.details.empty() ? "" : " " + line.details));
    std::vector<std::string> expected{"seen parent " + me + ", state R (running), SIGINT caught, SIGQUIT caught"};
    expected.insert(expected.end(), sight.story.begin(), sight.story.end());
    EXPECT_EQ(told, expected) << procwatch.output();
}

const Sight sights[] = {
    {"bpf", {},
        {"received SIGINT, caught", "signal SIGINT caught -> ignored", "received SIGQUIT, caught",
            "signal SIGINT ignored -> default", "received SIGINT, default action", "exit killed by SIGINT", "gone"}},
    {"events", {"--hear=events"},
        {"signal SIGINT caught -> ignored", "signal SIGINT ignored -> default", "exit killed by SIGINT", "gone"}},
    {"looks", {"--poll"}, {"signal SIGINT caught -> ignored", "signal SIGINT ignored -> default", "gone"}},
};

INSTANTIATE_TEST_SUITE_P(Ways, ProcwatchSights, testing::ValuesIn(sights), case_name<Sight>);

TEST(ProcwatchLog, OrphanIsAdoptedAndStaysFollowed)
{
    become_subreaper();
    // The parent writes its lines into a full pipe, so it cannot end before
    // procwatch has seen it and its child.
    FullPipe screen;
    Program orphan(ORPHAN, {.screen = Screen::file, .env = as_shipped, .file = screen.path()});
    ASSERT_TRUE(eventually([&] { return children_of(orphan.pid()).size() == 1; }, 3s));
    const pid_t child = children_of(orphan.pid()).front();
    // Held in its write from then on, however late it gets there after its fork.
    ASSERT_TRUE(asleep(orphan, "orphan")) << proc_state(orphan.pid());
    Program procwatch = watch({"--log", "-i", "20", std::to_string(orphan.pid())});
    ASSERT_TRUE(wait_logged(procwatch, child, "orphan seen parent " + std::to_string(orphan.pid()) + ","))
        << procwatch.output() << procwatch.errors();
    EXPECT_TRUE(logged(procwatch, orphan.pid(), "orphan seen parent " + me + ", state S (sleeping)"));

    screen.drain(1, 3s);
    EXPECT_EQ(orphan.wait_exit(3s), exited(0));
    ASSERT_TRUE(
        wait_logged(procwatch, child, "orphan parent " + std::to_string(orphan.pid()) + " -> " + me + " (adopted)"))
        << procwatch.output();
    EXPECT_TRUE(wait_logged(procwatch, orphan.pid(), "orphan gone")) << procwatch.output();

    kill(child, SIGTERM);
    EXPECT_EQ(collect_adopted(orphan.pid(), 3s), 1);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
    EXPECT_TRUE(logged(procwatch, child, "orphan gone"));
}

TEST(ProcwatchLog, RuncmdBecomesTheUtilityUnderTheSamePid)
{
    // A stand-in that lives until its input ends, through a child: the
    // looks alone see the exec, and the child, however late they come.
    FakeUtilities utilities;
    utilities.add("date", "cat; exit 0");
    Program runcmd(RUNCMD, {.path = utilities.path() + ":/usr/bin:/bin", .env = as_shipped});
    // Waiting for its answer, however late it gets there after its start.
    ASSERT_TRUE(asleep(runcmd, "runcmd")) << proc_state(runcmd.pid());
    Program procwatch = watch({"--log", "--poll", "-i", "10", std::to_string(runcmd.pid())});
    ASSERT_TRUE(wait_logged(procwatch, runcmd.pid(), "runcmd seen parent " + me + ", state S (sleeping)"))
        << procwatch.output() << procwatch.errors();
    runcmd.type("2\n");
    ASSERT_TRUE(wait_logged(procwatch, runcmd.pid(), "date exec runcmd -> date")) << procwatch.output();
    // The stand-in's cat is a child of the same process, now date; seen
    // before or after its own exec.
    ASSERT_TRUE(procwatch.wait_for(" new parent " + std::to_string(runcmd.pid()) + ",", 5s)) << procwatch.output();
    runcmd.end_input();
    EXPECT_EQ(runcmd.wait_exit(5s), exited(0));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
    EXPECT_TRUE(logged(procwatch, runcmd.pid(), "date gone"));
}

// A look reads the PIDs handed out since the last one, the newest among
// them: a child that got that very PID is told then or never. In a PID
// namespace of its own nothing else takes a PID, so the sleep's is the
// newest at every look after its fork, however busy the machine is.
TEST(ProcwatchLog, TheLooksTellAChildWhosePidIsTheNewestAtALook)
{
    // A shell followed by the looks alone. At the first line it reads it
    // ignores SIGUSR1, which a look then tells; at the second it forks a
    // sleep, which it ends at the third.
    const std::string script =
        "exec 3<&0 </dev/null\n"
        "sh -c 'read a <&3; trap \"\" USR1; read b <&3; sleep 60 & read c <&3; kill $!; wait' &\n"
        "\"$0\" --log --poll \"$!\"\n"
        "exit $?\n"; // not exec'd: the namespace's first process collects the shell
    Program procwatch(TOOL_UNSHARE, {.args = {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script, PROCWATCH}});
    ASSERT_TRUE(procwatch.wait_for(" sh seen parent 1,", 5s)) << procwatch.output() << procwatch.errors();
    const pid_t shell = log_of(procwatch).front().pid;
    // The fork comes after a look that is not the first, which reads everything.
    procwatch.type("a\n");
    ASSERT_TRUE(wait_logged(procwatch, shell, "sh signal SIGUSR1 default -> ignored")) << procwatch.output();
    procwatch.type("b\n");

    // The child is new under the shell's name before its exec or under
    // sleep's after it, as the look falls; the exec then comes at a later look.
    const std::string parent = "new parent " + std::to_string(shell) + ",";
    const std::regex created("[0-9.]+ ([0-9]+) \\S+ " + parent);
    pid_t sleep = 0;
    ASSERT_TRUE(procwatch.read_until(
        [&] {
            std::smatch field;
            if (sleep == 0 && std::regex_search(procwatch.output(), field, created))
                sleep = std::stoi(field[1]);
            return sleep != 0 &&
                (logged(procwatch, sleep, "sleep " + parent) || logged(procwatch, sleep, "sleep exec sh -> sleep"));
        },
        5s))
        << procwatch.output();
    procwatch.type("c\n");
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output() << procwatch.errors();
    EXPECT_TRUE(logged(procwatch, sleep, "sleep gone")) << procwatch.output();
}

TEST(ProcwatchLog, InputechoSleepsWhileItWaitsForItsAnswer)
{
    Program inputecho(INPUTECHO, {.screen = Screen::terminal, .env = as_shipped});
    ASSERT_TRUE(inputecho.wait_for("Wie alt bist du? : ", 3s));
    // The prompt goes out just before the read, which it may reach late.
    ASSERT_TRUE(asleep(inputecho, "inputecho")) << proc_state(inputecho.pid());
    Program procwatch = watch({"--log", std::to_string(inputecho.pid())});
    EXPECT_TRUE(wait_logged(procwatch, inputecho.pid(), "inputecho seen parent " + me + ", state S (sleeping)"))
        << procwatch.output();
}

TEST(ProcwatchLog, ANameIsWaitedForUntilItsProgramStarts)
{
    // Names of our own, so that no other test's program is taken for one:
    // a short one, one of the 15 bytes the kernel keeps of a program's file
    // name, and a longer one, whose program is known by its first 15 bytes.
    const std::string own = "pw" + std::to_string(getpid());
    const std::string& hearing = bpf_hearing(); // bpftool's probe takes a while on a busy machine
    for (const std::string& name : {own, own + std::string(15 - own.size(), 'x'), own + std::string(24, 'y')}) {
        SCOPED_TRACE(name);
        const TempDir dir;
        const std::string copy = dir.path() + "/" + name;
        std::filesystem::copy_file(SIGTOGGLE, copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        const std::string command = name.substr(0, 15);

        const std::string said = std::string(hearing).append("procwatch: waiting for ").append(name).append(" ...\n");
        Program procwatch = watch({"--log", "-i", "10", name});
        // Its start, with its kernel programs loaded, may take seconds on a busy machine.
        ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors() == said; }, 10s)) << procwatch.errors();
        EXPECT_EQ(procwatch.output(), "");

        Program program(copy, {.env = as_shipped});
        ASSERT_TRUE(
            wait_logged(procwatch, program.pid(), std::string(command).append(" new parent ").append(me).append(",")))
            << procwatch.output();
        program.send(SIGTERM);
        EXPECT_EQ(program.wait_exit(3s), killed_by(SIGTERM));
        EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
        EXPECT_TRUE(logged(procwatch, program.pid(), command + " gone"));
    }
}

TEST(ProcwatchLog, AReaderThatLeavesOrAnOutputThatFailsEndsIt)
{
    Program sigtoggle(SIGTOGGLE, {.env = as_shipped});
    const std::string pid = std::to_string(sigtoggle.pid());
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "SigCgt"), SIGINT); }, 3s));
    {
        SCOPED_TRACE("a pipe closed early");
        Program procwatch = watch({"--log", "-i", "10", pid});
        ASSERT_TRUE(procwatch.wait_for(" seen ", 10s));
        procwatch.close_output();
        sigtoggle.send(SIGINT); // something to write
        EXPECT_EQ(procwatch.wait_exit(3s), killed_by(SIGPIPE));
    }
    {
        SCOPED_TRACE("standard output closed");
        Program procwatch(PROCWATCH, {.screen = Screen::closed, .args = {"--log", pid}});
        EXPECT_EQ(procwatch.wait_exit(3s), exited(1));
        procwatch.read_to_end(1s);
        EXPECT_EQ(procwatch.errors(), "procwatch: standard output is closed\n");
    }
    {
        SCOPED_TRACE("a full disk");
        Program procwatch(PROCWATCH, {.screen = Screen::file, .file = "/dev/full", .args = {"--log", pid}});
        EXPECT_EQ(procwatch.wait_exit(3s), exited(1));
        procwatch.read_to_end(1s);
        EXPECT_EQ(procwatch.errors(), bpf_hearing() + "procwatch: write error: No space left on device\n");
    }
}

struct BadUse {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    int status = 2;
};

void PrintTo(const BadUse& b, std::ostream* out)
{
    *out << b.name;
}

class ProcwatchBadUse : public testing::TestWithParam<BadUse> {};

TEST_P(ProcwatchBadUse, OneLineAndAHintOnStandardError)
{
    const BadUse& b = GetParam();
    const Result result = run(PROCWATCH, "", {.args = b.args});
    EXPECT_EQ(result.output, "");
    const std::string hint = b.status == 2 ? "Try 'procwatch --help' for more information.\n" : "";
    EXPECT_EQ(result.errors, "procwatch: " + b.message + "\n" + hint);
    EXPECT_EQ(result.ending, exited(b.status));
}

const std::string bad_interval = "': give a whole number of milliseconds from 1 to 10000";
const std::string bad_pid = "': give a whole number from 1 to 2147483647";

const BadUse bad_uses[] = {
    {"no_target", {}, "missing target: give a PID or a program name"},
    {"only_options", {"--log", "-i", "5"}, "missing target: give a PID or a program name"},
    {"unknown_long_option", {"--bogus", "1"}, "unrecognized option '--bogus'"},
    {"unknown_short_option", {"-x", "1"}, "invalid option -- 'x'"},
    {"interval_without_value", {"--interval"}, "option '--interval' requires an argument"},
    {"short_interval_without_value", {"-i"}, "option requires an argument -- 'i'"},
    {"log_with_a_value", {"--log=yes", "1"}, "option '--log' doesn't allow an argument"},
    {"interval_zero", {"-i", "0", "1"}, "invalid interval '0" + bad_interval},
    // The bounds themselves are taken: what is wrong then is only the PID.
    {"interval_shortest", {"--log", "-i", "1", "2147483647"}, "no process with PID 2147483647", 1},
    {"interval_longest", {"--log", "--interval=10000", "2147483647"}, "no process with PID 2147483647", 1},
    {"interval_too_long", {"--interval=10001", "1"}, "invalid interval '10001" + bad_interval},
    {"unknown_way", {"--hear=kprobes", "1"}, "invalid way 'kprobes': give bpf, events, pidfds or looks"},
    {"hear_with_run", {"--hear=events", "--run", "true"}, "options '--run' and '--hear' do not go together"},
    {"ring_buffer_not_a_power_of_two", {"--ring-buffer=12", "1"},
        "invalid ring buffer size '12': give a power of two from 4 to 65536 KiB"},
    {"ring_buffer_too_small", {"--ring-buffer", "2", "1"},
        "invalid ring buffer size '2': give a power of two from 4 to 65536 KiB"},
    {"ring_buffer_largest", {"--log", "--ring-buffer=65536", "2147483647"}, "no process with PID 2147483647", 1},
    {"interval_not_a_number", {"-iabc", "1"}, "invalid interval 'abc" + bad_interval},
    {"interval_with_a_unit", {"-i", "50ms", "1"}, "invalid interval '50ms" + bad_interval},
    {"interval_negative", {"-i", "-5", "1"}, "invalid interval '-5" + bad_interval},
    {"interval_empty", {"--interval=", "1"}, "invalid interval '" + bad_interval},
    // No process has PID 0 or below, nor one beyond what a PID can hold.
    {"pid_zero", {"0"}, "invalid PID '0" + bad_pid},
    {"pid_negative", {"--", "-5"}, "invalid PID '-5" + bad_pid},
    {"pid_too_big", {"--log", "2147483648"}, "invalid PID '2147483648" + bad_pid},
    {"pid_zero_among_others", {"1", "0"}, "invalid PID '0" + bad_pid},
    {"pid_that_does_not_exist", {"--log", "2147483647"}, "no process with PID 2147483647", 1},
    {"run_without_a_program", {"--run", "-i", "5"}, "missing program to run"},
    {"output_without_run", {"-o", "log", "1"}, "option '--output' goes with '--run' or '--attach'"},
    {"draw_two_logs", {"--draw", "a.log", "b.log"}, "extra operand 'b.log'"},
    {"draw_and_run", {"-d", "--run", "tower"}, "options '--run' and '--draw' do not go together"},
    {"poll_and_run", {"--poll", "--run", "tower"}, "options '--run' and '--poll' do not go together"},
    {"run_and_short_poll", {"-r", "-p", "tower"}, "options '--run' and '--poll' do not go together"},
    {"every_event_without_draw", {"--every-event", "1"}, "option '--every-event' goes with '--draw'"},
    {"attach_and_run", {"--attach=1", "--run", "tower"}, "options '--attach' and '--run' do not go together"},
    {"attach_and_draw", {"-d", "-a", "1"}, "options '--attach' and '--draw' do not go together"},
    {"attach_and_poll", {"-a", "1", "-p"}, "options '--attach' and '--poll' do not go together"},
    {"attach_and_a_target", {"-a", "1", "2"}, "extra operand '2'"},
    {"attach_without_pid", {"--attach"}, "option '--attach' requires an argument"},
    {"attach_pid_zero", {"--attach=0"}, "invalid PID '0" + bad_pid},
    {"attach_pid_a_name", {"-a", "bash"}, "invalid PID 'bash" + bad_pid},
    {"attach_pid_too_big", {"-a", "2147483648"}, "invalid PID '2147483648" + bad_pid},
    {"attach_pid_that_does_not_exist", {"-a", "2147483647"}, "no process with PID 2147483647", 3},
    {"slides_without_draw", {"--slides=talk", "1"}, "option '--slides' goes with '--draw'"},
    {"slides_with_view", {"--view", "-s", "talk", "a.log"}, "option '--slides' goes with '--draw'"},
    {"slides_with_attach", {"-a", "1", "-s", "talk"}, "option '--slides' goes with '--draw'"},
    {"slides_without_a_prefix", {"--draw", "--slides"}, "option '--slides' requires an argument"},
    {"slides_with_an_empty_prefix", {"--draw", "--slides=", "a.log"},
        "option '--slides' requires a PREFIX for the slides' files"},
};

INSTANTIATE_TEST_SUITE_P(Options, ProcwatchBadUse, testing::ValuesIn(bad_uses), case_name<BadUse>);

TEST(ProcwatchOptions, HelpAndVersionGoToStandardOutput)
{
    const Result help = run(PROCWATCH, "", {.args = {"--help"}});
    EXPECT_TRUE(help.output.starts_with("Usage: procwatch [OPTION]... TARGET...\n")) << help.output;
    EXPECT_EQ(help.ending, exited(0));
    EXPECT_EQ(run(PROCWATCH, "", {.args = {"-h", "--bogus"}}).output, help.output);
    const Result version = run(PROCWATCH, "", {.args = {"-V"}});
    EXPECT_EQ(version.output, "procwatch (unixdemos) 1.0.0\n");
    EXPECT_EQ(version.ending, exited(0));
    EXPECT_EQ(help.errors + version.errors, "");
}

// The live screen in a pseudo-terminal of 30 lines of 120 columns.
struct ScreenEnd {
    const char* name;
    std::string keys; // typed; empty: a signal is sent instead
    int signal;
    Ending ending;
};

void PrintTo(const ScreenEnd& e, std::ostream* out)
{
    *out << e.name;
}

class ProcwatchScreen : public testing::TestWithParam<ScreenEnd> {};

TEST_P(ProcwatchScreen, ShowsTheTreeAndGivesTheTerminalBack)
{
    const ScreenEnd& how = GetParam();
    become_subreaper();
    Program zombie(ZOMBIE, {.env = as_shipped});
    ASSERT_TRUE(zombie.wait_for("Ich bin das Kind", 3s));
    // The parent may still be on its way from the fork to its sleep.
    ASSERT_TRUE(asleep(zombie, "zombie")) << proc_state(zombie.pid());
    Program procwatch(PROCWATCH,
        {.screen = Screen::terminal,
            .env = {"TERM=xterm"},
            .args = {std::to_string(zombie.pid())},
            .rows = 30,
            .columns = 120});
    // As the terminal was made: by the time we could read it now, a
    // procwatch that started first may already have taken it over.
    const termios& before = procwatch.terminal_modes_at_start();
    ASSERT_EQ(before.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
    ASSERT_TRUE(procwatch.wait_for("Z (zombie)", 5s)) << procwatch.output();
    EXPECT_NE(procwatch.output().find("procwatch " + std::to_string(zombie.pid()) + ", every event (bpf), q quits"),
        std::string::npos);
    EXPECT_NE(procwatch.output().find("S (sleeping)"), std::string::npos);
    EXPECT_NE(procwatch.output().find("SIGCHLD"), std::string::npos);
    // Taken over: no echo, no waiting for a whole line.
    const termios during = procwatch.terminal_modes();
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0U);

    if (how.keys.empty())
        procwatch.send(how.signal);
    else
        procwatch.type(how.keys);
    EXPECT_EQ(procwatch.wait_exit(3s), how.ending);
    const termios after = procwatch.terminal_modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

const ScreenEnd screen_endings[] = {
    {"q", "q", 0, exited(0)},
    {"ctrl_c", "\x03", 0, exited(0)},
    {"sigterm", "", SIGTERM, killed_by(SIGTERM)},
    {"sighup", "", SIGHUP, killed_by(SIGHUP)},
};

INSTANTIATE_TEST_SUITE_P(Endings, ProcwatchScreen, testing::ValuesIn(screen_endings), case_name<ScreenEnd>);

// sigtoggle held in its SIGINT handler, whose write waits on a full pipe:
// both keyboard signals are blocked, and a SIGQUIT sent meanwhile waits.
TEST(ProcwatchScreen, MarksABlockedSignalAndAPendingOne)
{
    FullPipe held;
    Program sigtoggle(SIGTOGGLE, {.screen = Screen::file, .env = as_shipped, .file = held.path()});
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "SigCgt"), SIGQUIT); }, 3s));
    sigtoggle.send(SIGINT);
    ASSERT_TRUE(eventually([&] { return proc_state(sigtoggle.pid()) == 'S'; }, 3s));
    sigtoggle.send(SIGQUIT);
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "ShdPnd"), SIGQUIT); }, 3s));

    Program procwatch(PROCWATCH,
        {.screen = Screen::terminal,
            .env = {"TERM=xterm"},
            .args = {std::to_string(sigtoggle.pid())},
            .rows = 30,
            .columns = 120});
    EXPECT_TRUE(procwatch.wait_for("caught*   caught*!", 5s)) << procwatch.output();
    procwatch.type("q");
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
}

// sigtoggle on a terminal whose output Ctrl-S has stopped: Ctrl-C typed
// there starts the output again, so its handler writes and returns at
// once; a SIGINT sent from elsewhere holds the handler in its write until
// Ctrl-Q, and the screen marks both keyboard signals blocked and a SIGQUIT
// sent meanwhile pending.
struct StoppedTerminal {
    const char* name;
    bool typed; // Ctrl-C typed on the terminal, or SIGINT sent
};

void PrintTo(const StoppedTerminal& s, std::ostream* out)
{
    *out << s.name;
}

class ProcwatchStoppedTerminal : public testing::TestWithParam<StoppedTerminal> {};

TEST_P(ProcwatchStoppedTerminal, HoldsTheHandlerOnlyForASignalFromElsewhere)
{
    const StoppedTerminal& how = GetParam();
    Program sigtoggle(SIGTOGGLE, {.screen = Screen::terminal, .env = as_shipped});
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "SigCgt"), SIGQUIT); }, 3s));
    // The terminal has taken Ctrl-S once the line typed after it waits to be read.
    sigtoggle.type("\x13x\n");
    const int terminal = open(("/proc/" + std::to_string(sigtoggle.pid()) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int waiting = 0;
    const bool stopped = eventually([&] { return ioctl(terminal, TIOCINQ, &waiting) == 0 && waiting == 2; }, 3s);
    close(terminal);
    ASSERT_TRUE(stopped) << waiting;
    const auto blocked = [&] {
        const std::string mask = proc_status(sigtoggle.pid(), "SigBlk");
        return in_mask(mask, SIGINT) && in_mask(mask, SIGQUIT);
    };

    if (how.typed) {
        sigtoggle.type("\x03");
        EXPECT_TRUE(sigtoggle.wait_for("Signal 2 abgefangen\r\n", 3s)) << sigtoggle.output();
        EXPECT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "SigIgn"), SIGINT); }, 3s));
        // The handler changes the disposition before it returns, and only
        // then is the signal no longer blocked.
        EXPECT_TRUE(eventually([&] { return !blocked(); }, 3s));
        sigtoggle.send(SIGTERM);
        EXPECT_EQ(sigtoggle.wait_exit(3s), killed_by(SIGTERM));
        return;
    }
    sigtoggle.send(SIGINT);
    ASSERT_TRUE(eventually([&] { return blocked() && proc_state(sigtoggle.pid()) == 'S'; }, 3s));
    sigtoggle.send(SIGQUIT);
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "ShdPnd"), SIGQUIT); }, 3s));
    sigtoggle.read_for(50ms);
    EXPECT_EQ(sigtoggle.output().find("Signal"), std::string::npos) << sigtoggle.output();

    Program procwatch(PROCWATCH,
        {.screen = Screen::terminal,
            .env = {"TERM=xterm"},
            .args = {std::to_string(sigtoggle.pid())},
            .rows = 30,
            .columns = 120});
    EXPECT_TRUE(procwatch.wait_for("caught*   caught*!", 5s)) << procwatch.output();
    procwatch.type("q");
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));

    // Ctrl-Q: the handler writes, and the SIGQUIT that waited gives SIGINT its default back.
    // The echo of the line typed after Ctrl-S comes out then too, before,
    // between or after the handlers' lines, as the scheduler has it.
    sigtoggle.type("\x11");
    const std::string caught = "Signal 2 abgefangen\r\n";
    const std::string restored = "Funktion von SIGINT wieder hergestellt...\r\n";
    EXPECT_TRUE(sigtoggle.wait_for(restored, 5s)) << sigtoggle.output();
    const std::string& shown = sigtoggle.output();
    EXPECT_LT(shown.find(caught), shown.find(restored)) << shown;
    sigtoggle.send(SIGINT);
    EXPECT_EQ(sigtoggle.wait_exit(3s), killed_by(SIGINT));
}

const StoppedTerminal stopped_terminals[] = {
    {"ctrl_c_typed", true},
    {"sigint_sent", false},
};

INSTANTIATE_TEST_SUITE_P(
    Keys, ProcwatchStoppedTerminal, testing::ValuesIn(stopped_terminals), case_name<StoppedTerminal>);

// NO_COLOR as no-color.org has it: set to anything, it turns the colours
// off; set but empty, it counts as not set.
struct ColourSetting {
    const char* name;
    std::vector<std::string> env;
    bool colours;
};

const ColourSetting colour_settings[] = {
    {"without NO_COLOR", {}, true},
    {"NO_COLOR empty", {"NO_COLOR="}, true},
    {"NO_COLOR=1", {"NO_COLOR=1"}, false},
};

TEST(ProcwatchScreen, ColoursUnlessNoColorAndSaysWhenTooSmall)
{
    become_subreaper();
    Program zombie(ZOMBIE, {.env = as_shipped});
    ASSERT_TRUE(zombie.wait_for("Ich bin das Kind", 3s));
    // A zombie from procwatch's first look on: a child seen turning into one
    // would be highlighted as a change first.
    ASSERT_TRUE(eventually(
        [&] {
            const auto children = children_of(zombie.pid());
            return children.size() == 1 && proc_state(children.front()) == 'Z';
        },
        3s));
    const std::string red = "\x1b[31m";
    for (const ColourSetting& setting : colour_settings) {
        SCOPED_TRACE(setting.name);
        std::vector<std::string> env{"TERM=xterm"};
        env.insert(env.end(), setting.env.begin(), setting.env.end());
        Program procwatch(PROCWATCH, {.screen = Screen::terminal, .env = env, .args = {std::to_string(zombie.pid())}});
        ASSERT_TRUE(procwatch.wait_for("Z (zombie)", 5s)) << procwatch.output();
        procwatch.read_for(200ms);
        // The zombie's row is red where colours are allowed.
        EXPECT_EQ(procwatch.output().find(red) != std::string::npos, setting.colours);

        procwatch.resize(5, 40);
        EXPECT_TRUE(procwatch.wait_for("the terminal is too small", 3s)) << procwatch.output();
        procwatch.resize(24, 80);
        procwatch.type("q");
        EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
    }
}

// However small the terminal, it says so in full, word by word over the
// lines there are.
struct TooSmall {
    const char* name;
    unsigned short rows;
    unsigned short columns;
    std::vector<std::string> lines;
};

void PrintTo(const TooSmall& t, std::ostream* out)
{
    *out << t.name;
}

class ProcwatchTooSmall : public testing::TestWithParam<TooSmall> {};

TEST_P(ProcwatchTooSmall, SaysSoInFull)
{
    const TooSmall& t = GetParam();
    Program procwatch(PROCWATCH,
        {.screen = Screen::terminal,
            .env = {"TERM=xterm"},
            .args = {std::to_string(getpid())},
            .rows = t.rows,
            .columns = t.columns});
    EXPECT_TRUE(procwatch.wait_for(t.lines.back(), 5s)) << procwatch.output();
    procwatch.read_for(200ms);
    for (const std::string& line : t.lines)
        EXPECT_NE(procwatch.output().find(line), std::string::npos) << line << "\n" << procwatch.output();
    procwatch.type("q");
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
}

const TooSmall too_small[] = {
    {"narrow", 8, 40, {"procwatch: the terminal is too small", "(40x8, needs 60x8)"}},
    {"tiny", 4, 20, {"procwatch: the", "terminal is too", "small (20x4, needs", "60x8)"}},
};

INSTANTIATE_TEST_SUITE_P(Sizes, ProcwatchTooSmall, testing::ValuesIn(too_small), case_name<TooSmall>);

// At 80 columns the title says how procwatch sees and what its marks mean,
// in full: a clause that does not fit goes on to the next line whole.
struct TitleAt80 {
    const char* name;
    bool unprivileged;
    std::vector<std::string> lines;               // after "procwatch PID, "
    std::vector<std::string> without_fentry = {}; // where the kernel refuses fentry, if other
};

void PrintTo(const TitleAt80& t, std::ostream* out)
{
    *out << t.name;
}

class ProcwatchTitle : public testing::TestWithParam<TitleAt80> {};

TEST_P(ProcwatchTitle, FitsAt80Columns)
{
    const TitleAt80& t = GetParam();
    if (t.unprivileged && !can_drop_privileges())
        GTEST_SKIP() << "cannot switch to the user nobody here, so procwatch cannot be run without the privilege";
    Program sigtoggle(SIGTOGGLE, {.env = as_shipped});
    const std::string pid = std::to_string(sigtoggle.pid());
    Program procwatch(PROCWATCH,
        {.screen = Screen::terminal,
            .env = {"TERM=xterm"},
            .args = {pid},
            .rows = 24,
            .columns = 80,
            .unprivileged = t.unprivileged});
    ASSERT_TRUE(procwatch.wait_for("SIGCHLD", 5s)) << procwatch.output();
    procwatch.read_for(200ms);
    std::vector<std::string> lines =
        t.without_fentry.empty() || bpf_hearing().starts_with("procwatch: following") ? t.lines : t.without_fentry;
    lines.front() = "procwatch " + pid + ", " + lines.front();
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80U) << line;
        EXPECT_NE(procwatch.output().find(line), std::string::npos) << line << "\n" << procwatch.output();
    }
    procwatch.type("q");
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
}

const TitleAt80 titles[] = {
    {"root", false, {"every event (bpf), q quits   (* blocked, ! pending)"},
        {"every event (bpf), q quits;", "sigactions told late, waits inferred (the kernel refuses fentry)",
            "(* blocked, ! pending)"}},
    {"unprivileged", true,
        {"looking every 100 ms, q quits;", "shorter lives may pass unseen: run as root, or use --run",
            "(* blocked, ! pending)"}},
};

INSTANTIATE_TEST_SUITE_P(Users, ProcwatchTitle, testing::ValuesIn(titles), case_name<TitleAt80>);

// --run: procwatch starts the demonstration itself, on its own standard
// input and output, and tells every step of it on standard error.

// A PID that a log line names after its first words, such as the child of
// "fork child 4712"; 0 when there is none.
pid_t pid_after(const std::string& log, const std::string& words)
{
    const auto at = log.find(words);
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + words.size()));
}

// Two runs' outputs with their numbers left out, which name other PIDs.
std::string without_numbers(const std::string& text)
{
    return std::regex_replace(text, std::regex("[0-9]+"), "N");
}

using Story = std::vector<std::string>;

// Reads until procwatch's standard error, where --run writes the log, holds text.
bool wait_for_log(Program& procwatch, const std::string& text, milliseconds limit = 5s)
{
    return procwatch.read_until([&] { return procwatch.errors().find(text) != std::string::npos; }, limit);
}

// LeakSanitizer cannot look at a process that is traced.
const std::vector<std::string> traced_as_shipped = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"};

Program run_traced(const std::string& program, const session::Setup& setup = {})
{
    session::Setup traced = setup;
    traced.args.insert(traced.args.begin(), {"--run", program});
    traced.env.insert(traced.env.end(), traced_as_shipped.begin(), traced_as_shipped.end());
    return Program(PROCWATCH, traced);
}

TEST(ProcwatchRun, TowerForksItsChildWaitsForItAndEnds)
{
    const Result plain = run(TOWER, "");
    Program procwatch = run_traced(TOWER);
    answer(procwatch, "", 5s);
    EXPECT_EQ(procwatch.wait_exit(0ms), exited(0));
    // The parent's first line goes out while the child runs, so the
    // scheduler decides where it lands; with a tracer that holds each of
    // them at its fork, anywhere before the report. The rest is the same.
    const auto apart = [](std::string output) {
        const std::string first = "Elternprozess erzeugte Kindprozess PID N\n";
        output = without_numbers(output);
        const auto at = output.find(first);
        EXPECT_NE(at, std::string::npos) << output;
        EXPECT_LT(at, output.find("Kindprozess mit")) << output;
        return at == std::string::npos ? output : output.erase(at, first.size());
    };
    EXPECT_EQ(apart(procwatch.output()), apart(plain.output));

    const std::string& log = procwatch.errors();
    const pid_t tower = log_lines(log).front().pid;
    const pid_t child = pid_after(log, "fork child ");
    EXPECT_EQ(story(log, {{tower, "tower"}, {child, "child"}, {procwatch.pid(), "procwatch"}}),
        (Story{"tower new parent procwatch, state R (running)", "tower fork child child",
            "child new parent tower, state R (running)", "child exit code 0",
            "tower wait collected child, status 0x0000, exit code 0", "child gone", "tower exit code 0", "tower gone"}))
        << log;
    EXPECT_NE(log.find(" tower received SIGCHLD, default action\n"), std::string::npos);
}

TEST(ProcwatchRun, CmdmenuReportsTheExitCodeThatTheWaitCollected)
{
    FakeUtilities utilities;
    utilities.add("ls", "exit 2");
    const session::Setup setup{.path = utilities.path() + ":/usr/bin:/bin"};
    const Result plain = run(CMDMENU, "1 4\n", setup);
    Program procwatch = run_traced(CMDMENU, setup);
    answer(procwatch, "1 4\n", 5s);
    EXPECT_EQ(procwatch.wait_exit(0ms), exited(0));
    EXPECT_EQ(procwatch.output(), plain.output);
    EXPECT_NE(procwatch.output().find("Kindprozess mit 2 beendet\n"), std::string::npos);

    const std::string& log = procwatch.errors();
    const pid_t menu = log_lines(log).front().pid;
    const pid_t child = pid_after(log, "fork child ");
    // The stand-in is a shell script: what the shell does with its own
    // signals is none of the menu's story.
    Story told = story(log, {{menu, "menu"}, {child, "child"}, {procwatch.pid(), "procwatch"}});
    std::erase_if(told, [](const std::string& line) { return line.starts_with("child signal "); });
    EXPECT_EQ(told,
        (Story{"menu new parent procwatch, state R (running)", "menu fork child child",
            "child new parent menu, state R (running)", "child exec cmdmenu -> ls", "child exit code 2",
            "menu wait collected child, status 0x0200, exit code 2", "child gone", "menu exit code 0", "menu gone"}))
        << log;
}

// A student's own program that collects its children with waitid: the
// kernel's filter hands those calls to procwatch as it does wait4.
TEST(ProcwatchRun, ChildrenCollectedByWaitidAreToldWithTheirStatus)
{
    Program procwatch = run_traced(WAITID_CHILDREN);
    answer(procwatch, "", 5s);
    EXPECT_EQ(procwatch.wait_exit(0ms), exited(0)) << procwatch.errors();
    EXPECT_EQ(procwatch.output(), "P_PID: code 3\nP_ALL: signal 15\n");

    const std::string& log = procwatch.errors();
    const pid_t program = log_lines(log).front().pid;
    const pid_t first = pid_after(log, "fork child ");
    const pid_t second = pid_after(log.substr(log.find("fork child ") + 1), "fork child ");
    EXPECT_EQ(story(log, {{program, "P"}, {first, "C1"}, {second, "C2"}, {procwatch.pid(), "procwatch"}}),
        (Story{"P new parent procwatch, state R (running)", "P fork child C1", "C1 new parent P, state R (running)",
            "C1 exit code 3", "P wait collected C1, status 0x0300, exit code 3", "C1 gone", "P fork child C2",
            "C2 new parent P, state R (running)", "C2 received SIGTERM, default action", "C2 exit killed by SIGTERM",
            "P wait collected C2, status 0x000f, killed by SIGTERM", "C2 gone", "P exit code 0", "P gone"}))
        << log;
}

TEST(ProcwatchRun, ZombieExitsAndIsNeverWaitedFor)
{
    become_subreaper();
    Program procwatch = run_traced(ZOMBIE);
    ASSERT_TRUE(procwatch.wait_for("Ich bin das Kind", 5s));
    ASSERT_TRUE(wait_for_log(procwatch, " exit code 0\n")) << procwatch.errors();
    const std::string log_then = procwatch.errors();
    const pid_t zombie = log_lines(log_then).front().pid;
    const pid_t child = pid_after(log_then, "fork child ");
    EXPECT_EQ(proc_state(child), 'Z');
    kill(zombie, SIGTERM);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(143));
    procwatch.read_to_end(3s);
    EXPECT_EQ(without_numbers(procwatch.output()),
        without_numbers("Ich bin das Kind und werde jetzt zum ZOMBIE:(     PPID: 1  \n"));
    EXPECT_EQ(story(procwatch.errors(),
                  {{zombie, "zombie"}, {child, "child"}, {procwatch.pid(), "procwatch"}, {getpid(), "adopter"}}),
        (Story{"zombie new parent procwatch, state R (running)", "zombie fork child child",
            "child new parent zombie, state R (running)", "child exit code 0",
            "zombie received SIGTERM, default action", "zombie exit killed by SIGTERM", "zombie gone",
            "child parent zombie -> adopter (adopted)"}))
        << procwatch.errors();
    EXPECT_EQ(collect_adopted(procwatch.pid(), 3s), 1);
}

TEST(ProcwatchRun, SigtoggleReceivesEachSignalAsItsDispositionSays)
{
    Program procwatch = run_traced(SIGTOGGLE);
    ASSERT_TRUE(eventually([&] { return children_of(procwatch.pid()).size() == 1; }, 3s));
    const pid_t sigtoggle = children_of(procwatch.pid()).front();
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle, "SigCgt"), SIGINT); }, 3s));
    // Each signal, the line it writes, and the log line after which the
    // next one may come: a signal sent while the handler still runs would
    // wait, and be dropped when the handler then ignores it.
    struct Step {
        int signal;
        std::string line;
        std::string logged;
    };
    const Step steps[] = {
        {SIGINT, "Signal 2 abgefangen\n", " signal SIGINT caught -> ignored\n"},
        {SIGINT, "", " received SIGINT, ignored\n"},
        {SIGQUIT, "Funktion von SIGINT wieder hergestellt...\n", " signal SIGINT ignored -> default\n"},
        {SIGINT, "", " gone\n"},
    };
    std::string screen;
    for (const Step& step : steps) {
        kill(sigtoggle, step.signal);
        screen += step.line;
        ASSERT_TRUE(procwatch.read_until(
            [&] { return procwatch.errors().ends_with(step.logged) && procwatch.output() == screen; }, 3s))
            << procwatch.output() << procwatch.errors();
    }
    EXPECT_EQ(procwatch.wait_exit(3s), exited(130));
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.output(), screen);
    EXPECT_EQ(story(procwatch.errors(), {{sigtoggle, "sigtoggle"}, {procwatch.pid(), "procwatch"}}),
        (Story{"sigtoggle new parent procwatch, state R (running)", "sigtoggle signal SIGQUIT default -> caught",
            "sigtoggle signal SIGINT default -> caught", "sigtoggle received SIGINT, caught",
            "sigtoggle signal SIGINT caught -> ignored", "sigtoggle received SIGINT, ignored",
            "sigtoggle received SIGQUIT, caught", "sigtoggle signal SIGINT ignored -> default",
            "sigtoggle received SIGINT, default action", "sigtoggle exit killed by SIGINT", "sigtoggle gone"}))
        << procwatch.errors();
}

TEST(ProcwatchRun, OrphanIsAdoptedByWhoeverAdoptsItWithoutProcwatch)
{
    become_subreaper();
    Program procwatch = run_traced(ORPHAN);
    ASSERT_TRUE(wait_for_log(procwatch, " (adopted)\n")) << procwatch.errors();
    const std::string& log = procwatch.errors();
    const pid_t orphan = log_lines(log).front().pid;
    const pid_t child = pid_after(log, "fork child ");
    // Adopted by us, the subreaper above it, not by procwatch.
    EXPECT_EQ(story(log, {{orphan, "orphan"}, {child, "child"}, {procwatch.pid(), "procwatch"}, {getpid(), "us"}}),
        (Story{"orphan new parent procwatch, state R (running)", "orphan fork child child",
            "child new parent orphan, state R (running)", "orphan exit code 0", "orphan gone",
            "child parent orphan -> us (adopted)"}))
        << log;
    EXPECT_EQ(procwatch.wait_exit(0ms), std::nullopt); // the child runs on
    procwatch.read_for(50ms);
    EXPECT_EQ(without_numbers(procwatch.output()), "Elternprozess erzeugte Kindprozess PID N\nJetzige PPID ist N\n");
    kill(child, SIGTERM);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
    EXPECT_NE(procwatch.errors().find(" orphan exit killed by SIGTERM\n"), std::string::npos);
    EXPECT_EQ(collect_adopted(procwatch.pid(), 3s), 1);
}

TEST(ProcwatchRun, OnATerminalTheLinesAreDimUnlessNoColor)
{
    for (const ColourSetting& setting : colour_settings) {
        SCOPED_TRACE(setting.name);
        std::vector<std::string> env = traced_as_shipped;
        env.insert(env.end(), setting.env.begin(), setting.env.end());
        // The log to the terminal itself, where the program's output goes too.
        Program procwatch(PROCWATCH,
            {.screen = Screen::terminal, .env = env, .args = {"--run", "--output=/dev/tty", "/bin/echo", "hello"}});
        EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
        procwatch.read_to_end(3s);
        const std::string& screen = procwatch.output();
        EXPECT_NE(screen.find("hello\r\n"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("\x1b[2m") != std::string::npos, setting.colours) << screen;
        EXPECT_NE(screen.find(" echo exit code 0"), std::string::npos) << screen;
    }
}

TEST(ProcwatchRun, AProgramThatCannotRunOrBeTraced)
{
    FakeUtilities utilities;
    utilities.add("locked", "exit 0", 0644);
    const Result missing = run(PROCWATCH, "", {.args = {"--run", "no-such-program"}});
    EXPECT_EQ(missing.ending, exited(127));
    EXPECT_EQ(missing.errors, "procwatch: no-such-program: No such file or directory\n");
    const Result locked = run(PROCWATCH, "", {.path = utilities.path(), .args = {"--run", "locked"}});
    EXPECT_EQ(locked.ending, exited(126));
    EXPECT_EQ(locked.errors, "procwatch: locked: Permission denied\n");
    // A process has one tracer at most: under strace -f, procwatch may not
    // trace its child, which strace took at its fork, and says who has it.
    Program refused(TOOL_STRACE,
        {.screen = Screen::pipe,
            .env = traced_as_shipped,
            .args = {"-f", "-o", "/dev/null", PROCWATCH, "--run", "/bin/true"}});
    EXPECT_EQ(refused.wait_exit(5s), exited(1));
    refused.read_to_end(1s);
    EXPECT_EQ(refused.errors(),
        "procwatch: cannot trace /bin/true: it is traced already by " + std::to_string(refused.pid()) + " (strace)\n");
    EXPECT_EQ(missing.output + locked.output + refused.output(), "");

    // A log that cannot be written: the program runs to its end all the
    // same, and the run's status says the log was lost.
    const Result full = run(PROCWATCH, "", {.env = traced_as_shipped, .args = {"--run", "-o", "/dev/full", TOWER}});
    EXPECT_EQ(full.ending, exited(125));
    EXPECT_EQ(full.errors, "procwatch: write error: /dev/full: No space left on device\n");
    EXPECT_TRUE(full.output.ends_with("Kindprozess mit 0 beendet\n")) << full.output;
}

// The reader of the log leaves: the log is lost, the program is not, as
// when the log cannot be written.
TEST(ProcwatchRun, AReaderOfTheLogThatLeavesLosesTheLogNotTheProgram)
{
    const TempDir dir;
    const std::string done = dir.path() + "/done";
    // Its answer comes once the reader has gone.
    Program procwatch(PROCWATCH,
        {.env = traced_as_shipped,
            .args = {"--run", "-o", "/dev/stdout", "/bin/sh", "-c", "read answer; echo \"$answer\" > " + done}});
    ASSERT_TRUE(procwatch.wait_for(" sh new parent ", 5s)) << procwatch.output() << procwatch.errors();
    procwatch.close_output();
    procwatch.type("ran\n");
    EXPECT_EQ(procwatch.wait_exit(5s), exited(125));
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.errors(), "procwatch: write error: /dev/stdout: Broken pipe\n");
    std::ifstream file(done);
    std::string answer;
    EXPECT_TRUE(std::getline(file, answer));
    EXPECT_EQ(answer, "ran");
}

// A signal that would end procwatch ends its story and nothing else: the
// traced programs go on as without procwatch, which stays their tracer,
// untold, to their end, and ends with the program's status.
struct LetGo {
    const char* name;
    int signal; // cppcheck-suppress unusedStructMember ; read through GetParam()
};

void PrintTo(const LetGo& l, std::ostream* out)
{
    *out << l.name;
}

class ProcwatchLetGo : public testing::TestWithParam<LetGo> {
protected:
    // procwatch --run -o LOG PROGRAM ARG...
    Program start(const std::vector<std::string>& command)
    {
        std::vector<std::string> args{"--run", "-o", log_};
        args.insert(args.end(), command.begin(), command.end());
        return Program(PROCWATCH, {.env = traced_as_shipped, .args = args});
    }
    // The log's whole lines: a line being written is not there yet.
    std::string log() const
    {
        std::ifstream file(log_);
        std::ostringstream text;
        text << file.rdbuf();
        const std::string whole = text.str();
        return whole.substr(0, whole.rfind('\n') + 1);
    }
    bool wait_logged(Program& procwatch, const std::string& text)
    {
        return procwatch.read_until([&] { return log().find(text) != std::string::npos; }, 5s);
    }
    // What the log held when the signal went, perhaps a few lines told before
    // procwatch read it, then one unwatched line for each traced process that
    // had not ended, and nothing after.
    void expect_the_story_ends_there(const std::string& before)
    {
        const std::string told = log();
        EXPECT_TRUE(told.starts_with(before)) << before << "---\n" << told;
        const std::vector<Line> lines = log_lines(told);
        const auto last = std::ranges::find(lines, "unwatched", &Line::event);
        ASSERT_NE(last, lines.end()) << told;
        std::set<pid_t> running;
        for (auto line = lines.begin(); line != last; ++line) {
            if (line->event == "new")
                running.insert(line->pid);
            if (line->event == "exit")
                running.erase(line->pid);
        }
        std::set<pid_t> unwatched;
        for (auto line = last; line != lines.end(); ++line) {
            EXPECT_EQ(line->event + " " + line->details, "unwatched after " + name() + " to procwatch");
            unwatched.insert(line->pid);
        }
        EXPECT_EQ(unwatched, running) << told;
    }
    static std::string name() { return GetParam().name; }
    static std::string said()
    {
        return "procwatch: " + name() + ": stopped watching; the traced processes go on as without procwatch\n";
    }
    static std::size_t times_said(const Program& procwatch)
    {
        std::size_t count = 0;
        for (auto at = procwatch.errors().find(said()); at != std::string::npos;
             at = procwatch.errors().find(said(), at + 1))
            ++count;
        return count;
    }

private:
    TempDir dir_;
    std::string log_ = dir_.path() + "/run.log";
};

// timeout sends its signal to its command and then to the command's whole
// process group: the program dies of its own signal, not of procwatch's.
TEST_P(ProcwatchLetGo, AsTimeoutSendsItTheProgramEndsByItsOwnSignal)
{
    const int signal = GetParam().signal;
    {
        SCOPED_TRACE("sleep");
        Program procwatch = start({"sleep", "5"});
        ASSERT_TRUE(wait_logged(procwatch, " sleep new parent ")) << log() << procwatch.errors();
        const std::string before = log();
        kill(procwatch.pid(), signal);
        killpg(procwatch.pid(), signal);
        EXPECT_EQ(procwatch.wait_exit(5s), exited(128 + signal));
        procwatch.read_to_end(3s);
        EXPECT_EQ(procwatch.errors(), said());
        expect_the_story_ends_there(before);
    }
    {
        // The shell above it survives to say how its child ended.
        SCOPED_TRACE("a shell's child");
        Program procwatch = start({"/bin/sh", "-c",
            "trap : " + std::to_string(signal) + "; sh -c 'echo started; exec sleep 5'; echo \"child $?\""});
        ASSERT_TRUE(procwatch.wait_for("started\n", 5s)) << procwatch.errors();
        const std::string before = log();
        kill(procwatch.pid(), signal);
        killpg(procwatch.pid(), signal);
        EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
        procwatch.read_to_end(3s);
        EXPECT_EQ(procwatch.output(), "started\nchild " + std::to_string(128 + signal) + "\n");
        // The shell says so too, in its words.
        EXPECT_TRUE(procwatch.errors().starts_with(said())) << procwatch.errors();
        EXPECT_EQ(times_said(procwatch), 1U) << procwatch.errors();
        expect_the_story_ends_there(before);
    }
}

// The signal to procwatch alone: the program never has it, and runs on
// traced to its own end, procwatch with it.
TEST_P(ProcwatchLetGo, TheProgramRunsOnAndProcwatchEndsWithIt)
{
    Program procwatch = start(
        {"/bin/sh", "-c", "trap '' " + std::to_string(GetParam().signal) + "; echo started; sleep 2; echo survived"});
    ASSERT_TRUE(procwatch.wait_for("started\n", 5s)) << procwatch.errors();
    const std::string before = log();
    const pid_t shell = log_lines(before).front().pid;
    procwatch.send(GetParam().signal);
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors() == said(); }, 5s)) << procwatch.errors();
    // Still its tracer, for its filter's sake.
    EXPECT_EQ(proc_status(shell, "TracerPid"), std::to_string(procwatch.pid()));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.output(), "started\nsurvived\n");
    EXPECT_EQ(procwatch.errors(), said());
    expect_the_story_ends_there(before);
}

// A shell's wait goes to procwatch through the filter: after the signal, it
// still collects its child.
TEST_P(ProcwatchLetGo, AShellsWaitStillCollectsItsChild)
{
    Program procwatch = start({"/bin/sh", "-c", "sleep 1 & echo started; wait; echo waited $?"});
    ASSERT_TRUE(procwatch.wait_for("started\n", 5s)) << procwatch.errors();
    const std::string before = log();
    procwatch.send(GetParam().signal);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.output(), "started\nwaited 0\n");
    EXPECT_EQ(procwatch.errors(), said());
    expect_the_story_ends_there(before);
}

// A child stopped after the signal stays stopped, untouched, until it is
// continued, and its parent's wait collects it. The shell's word on how its
// child ended goes elsewhere.
TEST_P(ProcwatchLetGo, AStoppedProcessStaysStoppedUntilItIsContinued)
{
    Program procwatch =
        start({"/bin/sh", "-c", "exec 2>/dev/null; sleep 5 & echo started $!; wait $!; echo waited $?"});
    ASSERT_TRUE(procwatch.wait_for("\n", 5s)) << procwatch.errors();
    const pid_t sleep = pid_after(procwatch.output(), "started ");
    const std::string before = log();
    procwatch.send(GetParam().signal);
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors() == said(); }, 5s)) << procwatch.errors();
    kill(sleep, SIGSTOP);
    // In its group stop, which a tracee's /proc shows as a tracing stop.
    ASSERT_TRUE(eventually([&] { return proc_state(sleep) == 't'; }, 3s)) << proc_state(sleep);
    procwatch.read_for(300ms);
    EXPECT_EQ(proc_state(sleep), 't');
    EXPECT_EQ(proc_status(sleep, "SigPnd") + proc_status(sleep, "ShdPnd"), "00000000000000000000000000000000");
    kill(sleep, SIGCONT);
    EXPECT_TRUE(eventually([&] { return proc_state(sleep) == 'S'; }, 3s)) << proc_state(sleep);
    kill(sleep, SIGTERM);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.output(), "started " + std::to_string(sleep) + "\nwaited 143\n");
    EXPECT_EQ(procwatch.errors(), said());
    expect_the_story_ends_there(before);
}

const LetGo let_go_signals[] = {
    {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP},
    {"SIGUSR1", SIGUSR1},
};

INSTANTIATE_TEST_SUITE_P(Signals, ProcwatchLetGo, testing::ValuesIn(let_go_signals), case_name<LetGo>);

// The first process below root with the command name; 0 when there is none.
pid_t descendant(pid_t root, const std::string& name)
{
    for (const pid_t child : children_of(root)) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string command;
        std::getline(comm, command);
        if (command == name)
            return child;
        if (const pid_t below = descendant(child, name); below != 0)
            return below;
    }
    return 0;
}

// What a job-control shell on a terminal shows of sigtoggle, run as command,
// when the user types Ctrl-C, Ctrl-Z, Ctrl-\ and Ctrl-C, and fg after the
// stop: the terminal's echo of the keys left out.
std::string typed_session(const std::string& command, std::string& log)
{
    Program shell("/bin/sh",
        {.screen = Screen::terminal,
            .env = traced_as_shipped,
            .args = {"-c",
                "set -m; " + command +
                    "; echo \"stopped $?\"; fg >/dev/null; "
                    "echo \"ended $?\""}});
    const auto screen = [&] {
        std::string text = shell.output();
        for (const std::string echo : {"^C", "^Z", "^\\"})
            for (auto at = text.find(echo); at != std::string::npos; at = text.find(echo))
                text.erase(at, echo.size());
        return text;
    };
    const auto until = [&](const std::function<bool()>& condition) { return shell.read_until(condition, 5s); };
    pid_t sigtoggle = 0;
    EXPECT_TRUE(until([&] {
        sigtoggle = descendant(shell.pid(), "sigtoggle");
        return sigtoggle != 0 && in_mask(proc_status(sigtoggle, "SigCgt"), SIGINT);
    }));
    shell.type("\x03");
    EXPECT_TRUE(until([&] { return in_mask(proc_status(sigtoggle, "SigIgn"), SIGINT); })) << screen();
    shell.type("\x1a");
    EXPECT_TRUE(until([&] { return screen().ends_with("stopped 148\r\n"); })) << screen();
    // fg: it runs again.
    EXPECT_TRUE(until([&] { return proc_state(sigtoggle) == 'R'; })) << proc_state(sigtoggle);
    shell.type("\x1c");
    EXPECT_TRUE(until([&] { return !in_mask(proc_status(sigtoggle, "SigIgn"), SIGINT); })) << screen();
    // The end from outside: a shell whose job a typed Ctrl-C ended would end
    // itself by SIGINT too, where procwatch's 130 lets it go on.
    kill(sigtoggle, SIGTERM);
    EXPECT_EQ(shell.wait_exit(5s), exited(0));
    shell.read_to_end(3s);
    log = shell.errors();
    return screen();
}

TEST(ProcwatchRun, CtrlCAndCtrlZReachTheProgramAsWithoutProcwatch)
{
    std::string plain_log;
    const std::string plain = typed_session(SIGTOGGLE, plain_log);
    EXPECT_EQ(
        plain, "Signal 2 abgefangen\r\nstopped 148\r\nFunktion von SIGINT wieder hergestellt...\r\nended 143\r\n");
    std::string log;
    EXPECT_EQ(typed_session(std::string(PROCWATCH) + " --run " + SIGTOGGLE, log), plain);
    for (const std::string step :
        {" received SIGINT, caught\n", " received SIGTSTP, default action\n", " received SIGCONT, default action\n",
            " received SIGQUIT, caught\n", " received SIGTERM, default action\n", " exit killed by SIGTERM\n"})
        EXPECT_NE(log.find(step), std::string::npos) << step << log;
}

// A command name is any bytes but NUL, taken from the program's file name.
// Every way of seeing it logs the kernel's bytes, escaped, and --draw reads
// them back.
enum class Way { events, looks, first_look, run };

struct OddName {
    const char* name;
    Way way;
    std::string bytes;  // the name's start; the test's PID follows, to be its own
    std::string logged; // the start as the log writes it
    std::string drawn;  // the start as the picture's lane head shows it
};

void PrintTo(const OddName& o, std::ostream* out)
{
    *out << o.name;
}

class ProcwatchNames : public testing::TestWithParam<OddName> {};

TEST_P(ProcwatchNames, ControlBytesAreLoggedAsTheyAreEscaped)
{
    const OddName& o = GetParam();
    const std::string id = std::to_string(getpid());
    const std::string name = o.bytes + id;
    const std::string logged = o.logged + id;
    const TempDir dir;
    const std::string copy = dir.path() + "/" + name;
    std::filesystem::copy_file(SIGTOGGLE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

    std::string log;
    if (o.way == Way::run) {
        Program procwatch = run_traced(copy);
        ASSERT_TRUE(wait_for_log(procwatch, " " + logged + " new parent " + std::to_string(procwatch.pid()) + ","))
            << procwatch.errors();
        kill(log_lines(procwatch.errors()).front().pid, SIGTERM);
        EXPECT_EQ(procwatch.wait_exit(5s), exited(128 + SIGTERM)) << procwatch.errors();
        log = procwatch.errors();
    } else {
        std::optional<Program> program;
        std::vector<std::string> args{"--log", "-i", "10"};
        if (o.way == Way::looks)
            args.emplace_back("--poll");
        if (o.way == Way::first_look) {
            program.emplace(copy, session::Setup{.env = as_shipped});
            args.push_back(std::to_string(program->pid()));
        } else {
            args.push_back(name);
        }
        Program procwatch = watch(args);
        if (o.way != Way::first_look) {
            ASSERT_TRUE(
                procwatch.read_until([&] { return procwatch.errors().find("waiting for ") != std::string::npos; }, 3s))
                << procwatch.errors();
            // The looks take up a name only where a look first reads it after
            // its exec: procwatch waits until then, however late it comes.
            if (o.way == Way::looks)
                procwatch.send(SIGSTOP);
            program.emplace(copy, session::Setup{.env = as_shipped});
            if (o.way == Way::looks) {
                const auto command = [&] {
                    std::ifstream file("/proc/" + std::to_string(program->pid()) + "/comm");
                    std::string text;
                    std::getline(file, text);
                    return text;
                };
                EXPECT_TRUE(eventually([&] { return command() == name.substr(0, 15); }, 5s)) << command();
                procwatch.send(SIGCONT);
            }
        }
        const std::string event = o.way == Way::first_look ? " seen" : " new";
        ASSERT_TRUE(wait_logged(procwatch, program->pid(), logged + event + " parent " + me + ","))
            << procwatch.output() << procwatch.errors();
        program->send(SIGTERM);
        EXPECT_EQ(program->wait_exit(3s), killed_by(SIGTERM));
        EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
        log = procwatch.output();
    }
    // One process, under the one name, from its first line to its gone.
    const std::regex line("[0-9]+\\.[0-9]{3} [0-9]+ (\\S*) \\S+.*");
    std::istringstream lines(log);
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
        std::smatch field;
        ASSERT_TRUE(std::regex_match(text, field, line)) << text;
        EXPECT_EQ(field[1], logged) << text;
    }
    EXPECT_GE(count, 2) << log;
    EXPECT_TRUE(log.ends_with(" " + logged + " gone\n")) << log;

    const Result picture = run(PROCWATCH, log, {.args = {"--draw"}});
    EXPECT_EQ(picture.ending, exited(0)) << picture.errors;
    EXPECT_NE(picture.output.find("</tspan> " + o.drawn + id + "</text>"), std::string::npos) << picture.output;
}

// XML holds a tab but no line break of a name: the picture shows U+FFFD.
const OddName odd_names[] = {
    {"tab_waited_for_with_the_events", Way::events, "z\tc", "z\\011c", "z\tc"},
    {"tab_waited_for_by_the_looks", Way::looks, "z\tc", "z\\011c", "z\tc"},
    {"tab_at_the_first_look", Way::first_look, "z\tc", "z\\011c", "z\tc"},
    {"tab_under_run", Way::run, "z\tc", "z\\011c", "z\tc"},
    {"line_break_waited_for_with_the_events", Way::events, "z\nc", "z\\012c",
        "z\xef\xbf\xbd"
        "c"},
    {"line_break_under_run", Way::run, "z\nc", "z\\012c",
        "z\xef\xbf\xbd"
        "c"},
};

INSTANTIATE_TEST_SUITE_P(Ways, ProcwatchNames, testing::ValuesIn(odd_names), case_name<OddName>);

} // namespace
