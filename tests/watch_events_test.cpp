// SPDX-License-Identifier: MIT
// procwatch in the second terminal, started before the demonstration: as
// root it sees every fork, exec and exit as it happens, even of a child that
// lives a millisecond; without the privilege, and with --poll, it looks at
// the process table at its interval and says what that may miss. A fork
// storm shows that only true events are told, and what is lost is said.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "session.h"
#include "watch_log.h"

using namespace session;
using namespace watch_log;

namespace {

// LeakSanitizer looks for leaks at a program's end from a process of its
// own, which the events would tell as one more child.
const std::vector<std::string> without_leak_checker = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"};

// These follow the connector's events, where the kernel programs are not chosen.
const std::string every_event = "procwatch: following forks, execs, exits (connector)\n";
const std::string lost_events =
    "procwatch: the kernel dropped events, its buffer full: a full look tells what is there now\n";
const std::string unprivileged_looks =
    "procwatch: looking every 100 ms; shorter lives may pass unseen: run as root, or use --run\n";

// A copy of a built program under a name of our own, so that no other
// test's program of the same name is taken for it.
struct OwnCopy {
    explicit OwnCopy(const std::string& program, const std::string& prefix)
        : name(prefix + std::to_string(getpid())), path(dir.path() + "/" + name)
    {
        std::filesystem::copy_file(program, path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    TempDir dir;
    std::string name;
    std::string path;
};

// "WHO EVENT DETAILS" for each line, WHO as names gives it, the state lines
// left out: they come or not as fast as the parent collects its child.
std::vector<std::string> story(const Program& procwatch, const std::map<pid_t, std::string>& names)
{
    std::vector<std::string> result;
    for (const Line& line : log_of(procwatch)) {
        if (line.event == "state")
            continue;
        const auto name = names.find(line.pid);
        std::string text = name != names.end() ? name->second : std::to_string(line.pid);
        text += " " + line.event;
        if (line.event == "exit")
            text += " " + line.details;
        result.push_back(text);
    }
    return result;
}

pid_t first_pid(const Program& procwatch, const std::string& event, std::size_t skip = 0)
{
    const std::vector<Line> lines = log_of(procwatch);
    const auto found =
        std::ranges::find_if(lines, [&](const Line& line) { return line.event == event && skip-- == 0; });
    return found == lines.end() ? 0 : found->pid;
}

// procwatch reads a program's name as the kernel's message of its exec
// comes, which on a busy machine may be when a program of a millisecond has
// ended: the name is there while the program waits for us, its parent, as
// a zombie, and gone once we have collected it. So we collect it once
// procwatch has told its end, told by its name.
std::optional<Ending> collect_once_told(Program& program, Program& procwatch, const std::string& name)
{
    std::string told(" ");
    told.append(std::to_string(program.pid())).append(" ").append(name).append(" exit ");
    EXPECT_TRUE(procwatch.wait_for(told, 10s)) << procwatch.output();
    return program.wait_exit(10s);
}

TEST(ProcwatchEvents, TowerStartedAfterProcwatchIsBornEndsAndIsCollectedInOrder)
{
    const OwnCopy tower(TOWER, "tw");
    Program procwatch = watch({"--hear=events", "--log", tower.name});
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().ends_with(" ...\n"); }, 3s));
    EXPECT_EQ(procwatch.errors(), every_event + "procwatch: waiting for " + tower.name + " ...\n");
    Program run(tower.path, {.env = without_leak_checker});
    EXPECT_EQ(collect_once_told(run, procwatch, tower.name), exited(0));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();

    const pid_t parent = first_pid(procwatch, "new");
    const pid_t child = first_pid(procwatch, "new", 1);
    EXPECT_EQ(parent, run.pid());
    EXPECT_EQ(story(procwatch, {{parent, "parent"}, {child, "child"}}),
        (std::vector<std::string>{
            "parent new", "child new", "child exit code 0", "child gone", "parent exit code 0", "parent gone"}))
        << procwatch.output();
    EXPECT_TRUE(logged(procwatch, child, tower.name + " new parent " + std::to_string(parent) + ", state R (running)"));
    EXPECT_TRUE(logged(procwatch, parent, tower.name + " new parent " + me + ","));
}

// The kernel tells the end of each thread; a process ends once, with its
// last thread, even when its first thread is the one that ends first.
TEST(ProcwatchEvents, AThreadedProgramEndsOnceWithTheStatusOfItsLastThread)
{
    const OwnCopy threads(THREAD_EXITS, "te");
    const struct {
        const char* how;
        int status;
        std::vector<std::string> expected;
    } cases[] = {
        {"first", 6, {"process new", "process exit code 6", "process gone"}},
        {"worker", 4,
            {"process new", "child new", "child exit code 2", "child gone", "process exit code 4", "process gone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Program procwatch = watch({"--hear=events", "--log", threads.name});
        ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().ends_with(" ...\n"); }, 3s));
        Program run(threads.path, {.env = without_leak_checker, .args = {c.how}});
        EXPECT_EQ(collect_once_told(run, procwatch, threads.name), exited(c.status));
        EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
        EXPECT_EQ(story(procwatch, {{run.pid(), "process"}, {first_pid(procwatch, "new", 1), "child"}}), c.expected)
            << procwatch.output();
    }
}

// Each followed process's own lines, "EVENT DETAILS", the state lines left
// out: they come or not as fast as a parent collects its child.
std::map<pid_t, std::vector<std::string>> lives_of(const Program& procwatch)
{
    std::map<pid_t, std::vector<std::string>> lives;
    for (const Line& line : log_of(procwatch))
        if (line.event != "state")
            lives[line.pid].push_back(line.event + (line.details.empty() ? "" : " " + line.details));
    return lives;
}

std::size_t index_of(const Program& procwatch, pid_t pid, const std::string& event)
{
    const std::vector<Line> lines = log_of(procwatch);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].pid == pid && lines[i].event == event)
            return i;
    return lines.size();
}

// The orphan's parent ends a millisecond after its start: the events tell
// its whole life and then the child's adoption; the looks see only the
// child, already adopted, its first parent never. A millisecond is what it
// lives on a quiet machine; on a busy one it may live until a look comes,
// so here the looks are held back for the whole of its life.
TEST(ProcwatchEvents, OrphanStartedAfterProcwatchIsAdoptedAfterItsParentsEnd)
{
    for (const bool looks : {false, true}) {
        SCOPED_TRACE(looks ? "looks alone" : "events");
        become_subreaper();
        const OwnCopy orphan(ORPHAN, "or");
        std::vector<std::string> args{"--hear=events", "--log", orphan.name};
        if (looks)
            args.insert(args.begin(), {"--poll", "--interval=1000"});
        Program procwatch = watch(args);
        ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().ends_with(" ...\n"); }, 3s));
        if (looks) {
            procwatch.send(SIGSTOP);
            ASSERT_TRUE(eventually([&] { return proc_state(procwatch.pid()) == 'T'; }, 10s));
        }
        Program parent(orphan.path, {.env = without_leak_checker});
        ASSERT_TRUE(parent.read_until([&] { return parent.output().find("Jetzige PPID") != std::string::npos; }, 10s))
            << parent.output();
        const pid_t child = std::stoi(parent.output().substr(parent.output().find("PID ") + 4));
        if (looks) {
            EXPECT_EQ(parent.wait_exit(10s), exited(0));
            procwatch.send(SIGCONT);
        } else {
            EXPECT_EQ(collect_once_told(parent, procwatch, orphan.name), exited(0));
        }
        const std::string adopted = "parent " + std::to_string(parent.pid()) + " -> " + me + " (adopted)";
        if (looks)
            ASSERT_TRUE(wait_logged(procwatch, child, orphan.name + " new parent " + me + ",", 10s))
                << procwatch.output();
        else
            ASSERT_TRUE(wait_logged(procwatch, child, orphan.name + " " + adopted, 10s)) << procwatch.output();
        kill(child, SIGTERM);
        EXPECT_EQ(collect_adopted(parent.pid(), 3s), 1);
        EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();

        auto lives = lives_of(procwatch);
        const std::string ignoring = ", state R (running)";
        if (looks) {
            EXPECT_FALSE(lives.contains(parent.pid())) << procwatch.output();
            ASSERT_EQ(lives[child].size(), 2U) << procwatch.output();
            EXPECT_EQ(lives[child].back(), "gone");
            continue;
        }
        // Its state as read when its exec was told: running, or already asleep.
        ASSERT_EQ(lives[parent.pid()].size(), 3U) << procwatch.output();
        EXPECT_TRUE(lives[parent.pid()][0].starts_with("new parent " + me + ", state ")) << procwatch.output();
        EXPECT_EQ(lives[parent.pid()][1] + ", " + lives[parent.pid()][2], "exit code 0, gone");
        EXPECT_EQ(lives[child],
            (std::vector<std::string>{
                "new parent " + std::to_string(parent.pid()) + ignoring, adopted, "exit killed by SIGTERM", "gone"}));
        EXPECT_LT(index_of(procwatch, parent.pid(), "exit"), index_of(procwatch, child, "parent"));
    }
}

// An adopter that collects the zombie at once, as init does, before
// procwatch looks again: no adoption is told, the zombie is only gone. On a
// busy machine a look may come even between the adoption and a collection
// at once; here procwatch is held back until both are done.
TEST(ProcwatchEvents, AZombieCollectedAtOnceByItsAdopterIsOnlyGone)
{
    become_subreaper();
    Program zombie(ZOMBIE, {.env = without_leak_checker});
    ASSERT_TRUE(zombie.wait_for("Ich bin das Kind", 3s)) << zombie.output();
    ASSERT_TRUE(eventually(
        [&] {
            const auto children = children_of(zombie.pid());
            return children.size() == 1 && proc_state(children.front()) == 'Z';
        },
        3s));
    const pid_t child = children_of(zombie.pid()).front();
    // The parent may still be on its way from the fork to its sleep.
    ASSERT_TRUE(asleep(zombie, "zombie")) << proc_state(zombie.pid());
    Program procwatch = watch({"--hear=events", "--log", "--interval=1000", std::to_string(zombie.pid())});
    ASSERT_TRUE(
        wait_logged(procwatch, child, "zombie seen parent " + std::to_string(zombie.pid()) + ", state Z (zombie)"))
        << procwatch.output() << procwatch.errors();
    procwatch.send(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return proc_state(procwatch.pid()) == 'T'; }, 10s));
    zombie.send(SIGINT);
    EXPECT_EQ(collect_adopted(zombie.pid(), 10s), 2); // the zombie and, not waited for, its parent
    procwatch.send(SIGCONT);
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0)) << procwatch.output();
    auto lives = lives_of(procwatch);
    EXPECT_EQ(lives[child],
        (std::vector<std::string>{"seen parent " + std::to_string(zombie.pid()) + ", state Z (zombie)", "gone"}));
    EXPECT_EQ(lives[zombie.pid()],
        (std::vector<std::string>{"seen parent " + me + ", state S (sleeping)", "exit killed by SIGINT", "gone"}));
}

// runcmd by name, started after procwatch, answering 2: the real date ends
// at once, and its exec is told all the same, under the same PID.
TEST(ProcwatchEvents, RuncmdBecomesTheRealUtilityUnderTheSamePid)
{
    const OwnCopy runcmd(RUNCMD, "rc");
    Program procwatch = watch({"--hear=events", "--log", runcmd.name});
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().ends_with(" ...\n"); }, 3s));
    Program run(runcmd.path, {.env = without_leak_checker});
    // Answered before procwatch has read its name, it could be date by then.
    ASSERT_TRUE(wait_logged(procwatch, run.pid(), runcmd.name + " new parent " + me + ",")) << procwatch.output();
    run.type("2\n");
    EXPECT_EQ(collect_once_told(run, procwatch, "date"), exited(0));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
    const auto life = lives_of(procwatch)[run.pid()];
    ASSERT_EQ(life.size(), 4U) << procwatch.output();
    // Its state as read when its exec was told: running, on its way in
    // from the disk, or already asleep in the read of its answer.
    const std::string born = "new parent " + me + ", state ";
    EXPECT_TRUE(
        life[0] == born + "R (running)" || life[0] == born + "D (disk sleep)" || life[0] == born + "S (sleeping)")
        << life[0];
    EXPECT_EQ(std::vector<std::string>(life.begin() + 1, life.end()),
        (std::vector<std::string>{"exec " + runcmd.name + " -> date", "exit code 0", "gone"}))
        << procwatch.output();
}

TEST(ProcwatchEvents, EveryChildOfCmdmenuIsBornExecsEndsAndIsGone)
{
    // Each lives a few milliseconds, as a real ls does, without a child of
    // its own. On a loaded machine procwatch may read an exec only after
    // its process is gone: the exec is told all the same, unnamed.
    FakeUtilities utilities;
    const std::string few_milliseconds = "i=0; while [ $i -lt 500 ]; do i=$((i+1)); done; ";
    utilities.add("who", few_milliseconds + "exit 0");
    utilities.add("ls", few_milliseconds + "exit 2");
    utilities.add("date", few_milliseconds + "exit 5");
    Program menu(CMDMENU, {.path = utilities.path() + ":/usr/bin:/bin", .env = without_leak_checker});
    Program procwatch = watch({"--hear=events", "--log", std::to_string(menu.pid())});
    ASSERT_TRUE(wait_logged(procwatch, menu.pid(), "cmdmenu seen parent " + me + ",")) << procwatch.errors();
    const char* names[] = {"who", "ls", "date"};
    const int codes[] = {0, 2, 5};
    constexpr int passes = 20;
    std::string input;
    for (int i = 0; i < passes; ++i)
        input += std::to_string(i % 3) + "\n";
    menu.type(input + "4\n");
    EXPECT_EQ(menu.wait_exit(10s), exited(0));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0));

    // Each child's own lines, the stand-in shell's signal lines left out.
    std::map<pid_t, std::vector<std::string>> children;
    std::vector<pid_t> order;
    for (const Line& line : log_of(procwatch)) {
        if (line.pid == menu.pid() || line.event == "signal" || line.event == "state")
            continue;
        if (!children.contains(line.pid))
            order.push_back(line.pid);
        children[line.pid].push_back(line.event + " " + line.details);
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(passes)) << procwatch.output();
    const std::string parent = "new parent " + std::to_string(menu.pid()) + ", state R (running)";
    for (int i = 0; i < passes; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> told = children[order[static_cast<std::size_t>(i)]];
        if (told.size() > 1 && told[1] == "exec cmdmenu -> ? (ended before its name was read)")
            told[1] = "exec cmdmenu -> " + std::string(names[i % 3]);
        EXPECT_EQ(told,
            (std::vector<std::string>{parent, "exec cmdmenu -> " + std::string(names[i % 3]),
                "exit code " + std::to_string(codes[i % 3]), "gone "}))
            << procwatch.output();
    }
}

// A fork storm: a followed shell and one that is not followed, each
// starting short children as fast as it can; procwatch either keeps up, or
// is stopped until the kernel drops its events.
struct Storm {
    const char* name;
    bool stopped;
};

void PrintTo(const Storm& s, std::ostream* out)
{
    *out << s.name;
}

class ProcwatchStorm : public testing::TestWithParam<Storm> {};

TEST_P(ProcwatchStorm, GivesEveryFollowedChildOrSaysWhatWasLostAndOnlyTrueEvents)
{
    const Storm& storm = GetParam();
    constexpr int children = 5000;
    const std::string script =
        "read go; i=0; while [ $i -lt " + std::to_string(children) + " ]; do /bin/true; i=$((i+1)); done";
    Program shell("/bin/sh", {.args = {"-c", script}});
    Program stranger("/bin/sh", {.args = {"-c", script}});
    Program procwatch = watch({"--hear=events", "--log", std::to_string(shell.pid())});
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ","))
        << procwatch.output() << procwatch.errors();
    shell.type("go\n");
    stranger.type("go\n");
    if (storm.stopped) {
        procwatch.send(SIGSTOP);
        EXPECT_TRUE(eventually([&] { return netlink_drops(procwatch.pid()) > 0; }, 60s))
            << "drops " << netlink_drops(procwatch.pid());
        procwatch.send(SIGCONT);
    }
    EXPECT_EQ(shell.wait_exit(120s), exited(0));
    EXPECT_EQ(stranger.wait_exit(120s), exited(0));
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0)) << procwatch.errors();
    const bool lost = procwatch.errors().find(lost_events) != std::string::npos;
    EXPECT_EQ(lost, storm.stopped || lost) << procwatch.errors();

    // Each life of a PID, from its new to its gone: a child of the shell
    // that execs true and exits with 0, each told once; an exec read after
    // its process was gone is of a program it cannot name. After lost events
    // some are not told at all, or without their exec, their exit or its code.
    const std::string shell_pid = std::to_string(shell.pid());
    std::vector<std::vector<Line>> lives;
    std::map<pid_t, std::size_t> current;
    for (const Line& line : log_of(procwatch)) {
        if (line.pid == shell.pid() || (line.event == "signal" && line.details.ends_with(" caught -> default")))
            continue;
        if (line.event == "new") {
            EXPECT_TRUE(line.details.starts_with("parent " + shell_pid + ",")) << line.pid << " " << line.details;
            current[line.pid] = lives.size();
            lives.emplace_back();
        }
        ASSERT_TRUE(current.contains(line.pid)) << line.pid << " " << line.event << " before its new";
        lives[current.at(line.pid)].push_back(line);
    }
    std::size_t whole = 0;
    for (const auto& life : lives) {
        SCOPED_TRACE(life.front().pid);
        std::map<std::string, int> told;
        for (const Line& line : life)
            ++told[line.event];
        EXPECT_EQ(life.back().event, "gone");
        EXPECT_EQ(told["gone"], 1);
        EXPECT_LE(told["exec"], 1);
        EXPECT_LE(told["exit"], 1);
        EXPECT_EQ(
            told["new"] + told["exec"] + told["exit"] + told["state"] + told["gone"], static_cast<int>(life.size()));
        for (const Line& line : life) {
            if (line.event == "exec") {
                EXPECT_TRUE(line.details == "sh -> true" || line.details == "sh -> ? (ended before its name was read)")
                    << line.details;
            } else if (line.event == "exit") {
                // Read late after lost events, a zombie may be collected
                // before its status is: it ended, how is not known.
                EXPECT_TRUE(line.details == "code 0" || (lost && line.details.empty())) << line.details;
            }
        }
        if (told["exec"] == 1 && told["exit"] == 1)
            ++whole;
    }
    if (!lost) {
        EXPECT_EQ(lives.size(), static_cast<std::size_t>(children));
        EXPECT_EQ(whole, static_cast<std::size_t>(children));
    }
    EXPECT_FALSE(lives.empty());

    // Memory: no more than a little above what following one quiet process
    // takes. AddressSanitizer holds freed memory back and pads the rest, so
    // there its leak check at the end stands in for this one.
    if (address_sanitizer)
        return;
    Program sleeper("/bin/sleep", {.args = {"0.2"}});
    Program quiet = watch({"--hear=events", "--log", std::to_string(sleeper.pid())});
    ASSERT_TRUE(quiet.wait_for(" seen ", 3s));
    EXPECT_EQ(sleeper.wait_exit(3s), exited(0));
    EXPECT_EQ(quiet.wait_exit(3s), exited(0));
    EXPECT_LT(procwatch.peak_memory_kib(), quiet.peak_memory_kib() + 4096L)
        << "storm " << procwatch.peak_memory_kib() << " KiB, quiet " << quiet.peak_memory_kib() << " KiB";
}

const Storm storms[] = {{"as_it_comes", false}, {"stopped_until_events_are_dropped", true}};

INSTANTIATE_TEST_SUITE_P(Storms, ProcwatchStorm, testing::ValuesIn(storms), case_name<Storm>);

TEST(ProcwatchEvents, AfterLostEventsAFullLookFindsAChildBornMeanwhile)
{
    // The child lives until we end it, however late the full look comes.
    Program shell("/bin/sh", {.args = {"-c", "read go; sleep 60 & echo $!; wait; exit 0"}});
    Program procwatch = watch({"--hear=events", "--log", std::to_string(shell.pid())});
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ",")) << procwatch.errors();
    // Stopped while another shell forks, procwatch's socket fills and the
    // kernel drops what comes next, the followed shell's fork among it.
    procwatch.send(SIGSTOP);
    Program stranger("/bin/sh", {.args = {"-c", "while :; do /bin/true; done"}});
    ASSERT_TRUE(eventually([&] { return netlink_drops(procwatch.pid()) > 0; }, 60s));
    shell.type("go\n");
    ASSERT_TRUE(shell.read_until([&] { return shell.output().ends_with("\n"); }, 3s));
    const pid_t sleep = std::stoi(shell.output());
    // Forked, it is the shell until its exec, which may come late.
    ASSERT_TRUE(eventually([&] { return proc_status(sleep, "Name") == "sleep"; }, 10s));
    procwatch.send(SIGCONT);
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().find(lost_events) != std::string::npos; }, 10s))
        << procwatch.errors();
    EXPECT_TRUE(wait_logged(procwatch, sleep, "sleep new parent " + std::to_string(shell.pid()) + ",", 10s))
        << procwatch.output();
    kill(sleep, SIGTERM);
    stranger.send(SIGKILL);
    EXPECT_EQ(shell.wait_exit(10s), exited(0));
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
    EXPECT_TRUE(logged(procwatch, sleep, "sleep gone"));
    EXPECT_TRUE(logged(procwatch, shell.pid(), "sh gone"));
}

TEST(ProcwatchEvents, WithoutThePrivilegeItLooksAndAPidfdTellsTheEnd)
{
    if (!can_drop_privileges())
        GTEST_SKIP() << "cannot switch to the user nobody here, so procwatch cannot be run without the privilege";
    // A shell of the same user, whose child a look sees, and which ends
    // with 3 between two looks.
    // The user nobody may not enter the build folder (in /root, say): it
    // runs a copy of procwatch from a folder that everyone may enter.
    const TempDir open_to_all;
    const std::string copy = open_to_all.path() + "/procwatch";
    std::filesystem::copy_file(PROCWATCH, copy);
    using enum std::filesystem::perms;
    for (const std::string& path : {open_to_all.path(), copy})
        std::filesystem::permissions(path, owner_all | group_read | group_exec | others_read | others_exec);
    // The child lives until the shell's input ends, so that a look sees it
    // however late the looks come on a busy machine.
    Program shell("/bin/sh", {.args = {"-c", "read go; cat; exit 3"}, .unprivileged = true});
    ASSERT_TRUE(asleep(shell, "sh")) << proc_state(shell.pid());
    Program procwatch(copy, {.args = {"--log", std::to_string(shell.pid())}, .unprivileged = true});
    const std::string sh = std::to_string(shell.pid());
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ", state S (sleeping),"))
        << procwatch.output() << procwatch.errors();
    EXPECT_EQ(procwatch.errors(), unprivileged_looks);
    shell.type("go\n");
    ASSERT_TRUE(procwatch.wait_for(" new parent " + sh + ",", 10s)) << procwatch.output();
    const pid_t cat = first_pid(procwatch, "new");
    // A look between its fork and its exec sees the shell, and the next one the exec.
    ASSERT_TRUE(procwatch.read_until(
        [&] {
            return logged(procwatch, cat, "cat new parent " + sh + ",") || logged(procwatch, cat, "cat exec sh -> cat");
        },
        10s))
        << procwatch.output();
    shell.end_input();
    ASSERT_TRUE(wait_logged(procwatch, cat, "cat exit code 0")) << procwatch.output();
    // Told the moment it ends, while it waits for us, its parent, as a zombie.
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh exit code 3")) << procwatch.output();
    EXPECT_EQ(proc_state(shell.pid()), 'Z');
    EXPECT_EQ(shell.wait_exit(3s), exited(3));
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
    EXPECT_TRUE(logged(procwatch, shell.pid(), "sh gone"));
    EXPECT_EQ(log_of(procwatch).back().event, "gone");
}

TEST(ProcwatchEvents, TheLooksAloneMissALifeShorterThanTheirInterval)
{
    const OwnCopy tower(TOWER, "tl");
    Program procwatch = watch({"--hear=events", "--log", "--poll", "--interval=2000", tower.name});
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().ends_with(" ...\n"); }, 3s));
    EXPECT_EQ(procwatch.errors(),
        "procwatch: looking every 2000 ms; shorter lives may pass unseen: use --run\nprocwatch: waiting for " +
            tower.name + " ...\n");
    // Its life a millisecond on a quiet machine, longer on a busy one:
    // held back for the whole of it, the looks must miss it.
    procwatch.send(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return proc_state(procwatch.pid()) == 'T'; }, 10s));
    Program run(tower.path, {.env = without_leak_checker});
    EXPECT_EQ(run.wait_exit(10s), exited(0));
    procwatch.send(SIGCONT);
    procwatch.read_for(2500ms);
    EXPECT_EQ(procwatch.output(), "");
}

TEST(ProcwatchEvents, OnTheScreenAChildOfAMillisecondIsShownNewThenDimmedAsGone)
{
    const OwnCopy tower(TOWER, "ts");
    Program procwatch(PROCWATCH,
        {.screen = Screen::terminal,
            .env = {"TERM=xterm"},
            .args = {"--hear=events", tower.name},
            .rows = 30,
            .columns = 120});
    ASSERT_TRUE(
        procwatch.wait_for("procwatch " + tower.name + ", forks, execs, exits (connector), q quits; waiting for", 5s))
        << procwatch.output();
    Program run(tower.path, {.env = without_leak_checker});
    // Collected once procwatch follows it: read late, its name would be gone.
    EXPECT_TRUE(procwatch.wait_for(" " + tower.name + " new parent " + me + ",", 10s)) << procwatch.output();
    EXPECT_EQ(run.wait_exit(10s), exited(0));
    ASSERT_TRUE(procwatch.wait_for("all followed processes are gone", 10s)) << procwatch.output();
    procwatch.read_for(200ms);
    const std::string& screen = procwatch.output();
    for (const std::string& line : std::vector<std::string>{
             " new parent " + std::to_string(run.pid()) + ", state R (running)", " exit code 0", " gone"})
        EXPECT_NE(screen.find(line), std::string::npos) << line;
    // Both rows, dimmed once gone, and their state says so: the parent's
    // under our PID, the child's under the parent's. Between the columns
    // the screen may move the cursor or repeat a blank.
    EXPECT_NE(screen.find("\x1b[0;2m"), std::string::npos);
    const std::string between = "(?: |\x1b\\[[0-9;]*[A-Za-z])+";
    const auto columns = [&](std::initializer_list<std::string> texts) {
        std::string row;
        for (const std::string& text : texts)
            row.append(row.empty() ? "" : between).append(text);
        return row;
    };
    for (const std::string& row : {columns({std::to_string(run.pid()), me, "gone", tower.name}),
             columns({"[0-9]+", std::to_string(run.pid()), "gone", tower.name})})
        EXPECT_TRUE(std::regex_search(screen, std::regex(row))) << row << "\n" << screen;
    procwatch.type("q");
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
}

// A process that no target names, seen as a shell, and then made the
// named program by its exec: the kernel tells the exec, and procwatch takes
// it up there. The looks read an old PID again only when it is followed or
// at a full look, and so leave it out.
struct ExecCase {
    const char* name;
    std::vector<std::string> options;
    bool taken_up;
};

void PrintTo(const ExecCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProcwatchExecIntoName : public testing::TestWithParam<ExecCase> {};

TEST_P(ProcwatchExecIntoName, IsTakenUpAtItsExecByTheEventsAlone)
{
    const ExecCase& c = GetParam();
    const OwnCopy program(SIGTOGGLE, "xn");
    Program shell("/bin/sh", {.env = without_leak_checker, .args = {"-c", "read go; exec \"$0\"", program.path}});
    ASSERT_TRUE(asleep(shell, "sh")) << proc_state(shell.pid());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--hear=events", "--log", "-i", "10", program.name});
    Program procwatch = watch(args);
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().ends_with(" ...\n"); }, 3s));
    // A copy started now is found by a look after the first, full ones,
    // which have read the shell under its own name; the looks take it up
    // only where a look first reads it after its exec, however late that is.
    procwatch.send(SIGSTOP);
    Program started(program.path, {.env = without_leak_checker});
    EXPECT_TRUE(eventually([&] { return proc_status(started.pid(), "Name") == program.name; }, 5s));
    procwatch.send(SIGCONT);
    const std::string taken = program.name + " new parent " + me + ",";
    ASSERT_TRUE(wait_logged(procwatch, started.pid(), taken)) << procwatch.output();
    // Its handler as a look has told it, at its new or since.
    ASSERT_TRUE(procwatch.read_until(
        [&] {
            return std::ranges::any_of(log_of(procwatch), [&](const Line& line) {
                return line.pid == started.pid() &&
                    (line.details.find(", SIGINT caught") != std::string::npos ||
                        line.details == "SIGINT default -> caught");
            });
        },
        5s))
        << procwatch.output();

    shell.type("go\n");
    ASSERT_TRUE(eventually([&] { return proc_status(shell.pid(), "Name") == program.name; }, 5s));
    // Told by a look after the exec, however late it comes.
    started.send(SIGINT);
    ASSERT_TRUE(wait_logged(procwatch, started.pid(), program.name + " signal SIGINT caught -> ignored"))
        << procwatch.output();
    if (c.taken_up) {
        EXPECT_TRUE(wait_logged(procwatch, shell.pid(), taken)) << procwatch.output();
    } else {
        EXPECT_EQ(procwatch.output().find(" " + std::to_string(shell.pid()) + " "), std::string::npos)
            << procwatch.output();
    }
    for (Program* ended : {&started, &shell}) {
        ended->send(SIGTERM);
        EXPECT_EQ(ended->wait_exit(3s), killed_by(SIGTERM));
    }
    EXPECT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();
    EXPECT_TRUE(logged(procwatch, started.pid(), program.name + " gone")) << procwatch.output();
    EXPECT_EQ(logged(procwatch, shell.pid(), program.name + " gone"), c.taken_up) << procwatch.output();
}

const ExecCase exec_cases[] = {
    {"events", {}, true},
    {"looks", {"--poll"}, false},
};

INSTANTIATE_TEST_SUITE_P(Ways, ProcwatchExecIntoName, testing::ValuesIn(exec_cases), case_name<ExecCase>);

} // namespace
