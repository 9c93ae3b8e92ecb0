// SPDX-License-Identifier: MIT
// procwatch's follow mode with made-up kernel events: forks, execs and exits
// as the process-events connector sends them, ends from pidfds, and the
// looks between them; a fake kernel answers the follower's questions.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "follow.h"

using namespace procwatch;

namespace {

using Lines = std::vector<std::string>;
using Type = KernelEvent::Type;

constexpr std::uint64_t ms = 1'000'000; // the events' clock counts nanoseconds

Process process(pid_t pid, pid_t ppid, const char* command, char state = 'S')
{
    return {.pid = pid, .ppid = ppid, .state = state, .command = command, .start = 100};
}

KernelEvent fork_of(pid_t parent, pid_t child, std::uint64_t at)
{
    return {.type = Type::fork, .ns = at, .pid = child, .tgid = child, .parent = parent};
}
KernelEvent thread_of(pid_t process, pid_t thread, std::uint64_t at)
{
    return {.type = Type::fork, .ns = at, .pid = thread, .tgid = process, .parent = process};
}
KernelEvent exec_of(pid_t pid, const char* command, std::uint64_t at)
{
    return {.type = Type::exec, .ns = at, .pid = pid, .tgid = pid, .command = command};
}
KernelEvent exit_of(pid_t pid, int status, std::uint64_t at, pid_t thread = 0)
{
    return {.type = Type::exit, .ns = at, .pid = thread == 0 ? pid : thread, .tgid = pid, .status = status};
}

// The kernel as the follower asks it: which processes have ended, which
// are not collected yet, and what /proc shows of them.
struct FakeKernel {
    std::set<pid_t> running;   // some thread of it still runs
    std::set<pid_t> collected; // gone from the table
    std::map<pid_t, Process> table;
    std::map<pid_t, int> statuses; // of zombies, as /proc shows them

    Probe probe(bool exits_are_events, std::function<std::uint64_t(std::uint64_t)> tick_of = {})
    {
        return {
            [this](pid_t pid) { return !running.contains(pid); },
            [this](pid_t pid) { return !collected.contains(pid); },
            [this](pid_t pid) -> std::optional<Process> {
                if (const auto found = table.find(pid); found != table.end())
                    return found->second;
                return std::nullopt;
            },
            [this](pid_t pid) -> std::optional<int> {
                if (const auto found = statuses.find(pid); found != statuses.end())
                    return found->second;
                return std::nullopt;
            },
            exits_are_events,
            std::move(tick_of),
        };
    }
};

Lines lines(const std::vector<Event>& events)
{
    Lines result(events.size());
    std::ranges::transform(events, result.begin(), log_line);
    return result;
}

// A follower of targets whose first look finds table, procwatch having started at 0.
struct Following {
    // exits_are_events: as with the connector, rather than pidfds.
    // tick_of: the start times' clock, where the test knows it.
    Following(std::vector<Target> targets, const std::vector<Process>& table, bool exits_are_events = false,
        std::function<std::uint64_t(std::uint64_t)> tick_of = {})
        : tracker(std::move(targets)), follower(tracker, kernel.probe(exits_are_events, std::move(tick_of)), 0)
    {
        first = lines(follower.look(table, 0));
    }
    // What the connector has to tell, its messages read as they come here:
    // each call of the reader takes the next batch, an empty one when none is left.
    Lines heard(std::vector<std::vector<KernelEvent>> batches)
    {
        return lines(follower.heard(reader(std::move(batches))));
    }
    Lines told(std::vector<KernelEvent> batch) { return heard({std::move(batch)}); }
    // A look at table, begun at ns, with these messages waiting.
    Lines looked(std::vector<Process> table, std::uint64_t ns, std::vector<std::vector<KernelEvent>> batches = {})
    {
        return lines(follower.look(std::move(table), ns, reader(std::move(batches))));
    }
    static Reader reader(std::vector<std::vector<KernelEvent>> batches)
    {
        return [waiting = std::deque(batches.begin(), batches.end())]() mutable {
            if (waiting.empty())
                return std::vector<KernelEvent>{};
            std::vector<KernelEvent> batch = std::move(waiting.front());
            waiting.pop_front();
            return batch;
        };
    }

    FakeKernel kernel;
    Tracker tracker;
    Follower follower;
    Lines first;
};

TEST(Events, ANameStartedAfterProcwatchIsBornEndsAndIsCollectedInOrder)
{
    Following f({parse_target("tower")}, {process(50, 1, "bash")});
    EXPECT_EQ(f.first, Lines{});
    f.kernel.table[100] = process(100, 50, "tower", 'R');
    f.kernel.running = {100, 101};
    EXPECT_EQ(f.told({fork_of(50, 100, 1 * ms), exec_of(100, "tower", 2 * ms), fork_of(100, 101, 3 * ms)}),
        (Lines{
            "0.002 100 tower new parent 50, state R (running)", "0.003 101 tower new parent 100, state R (running)"}));

    f.kernel.running.erase(101);
    EXPECT_EQ(f.told({exit_of(101, 0, 4 * ms)}),
        (Lines{"0.004 101 tower exit code 0", "0.004 101 tower state R (running) -> Z (zombie)"}));
    // The parent's wait collected the child, which no event tells, and then
    // it ended: the child is gone before the parent's exit is told.
    f.kernel.running.erase(100);
    f.kernel.collected = {100, 101};
    EXPECT_EQ(f.told({exit_of(100, 0x0300, 6 * ms)}),
        (Lines{"0.006 101 tower gone", "0.006 100 tower exit code 3", "0.006 100 tower gone"}));
    EXPECT_TRUE(f.tracker.all_gone());
}

TEST(Events, OnlyFollowedProcessesAndTheirDescendantsAreTold)
{
    Following f({parse_target("10")}, {process(10, 1, "sh"), process(20, 1, "sh")});
    f.kernel.running = {10, 11, 12, 21};
    EXPECT_EQ(f.told({fork_of(20, 21, 1 * ms), exec_of(21, "ls", 2 * ms), exit_of(21, 0, 3 * ms),
                  fork_of(10, 11, 4 * ms), fork_of(11, 12, 5 * ms), exec_of(12, "ls", 6 * ms)}),
        (Lines{"0.004 11 sh new parent 10, state R (running)", "0.005 12 sh new parent 11, state R (running)",
            "0.006 12 ls exec sh -> ls"}));
}

TEST(Events, WhatAChildDidBeforeItsForkWasToldComesAfterTheFork)
{
    struct Case {
        const char* name;
        std::vector<std::vector<KernelEvent>> batches; // as they are read, one after the other
    };
    // The child ran on another processor and exec'd and ended before its
    // parent's fork message went out; or the messages came out of order.
    const Case cases[] = {
        {"one batch, in the order sent",
            {{exec_of(11, "date", 2 * ms), exit_of(11, 0, 3 * ms), fork_of(10, 11, 4 * ms)}}},
        {"one batch, against the clock",
            {{exit_of(11, 0, 3 * ms), fork_of(10, 11, 4 * ms), exec_of(11, "date", 2 * ms)}}},
        {"the exec read before the fork",
            {{exec_of(11, "date", 2 * ms)}, {fork_of(10, 11, 4 * ms), exit_of(11, 0, 3 * ms)}}},
        {"the exec read before the fork, without its name then",
            {{exec_of(11, "", 2 * ms)}, {fork_of(10, 11, 4 * ms), exit_of(11, 0, 3 * ms)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Following f({parse_target("10")}, {process(10, 1, "cmdmenu")});
        f.kernel.table[11] = process(11, 10, "date", 'Z'); // its name when asked later
        Lines told;
        for (const auto& batch : c.batches) {
            const Lines these = f.told(batch);
            told.insert(told.end(), these.begin(), these.end());
        }
        EXPECT_EQ(told,
            (Lines{"0.004 11 cmdmenu new parent 10, state R (running)", "0.004 11 date exec cmdmenu -> date",
                "0.004 11 date exit code 0", "0.004 11 date state R (running) -> Z (zombie)"}));
    }
}

TEST(Events, AnExecIsToldEvenWhenItsProgramCannotBeNamed)
{
    // The child exec'd, ended and was collected before procwatch read its
    // new name: the exec happened, of a program that cannot be named.
    const Lines unnamed = {"0.004 11 cmdmenu new parent 10, state R (running)",
        "0.004 11 ? exec cmdmenu -> ? (ended before its name was read)", "0.004 11 ? exit code 0", "0.004 11 ? gone"};
    Following f({parse_target("10")}, {process(10, 1, "cmdmenu")});
    f.kernel.collected = {11};
    EXPECT_EQ(f.told({exec_of(11, "", 2 * ms)}), Lines{});
    EXPECT_EQ(f.told({fork_of(10, 11, 4 * ms), exit_of(11, 0, 3 * ms)}), unnamed);
    EXPECT_EQ(f.told({fork_of(10, 12, 5 * ms), exec_of(12, "", 6 * ms)}),
        (Lines{"0.005 12 cmdmenu new parent 10, state R (running)",
            "0.006 12 ? exec cmdmenu -> ? (ended before its name was read)"}));

    // A look read the new program before it ended: that exec is told once,
    // whether it came before the look began or while it read the table.
    for (const std::uint64_t exec_at : {3 * ms, 5 * ms}) {
        Following h = {{parse_target("10")}, {process(10, 1, "cmdmenu")}};
        h.told({fork_of(10, 11, 1 * ms)});
        EXPECT_EQ(lines(h.follower.look({process(10, 1, "cmdmenu"), process(11, 10, "who", 'R')}, 4 * ms, {}, 6 * ms)),
            (Lines{"0.004 11 who exec cmdmenu -> who"}));
        h.kernel.collected = {11};
        EXPECT_EQ(h.told({exec_of(11, "", exec_at), exit_of(11, 0, 7 * ms)}),
            (Lines{"0.007 11 who exit code 0", "0.007 11 who gone"}));
    }
}

TEST(Events, AProcessEndsOnceWhenItsLastThreadEnds)
{
    Following f({parse_target("10")}, {process(10, 1, "worker")});
    f.kernel.running = {10};
    EXPECT_EQ(f.told({thread_of(10, 11, 1 * ms), thread_of(10, 12, 1 * ms), exit_of(10, 0, 2 * ms, 11)}), Lines{});
    // The leader ended first, with a thread still running: no end yet.
    EXPECT_EQ(f.told({exit_of(10, 0, 3 * ms)}), Lines{});
    f.kernel.running.clear();
    EXPECT_EQ(f.told({exit_of(10, 0x0500, 4 * ms, 12), exit_of(10, 0x0500, 4 * ms, 12)}),
        (Lines{"0.004 10 worker exit code 5", "0.004 10 worker state S (sleeping) -> Z (zombie)"}));
    // Threads whose messages are read after the end add nothing.
    EXPECT_EQ(f.told({exit_of(10, 0x0500, 5 * ms, 13)}), Lines{});
}

TEST(Events, AProcessReadLateEndsWithItsLastThreadsStatusNotItsFirsts)
{
    // The first thread ended at once, the last one with exit(6); procwatch
    // reads the messages only after the whole process has ended.
    const Lines ended = {"0.003 10 worker exit code 6", "0.003 10 worker state S (sleeping) -> Z (zombie)"};
    Following f({parse_target("10")}, {process(10, 1, "worker")});
    EXPECT_EQ(f.told({exit_of(10, 0, 2 * ms), exit_of(10, 0x0600, 3 * ms, 11)}), ended);
    // The first read may have only the first thread's end: the process has
    // ended, so one more read comes before the exit is told.
    Following g({parse_target("10")}, {process(10, 1, "worker")});
    EXPECT_EQ(g.heard({{exit_of(10, 0, 2 * ms)}, {exit_of(10, 0x0600, 3 * ms, 11)}}), ended);
    EXPECT_EQ(g.told({exit_of(10, 0x0600, 3 * ms, 11)}), Lines{});
}

TEST(Events, AFirstThreadsEndReadAsTheKernelCountsTheProcessEndedIsNotItsEnd)
{
    // The kernel counts the process as ended a moment before the last
    // thread's message goes out: the first thread's, read in that moment,
    // is not the end.
    Following f({parse_target("10")}, {process(10, 1, "worker")});
    f.kernel.running = {10};
    EXPECT_EQ(f.told({thread_of(10, 11, 1 * ms)}), Lines{});
    f.kernel.running.clear();
    EXPECT_EQ(f.heard({{exit_of(10, 0, 2 * ms)}, {}}), Lines{});
    EXPECT_EQ(f.told({exit_of(10, 0x0600, 3 * ms, 11)}),
        (Lines{"0.003 10 worker exit code 6", "0.003 10 worker state S (sleeping) -> Z (zombie)"}));
}

TEST(Events, TheOtherThreadsEndsAreNotTheEndWhileTheLeadersIsToCome)
{
    // Two threads end by pthread_exit, then the leader returns 4; the kernel
    // counts the process as ended before the leader's message is read.
    Following f({parse_target("10")}, {process(10, 1, "worker")});
    f.kernel.running = {10};
    EXPECT_EQ(f.told({thread_of(10, 11, 1 * ms), thread_of(10, 12, 1 * ms)}), Lines{});
    f.kernel.running.clear();
    EXPECT_EQ(f.heard({{exit_of(10, 0, 2 * ms, 11), exit_of(10, 0, 3 * ms, 12)}, {}}), Lines{});
    EXPECT_EQ(f.told({exit_of(10, 0x0400, 4 * ms)}),
        (Lines{"0.004 10 worker exit code 4", "0.004 10 worker state S (sleeping) -> Z (zombie)"}));

    // A look finds the zombie before the leader's message can be read: it
    // waits for that message a while.
    Following g({parse_target("10")}, {process(10, 1, "worker")}, true);
    g.kernel.running = {10};
    g.told({thread_of(10, 11, 1 * ms), thread_of(10, 12, 1 * ms)});
    g.kernel.running.clear();
    g.heard({{exit_of(10, 0, 2 * ms, 11), exit_of(10, 0, 3 * ms, 12)}, {}});
    EXPECT_EQ(g.looked({process(10, 1, "worker", 'Z')}, 5 * ms), Lines{});
    EXPECT_EQ(g.looked({process(10, 1, "worker", 'Z')}, 15 * ms, {{exit_of(10, 0x0400, 4 * ms)}}),
        (Lines{"0.015 10 worker exit code 4", "0.015 10 worker state S (sleeping) -> Z (zombie)"}));
    // Not for ever: one that never comes leaves the last end read.
    Following h({parse_target("10")}, {process(10, 1, "worker")}, true);
    h.kernel.running = {10};
    h.told({thread_of(10, 11, 1 * ms)});
    h.kernel.running.clear();
    h.heard({{exit_of(10, 0, 2 * ms, 11)}, {}});
    EXPECT_EQ(h.looked({process(10, 1, "worker", 'Z')}, 5 * ms), Lines{});
    EXPECT_EQ(h.looked({process(10, 1, "worker", 'Z')}, 205 * ms),
        (Lines{"0.205 10 worker exit code 0", "0.205 10 worker state S (sleeping) -> Z (zombie)"}));
}

TEST(Events, AnOlderRecordReadAfterALookDoesNotUndoADispositionTheLookRead)
{
    // A delivery's record carries the dispositions of its moment; the
    // handler it ran changed one, a look read that, and the record comes after.
    const SignalSet sigint = SignalSet{1} << (SIGINT - 1);
    Process caught = process(10, 1, "sigtoggle");
    caught.caught = sigint;
    Following f({parse_target("10")}, {caught});
    Process ignored = caught;
    ignored.caught = 0;
    ignored.ignored = sigint;
    EXPECT_EQ(lines(f.follower.look({ignored}, 5 * ms, Following::reader({}), 6 * ms)),
        Lines{"0.005 10 sigtoggle signal SIGINT caught -> ignored"});
    const KernelEvent delivered{.type = Type::received,
        .ns = 4 * ms,
        .pid = 10,
        .tgid = 10,
        .signal = SIGINT,
        .disposition = Disposition::caught,
        .dispositions = true,
        .caught = sigint};
    EXPECT_EQ(f.told({delivered}), Lines{"0.005 10 sigtoggle received SIGINT, caught"});
}

TEST(Events, AnExitIsToldInItsPlaceAmongTheOtherEvents)
{
    // A menu that waits for each child before it forks the next; all read at once.
    Following f({parse_target("10")}, {process(10, 1, "cmdmenu")});
    f.kernel.collected = {11, 12};
    EXPECT_EQ(f.told({fork_of(10, 11, 1 * ms), exec_of(11, "ls", 2 * ms), exit_of(11, 0x0200, 3 * ms),
                  fork_of(10, 12, 4 * ms), exec_of(12, "date", 5 * ms), exit_of(12, 0, 6 * ms)}),
        (Lines{"0.001 11 cmdmenu new parent 10, state R (running)", "0.002 11 ls exec cmdmenu -> ls",
            "0.003 11 ls exit code 2", "0.003 11 ls gone", "0.004 12 cmdmenu new parent 10, state R (running)",
            "0.005 12 date exec cmdmenu -> date", "0.006 12 date exit code 0", "0.006 12 date gone"}));
}

TEST(Events, AnExitReadBeforeTheProcessCountsAsEndedIsToldWhenALookFindsItEnded)
{
    // The last thread's message goes out a moment before the kernel counts
    // the process as ended: read in that moment, it says nothing yet.
    struct Case {
        const char* name;
        std::vector<Process> table; // what the look finds
        Lines told;
    };
    const Case cases[] = {
        {"a zombie", {process(10, 1, "zombie", 'Z')},
            {"0.002 10 zombie exit killed by SIGINT", "0.002 10 zombie state S (sleeping) -> Z (zombie)"}},
        {"collected at once", {}, {"0.002 10 zombie exit killed by SIGINT", "0.002 10 zombie gone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Following f({parse_target("10")}, {process(10, 1, "zombie")}, true);
        f.kernel.running = {10};
        EXPECT_EQ(f.told({exit_of(10, SIGINT, 2 * ms)}), Lines{});
        f.kernel.running.clear();
        if (c.table.empty())
            f.kernel.collected = {10};
        EXPECT_EQ(f.looked(c.table, 100 * ms), c.told);
    }
}

TEST(Events, ALookThatNoLongerFindsAProcessTellsItsExitBeforeItsGone)
{
    // With the connector, the exit message is waiting when the look finds
    // the process collected; with pidfds, the kernel keeps its status.
    Following events({parse_target("10")}, {process(10, 1, "zombie")}, true);
    events.kernel.collected = {10};
    EXPECT_EQ(events.looked({}, 100 * ms, {{exit_of(10, SIGINT, 90 * ms)}}),
        (Lines{"0.100 10 zombie exit killed by SIGINT", "0.100 10 zombie gone"}));
    Following pidfds({parse_target("10")}, {process(10, 1, "zombie")});
    pidfds.kernel.collected = {10};
    pidfds.kernel.statuses[10] = SIGINT;
    EXPECT_EQ(pidfds.looked({}, 100 * ms), (Lines{"0.100 10 zombie exit killed by SIGINT", "0.100 10 zombie gone"}));
    // The kernel dropped messages as the look read them, its exit among
    // them perhaps: the full look that follows tells only what it finds.
    Following dropped({parse_target("10")}, {process(10, 1, "zombie")}, true);
    dropped.kernel.collected = {10};
    EXPECT_EQ(lines(dropped.follower.look({}, 100 * ms,
                  [&] {
                      dropped.follower.lost();
                      return std::vector<KernelEvent>{};
                  })),
        Lines{});
    EXPECT_EQ(lines(dropped.follower.look({}, 150 * ms)), (Lines{"0.150 10 zombie gone"}));
    // Another process has its PID by now: the followed one is gone all the same.
    Following reused({parse_target("10")}, {process(10, 1, "zombie")}, true);
    Process next = process(10, 1, "sh");
    next.start = 900;
    EXPECT_EQ(reused.looked({next}, 100 * ms, {{exit_of(10, 0x0100, 90 * ms)}}),
        (Lines{"0.100 10 zombie exit code 1", "0.100 10 zombie gone"}));
}

TEST(Events, AfterLostEventsAFullLookTellsOnlyWhatItFinds)
{
    Following f({parse_target("10")}, {process(10, 1, "sh"), process(11, 10, "sleep")});
    EXPECT_FALSE(f.follower.full_look_due());
    f.follower.lost();
    EXPECT_TRUE(f.follower.full_look_due());
    // Meanwhile the sleep was collected and two children were born; one of
    // them has already ended as well: it is not told at all.
    EXPECT_EQ(
        lines(f.follower.look({process(10, 1, "sh"), process(13, 10, "ls", 'R'), process(30, 1, "cron")}, 50 * ms)),
        (Lines{"0.050 11 sleep gone", "0.050 13 ls new parent 10, state R (running)"}));
    EXPECT_FALSE(f.follower.full_look_due());
    // Messages from before the look that are read after it add nothing.
    EXPECT_EQ(f.told({exec_of(13, "ls", 40 * ms), exit_of(11, 0, 45 * ms)}), Lines{});
}

TEST(Events, APidMetAgainAfterItsGoneIsANewProcess)
{
    Following f({parse_target("10")}, {process(10, 1, "sh")});
    f.kernel.running = {10};
    f.kernel.collected = {11};
    EXPECT_EQ(f.told({fork_of(10, 11, 1 * ms), exit_of(11, 0, 2 * ms)}),
        (Lines{"0.001 11 sh new parent 10, state R (running)", "0.002 11 sh exit code 0", "0.002 11 sh gone"}));
    // A message of the old one, late; then the PID handed out again.
    f.kernel.collected.clear();
    f.kernel.running.insert(11);
    EXPECT_EQ(f.told({exec_of(11, "ls", 2 * ms), fork_of(10, 11, 9 * ms), exec_of(11, "date", 10 * ms)}),
        (Lines{"0.009 11 sh new parent 10, state R (running)", "0.010 11 date exec sh -> date"}));
}

TEST(Events, AForkThatHandsOutAFollowedPidAgainEndsTheOneThatHadIt)
{
    // The first child's end was read while its PID already was the next
    // child's, which the kernel counts as running: the fork tells it ended.
    Following f({parse_target("10")}, {process(10, 1, "sh")}, true);
    f.kernel.running = {10, 11};
    f.kernel.collected = {11};
    EXPECT_EQ(f.told({fork_of(10, 11, 1 * ms), exec_of(11, "true", 2 * ms), exit_of(11, 0, 3 * ms)}),
        (Lines{"0.001 11 sh new parent 10, state R (running)", "0.002 11 true exec sh -> true"}));
    EXPECT_EQ(f.told({fork_of(10, 11, 5 * ms), exec_of(11, "", 6 * ms)}),
        (Lines{"0.003 11 true exit code 0", "0.003 11 true gone", "0.005 11 sh new parent 10, state R (running)",
            "0.006 11 ? exec sh -> ? (ended before its name was read)"}));
}

TEST(Events, AChildForkedAClockTickAfterItsParentStartedIsTheSameAtTheNextLook)
{
    Following f({parse_target("10")}, {process(10, 1, "sh")});
    f.kernel.running = {10, 11};
    Process child = process(11, 10, "sh", 'R');
    child.start = 105;
    f.kernel.table[11] = child;
    EXPECT_EQ(f.told({fork_of(10, 11, 1 * ms)}), (Lines{"0.001 11 sh new parent 10, state R (running)"}));
    EXPECT_EQ(lines(f.follower.look({process(10, 1, "sh"), child}, 100 * ms)), Lines{});
}

TEST(Events, AChildWhosePidAnotherProcessHasByTheNextLookIsGone)
{
    // Told by its fork alone, it ended unseen, and a process started 0.5 s
    // later has its PID: that one is not the child, and says nothing of it.
    Following f(
        {parse_target("10")}, {process(10, 1, "sh")}, false, [](std::uint64_t ns) { return 100 + ns / (10 * ms); });
    f.kernel.running = {10, 11};
    EXPECT_EQ(f.told({fork_of(10, 11, 1 * ms)}), (Lines{"0.001 11 sh new parent 10, state R (running)"}));
    Process other = process(11, 1, "cron");
    other.start = 150;
    f.kernel.statuses[11] = 0; // the other's, not the child's
    EXPECT_EQ(f.looked({process(10, 1, "sh"), other}, 600 * ms), (Lines{"0.600 11 sh exit", "0.600 11 sh gone"}));
    // One started within a tick of the fork is the child.
    Process child = process(12, 10, "sh", 'R');
    child.start = 101;
    EXPECT_EQ(f.told({fork_of(10, 12, 700 * ms)}), (Lines{"0.700 12 sh new parent 10, state R (running)"}));
    child.start = 170;
    EXPECT_EQ(f.looked({process(10, 1, "sh"), child}, 800 * ms), Lines{});
    // Within the same tick, but a child of another while its parent runs.
    EXPECT_EQ(f.told({fork_of(10, 13, 900 * ms)}), (Lines{"0.900 13 sh new parent 10, state R (running)"}));
    Process stranger = process(13, 1, "true");
    stranger.start = 190;
    EXPECT_EQ(
        f.looked({process(10, 1, "sh"), child, stranger}, 950 * ms), (Lines{"0.950 13 sh exit", "0.950 13 sh gone"}));
}

TEST(Events, APidfdTellsTheEndAndTheCollection)
{
    Following f({parse_target("10")}, {process(10, 1, "sh")});
    EXPECT_EQ(f.first, Lines{"0.000 10 sh seen parent 1, state S (sleeping)"});
    EXPECT_EQ(lines(f.follower.ended(10, 0x0300, 7 * ms)),
        (Lines{"0.007 10 sh exit code 3", "0.007 10 sh state S (sleeping) -> Z (zombie)"}));
    EXPECT_EQ(lines(f.follower.ended(10, 0x0300, 8 * ms)), Lines{});
    // The look agrees: a zombie is no news.
    EXPECT_EQ(lines(f.follower.look({process(10, 1, "sh", 'Z')}, 9 * ms)), Lines{});
    EXPECT_EQ(lines(f.follower.collected(10, 12 * ms)), (Lines{"0.012 10 sh gone"}));
    EXPECT_TRUE(f.tracker.all_gone());

    // Another user's process whose status the kernel keeps to itself.
    Following other({parse_target("20")}, {process(20, 1, "sh")});
    other.kernel.collected = {20};
    EXPECT_EQ(lines(other.follower.ended(20, std::nullopt, 1 * ms)), (Lines{"0.001 20 sh exit", "0.001 20 sh gone"}));
}

TEST(Events, AZombieThatALookFindsBeforeItsExitIsToldHasEndedFirst)
{
    Following f({parse_target("10")}, {process(10, 1, "sh")});
    f.kernel.statuses[10] = 0x0100;
    EXPECT_EQ(lines(f.follower.look({process(10, 1, "sh", 'Z')}, 5 * ms)),
        (Lines{"0.005 10 sh exit code 1", "0.005 10 sh state S (sleeping) -> Z (zombie)"}));
    EXPECT_EQ(f.told({exit_of(10, 0x0100, 4 * ms)}), Lines{});

    // With the connector the exit message is on its way, sent before the
    // process turned Z: it tells the end, and how; after lost messages the
    // look tells it.
    Following events({parse_target("10")}, {process(10, 1, "sh")}, true);
    events.kernel.statuses[10] = 0x0100;
    EXPECT_EQ(events.looked({process(10, 1, "sh", 'Z')}, 5 * ms, {{exit_of(10, 0x0200, 4 * ms)}}),
        (Lines{"0.005 10 sh exit code 2", "0.005 10 sh state S (sleeping) -> Z (zombie)"}));
    EXPECT_EQ(events.told({exit_of(10, 0x0200, 4 * ms)}), Lines{});
    Following lost({parse_target("10")}, {process(10, 1, "sh")}, true);
    lost.kernel.statuses[10] = 0x0100;
    lost.follower.lost();
    EXPECT_EQ(lines(lost.follower.look({process(10, 1, "sh", 'Z')}, 5 * ms)),
        (Lines{"0.005 10 sh exit code 1", "0.005 10 sh state S (sleeping) -> Z (zombie)"}));

    // A leader that ended before its other threads shows Z as well.
    Following threads({parse_target("20")}, {process(20, 1, "worker")});
    threads.kernel.running = {20};
    EXPECT_EQ(lines(threads.follower.look({process(20, 1, "worker", 'Z')}, 5 * ms)),
        (Lines{"0.005 20 worker state S (sleeping) -> Z (zombie)"}));
}

// A kernel may show a zombie without the handlers it had (Linux 6.1 does):
// they were not changed, the process has ended.
TEST(Events, AZombiesDispositionsAreTheOnesItEndedWith)
{
    Process toggle = process(10, 1, "sigtoggle");
    toggle.caught = SignalSet{1} << (SIGQUIT - 1);
    Following f({parse_target("10")}, {toggle}, true);
    EXPECT_EQ(f.told({exit_of(10, SIGINT, 1 * ms)}),
        (Lines{"0.001 10 sigtoggle exit killed by SIGINT", "0.001 10 sigtoggle state S (sleeping) -> Z (zombie)"}));
    EXPECT_EQ(f.looked({process(10, 1, "sigtoggle", 'Z')}, 2 * ms), Lines{});

    // The looks alone, which find it a zombie and cannot tell how it ended.
    FakeKernel kernel;
    Probe looks = kernel.probe(false);
    looks.status = {};
    Tracker tracker({parse_target("10")});
    Follower follower(tracker, looks, 0);
    follower.look({toggle}, 0);
    EXPECT_EQ(lines(follower.look({process(10, 1, "sigtoggle", 'Z')}, 3 * ms)),
        Lines{"0.003 10 sigtoggle state S (sleeping) -> Z (zombie)"});
}

TEST(Events, ARenameIsNoExec)
{
    Following f({parse_target("10")}, {process(10, 1, "python3")});
    KernelEvent renamed{.type = Type::comm, .ns = 1 * ms, .pid = 10, .tgid = 10, .command = "worker"};
    EXPECT_EQ(f.told({renamed}), Lines{});
    EXPECT_EQ(lines(f.follower.look({process(10, 1, "worker")}, 2 * ms)), Lines{});
}

} // namespace
