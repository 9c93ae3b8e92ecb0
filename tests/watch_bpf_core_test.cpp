// SPDX-License-Identifier: MIT
// The kernel programs' records as the follow mode tells them, made up here:
// each record through event_of and the follower, against a fake kernel that
// answers the follower's few questions.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "follow.h"
#include "records.h"

using namespace procwatch;

namespace {

using Lines = std::vector<std::string>;

constexpr std::uint64_t ms = 1'000'000;

procwatch_record record(std::uint32_t type, pid_t pid, std::uint64_t at)
{
    procwatch_record made{};
    made.type = type;
    made.pid = pid;
    made.thread = pid;
    made.ns = at;
    return made;
}

procwatch_record fork_of(pid_t parent, pid_t child, std::uint64_t at)
{
    procwatch_record made = record(PROCWATCH_FORK, child, at);
    made.other = parent;
    return made;
}

procwatch_record exec_of(pid_t pid, const char* name, std::uint64_t at)
{
    procwatch_record made = record(PROCWATCH_EXEC, pid, at);
    std::strncpy(made.comm, name, sizeof made.comm - 1);
    return made;
}

procwatch_record exit_of(pid_t pid, int status, std::uint64_t at, std::uint32_t flags = 0)
{
    procwatch_record made = record(PROCWATCH_EXIT, pid, at);
    made.status = status;
    made.flags = flags;
    return made;
}

procwatch_record received(pid_t pid, int signal, std::uint32_t handler, std::uint64_t at, std::uint32_t flags = 0)
{
    procwatch_record made = record(PROCWATCH_RECEIVED, pid, at);
    made.signal = signal;
    made.handler = handler;
    made.flags = flags;
    return made;
}

// As the watcher hears with the programs: every exit a record, which the
// fake kernel takes as the end of that process, and a process collected
// once its pidfd says so; /proc is read by no one here. waits_heard: the
// kernel took the program that hears each wait.
struct Heard {
    explicit Heard(std::vector<Target> targets, std::vector<Process> table, bool waits_heard = false)
        : tracker(std::move(targets)), follower(tracker, probe(waits_heard), 0)
    {
        follower.look(std::move(table), 0);
    }
    Probe probe(bool waits_heard)
    {
        Probe made{
            [this](pid_t pid) { return ended.contains(pid); },
            [this](pid_t pid) { return !collected.contains(pid); },
            [](pid_t) -> std::optional<Process> { return std::nullopt; },
            [](pid_t) -> std::optional<int> { return std::nullopt; },
            true,
        };
        made.collections_are_waits = !waits_heard;
        made.waits_are_events = waits_heard;
        return made;
    }
    Lines told(const std::vector<procwatch_record>& records)
    {
        for (const procwatch_record& one : records)
            if (one.type == PROCWATCH_EXIT)
                ended.insert(one.pid);
        std::vector<KernelEvent> batch(records.size());
        std::ranges::transform(
            records, batch.begin(), [](const procwatch_record& one) { return event_of(one, 10 * ms); });
        return lines(follower.events(std::move(batch)));
    }
    Lines collect(pid_t pid, std::uint64_t at)
    {
        collected.insert(pid);
        return lines(follower.collected(pid, at));
    }
    // As the watcher reads the ring buffer: each read takes the next batch.
    static Reader reads(std::vector<std::vector<procwatch_record>> batches)
    {
        return [batches = std::move(batches), next = std::size_t{0}]() mutable {
            std::vector<KernelEvent> batch;
            if (next < batches.size()) {
                batch.resize(batches[next].size());
                std::ranges::transform(
                    batches[next++], batch.begin(), [](const procwatch_record& one) { return event_of(one, 10 * ms); });
            }
            return batch;
        };
    }
    static Lines lines(const std::vector<Event>& events)
    {
        Lines result(events.size());
        std::ranges::transform(events, result.begin(), log_line);
        return result;
    }
    std::set<pid_t> ended;
    std::set<pid_t> collected;
    Tracker tracker;
    Follower follower;
};

Process shell()
{
    return {.pid = 50, .ppid = 1, .state = 'S', .command = "sh", .start = 100};
}

TEST(BpfRecords, AChildIsBornRunsAProgramEndsAndIsCollectedByItsParentsWait)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    EXPECT_EQ(heard.told({fork_of(50, 51, 1 * ms), exec_of(51, "date", 2 * ms), exit_of(51, 0x0300, 3 * ms)}),
        (Lines{"0.001 51 sh new parent 50, state R (running)", "0.002 51 date exec sh -> date",
            "0.003 51 date exit code 3", "0.003 51 date state R (running) -> Z (zombie)"}));
    EXPECT_EQ(heard.collect(51, 4 * ms),
        (Lines{"0.004 50 sh wait collected 51, status 0x0300, exit code 3", "0.004 51 date gone"}));
}

// The status word as wait(2) gives it, told as --run tells it.
struct Ending {
    const char* name;
    int status;
    const char* exit;
    const char* wait;
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

class BpfEndings : public testing::TestWithParam<Ending> {};

TEST_P(BpfEndings, TellTheStatusWordAsTheParentCollectsIt)
{
    const Ending& ending = GetParam();
    Heard heard({Target{pid_t{50}}}, {shell()});
    const Lines told = heard.told({fork_of(50, 51, 1 * ms), exit_of(51, ending.status, 2 * ms)});
    ASSERT_EQ(told.size(), 3U);
    EXPECT_EQ(told[1], std::string("0.002 51 sh exit ") + ending.exit);
    EXPECT_EQ(heard.collect(51, 3 * ms).front(), std::string("0.003 50 sh wait collected 51, ") + ending.wait);
}

const Ending endings[] = {
    {"code_0", 0, "code 0", "status 0x0000, exit code 0"},
    {"code_255", 0xff00, "code 255", "status 0xff00, exit code 255"},
    {"sigterm", SIGTERM, "killed by SIGTERM", "status 0x000f, killed by SIGTERM"},
    {"core", 0x80 | SIGABRT, "killed by SIGABRT, core dumped", "status 0x0086, killed by SIGABRT, core dumped"},
};

INSTANTIATE_TEST_SUITE_P(Words, BpfEndings, testing::ValuesIn(endings),
    [](const testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });

TEST(BpfRecords, EachReceivedSignalSaysWhatItsDispositionDid)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    EXPECT_EQ(heard.told({received(50, SIGINT, PROCWATCH_CAUGHT, 1 * ms),
                  received(50, SIGQUIT, PROCWATCH_IGNORED, 2 * ms), received(50, SIGTERM, PROCWATCH_DEFAULT, 3 * ms)}),
        (Lines{"0.001 50 sh received SIGINT, caught", "0.002 50 sh received SIGQUIT, ignored",
            "0.003 50 sh received SIGTERM, default action"}));
}

TEST(BpfRecords, AHandlerThatResetsAtDeliveryPutsTheDefaultBack)
{
    Process caught = shell();
    caught.caught = SignalSet{1} << (SIGINT - 1);
    Heard heard({Target{pid_t{50}}}, {caught});
    EXPECT_EQ(heard.told({received(50, SIGINT, PROCWATCH_CAUGHT, 1 * ms, PROCWATCH_RESET),
                  received(50, SIGINT, PROCWATCH_DEFAULT, 2 * ms)}),
        (Lines{"0.001 50 sh received SIGINT, caught", "0.001 50 sh signal SIGINT caught -> default",
            "0.002 50 sh received SIGINT, default action"}));
}

// A program a name asks for, started by a process not followed, that ends
// before anyone could read /proc: the record says all a look would.
TEST(BpfRecords, ANameMatchedAtItsExecIsToldFromTheRecordAlone)
{
    Heard heard({parse_target("tower")}, {shell()});
    procwatch_record exec = exec_of(60, "tower", 1 * ms);
    exec.flags = PROCWATCH_BY_NAME;
    exec.other = 50;
    exec.start = 1'000 * ms;
    exec.ignored = SignalSet{1} << (SIGQUIT - 1);
    EXPECT_EQ(heard.told({exec, exit_of(60, 0, 2 * ms)}),
        (Lines{"0.001 60 tower new parent 50, state R (running), SIGQUIT ignored", "0.002 60 tower exit code 0",
            "0.002 60 tower state R (running) -> Z (zombie)"}));
    EXPECT_EQ(heard.tracker.find(60)->start, 100U); // clock ticks of 10 ms
}

// No tracepoint tells a sigaction: a record carries the dispositions as
// they are, and a change since the last is told before what the record tells.
TEST(BpfRecords, ADispositionChangedBeforeAForkIsToldBeforeTheChild)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    procwatch_record fork = fork_of(50, 51, 1 * ms);
    fork.flags = PROCWATCH_DISPOSITIONS;
    fork.caught = SignalSet{1} << (SIGINT - 1);
    fork.ignored = SignalSet{1} << (SIGQUIT - 1);
    procwatch_record end = exit_of(51, 0, 2 * ms, PROCWATCH_DISPOSITIONS);
    end.ignored = fork.ignored;
    EXPECT_EQ(heard.told({fork, end}),
        (Lines{"0.001 50 sh signal SIGINT default -> caught", "0.001 50 sh signal SIGQUIT default -> ignored",
            "0.001 51 sh new parent 50, state R (running), SIGINT caught, SIGQUIT ignored",
            "0.002 51 sh signal SIGINT caught -> default", "0.002 51 sh exit code 0",
            "0.002 51 sh state R (running) -> Z (zombie)"}));
}

// Where the kernel takes the programs at sigaction and at a zombie's
// release, a change is told as it is made, and a wait as it collects.
TEST(BpfRecords, ASigactionHeardIsToldAsItIsMade)
{
    Heard heard({Target{pid_t{50}}}, {shell()}, true);
    procwatch_record change = record(PROCWATCH_CHANGED, 50, 1 * ms);
    change.flags = PROCWATCH_DISPOSITIONS;
    change.caught = SignalSet{1} << (SIGINT - 1);
    procwatch_record same = change;
    same.ns = 2 * ms;
    EXPECT_EQ(heard.told({change, same}), Lines{"0.001 50 sh signal SIGINT default -> caught"});
}

TEST(BpfRecords, AWaitHeardIsToldWithTheStatusWordItCollected)
{
    Heard heard({Target{pid_t{50}}}, {shell()}, true);
    procwatch_record wait = record(PROCWATCH_WAITED, 50, 3 * ms);
    wait.other = 51;
    wait.status = 0x0300;
    EXPECT_EQ(heard.told({fork_of(50, 51, 1 * ms), exit_of(51, 0x0300, 2 * ms), wait}),
        (Lines{"0.001 51 sh new parent 50, state R (running)", "0.002 51 sh exit code 3",
            "0.002 51 sh state R (running) -> Z (zombie)", "0.003 50 sh wait collected 51, status 0x0300, exit code 3",
            "0.003 51 sh gone"}));
    EXPECT_EQ(heard.collect(51, 4 * ms), Lines{});

    // Heard so, a collection without a wait is no wait: an adopter's.
    heard.told({fork_of(50, 52, 5 * ms), exit_of(52, 0, 6 * ms)});
    EXPECT_EQ(heard.collect(52, 7 * ms), Lines{"0.007 52 sh gone"});
}

// The wait's record went out before its collection could be seen, but may
// be read after it: the gone waits for the records read then.
TEST(BpfRecords, ACollectionSeenBeforeItsWaitWasReadIsToldByThatWait)
{
    Heard heard({Target{pid_t{50}}}, {shell()}, true);
    procwatch_record wait = record(PROCWATCH_WAITED, 50, 3 * ms);
    wait.other = 51;
    wait.status = 0x0300;
    heard.collected.insert(51);
    EXPECT_EQ(Heard::lines(
                  heard.follower.heard(heard.reads({{fork_of(50, 51, 1 * ms), exit_of(51, 0x0300, 2 * ms)}, {wait}}))),
        (Lines{"0.001 51 sh new parent 50, state R (running)", "0.002 51 sh exit code 3",
            "0.003 50 sh wait collected 51, status 0x0300, exit code 3", "0.003 51 sh gone"}));

    // Seen by its pidfd; and one that no wait claims, an adopter's.
    heard.told({fork_of(50, 52, 4 * ms), exit_of(52, 0, 5 * ms), fork_of(50, 53, 6 * ms), exit_of(53, 0, 7 * ms)});
    wait.ns = 8 * ms;
    wait.other = 52;
    wait.status = 0;
    heard.collected.insert(52);
    EXPECT_EQ(Heard::lines(heard.follower.collected(52, 9 * ms, heard.reads({{wait}}))),
        (Lines{"0.008 50 sh wait collected 52, status 0x0000, exit code 0", "0.008 52 sh gone"}));
    heard.collected.insert(53);
    EXPECT_EQ(Heard::lines(heard.follower.collected(53, 10 * ms, heard.reads({}))), Lines{"0.010 53 sh gone"});
}

// Read late on a busy machine: the child's end comes when it is collected
// already, by its parent, which runs on; or by an adopter, its parent
// having ended, which only the parent's end, read later, can tell.
TEST(BpfRecords, AnEndReadAfterTheCollectionIsTheParentsWaitWhileTheParentRuns)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    heard.told({fork_of(50, 51, 1 * ms)});
    heard.collected.insert(51);
    EXPECT_EQ(heard.told({exit_of(51, 0x0200, 2 * ms)}),
        (Lines{"0.002 51 sh exit code 2", "0.002 50 sh wait collected 51, status 0x0200, exit code 2",
            "0.002 51 sh gone"}));
}

// A look may find the zombie gone before its pidfd's news is read.
TEST(BpfRecords, AZombieALookNoLongerFindsWasCollectedByItsRunningParentsWait)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    heard.told({fork_of(50, 51, 1 * ms), exit_of(51, 0x0100, 2 * ms)});
    heard.collected.insert(51);
    EXPECT_EQ(Heard::lines(heard.follower.look({shell()}, 3 * ms)),
        (Lines{"0.003 50 sh wait collected 51, status 0x0100, exit code 1", "0.003 51 sh gone"}));
}

TEST(BpfRecords, ACollectionAfterTheParentEndedWaitsForTheParentsEndToTellWhose)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    heard.told({fork_of(50, 51, 1 * ms), exit_of(51, 0, 2 * ms)});
    heard.ended.insert(50);
    EXPECT_EQ(heard.collect(51, 4 * ms), Lines{});
    procwatch_record parent_end = exit_of(50, 0, 3 * ms);
    parent_end.zombies[0] = 51;
    parent_end.zombie_count = 1;
    EXPECT_EQ(heard.told({parent_end}),
        (Lines{"0.003 51 sh gone", "0.003 50 sh exit code 0", "0.003 50 sh state S (sleeping) -> Z (zombie)"}));
}

// A handler set and then reset by an exec before any other record: the
// kernel tells the dispositions just before the exec resets them.
TEST(BpfRecords, AHandlerThatAnExecResetsIsToldBeforeTheExec)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    procwatch_record executing = record(PROCWATCH_EXECUTING, 50, 1 * ms);
    executing.flags = PROCWATCH_DISPOSITIONS;
    executing.caught = SignalSet{1} << (SIGUSR1 - 1);
    EXPECT_EQ(heard.told({executing, exec_of(50, "date", 2 * ms)}),
        (Lines{"0.001 50 sh signal SIGUSR1 default -> caught", "0.002 50 date exec sh -> date",
            "0.002 50 date signal SIGUSR1 caught -> default"}));
}

TEST(BpfRecords, AChildOfAParentIgnoringSigchldIsGoneAtItsExitWithoutAWait)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    EXPECT_EQ(heard.told({fork_of(50, 51, 1 * ms), exit_of(51, 0, 2 * ms, PROCWATCH_REAPED)}),
        (Lines{"0.001 51 sh new parent 50, state R (running)", "0.002 51 sh exit code 0", "0.002 51 sh gone"}));
}

// Its parent ended first: the zombie went to an adopter, whose wait it is.
TEST(BpfRecords, AZombieCollectedAfterItsParentEndedIsOnlyGone)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    procwatch_record parent_end = exit_of(50, 0, 3 * ms);
    parent_end.zombies[0] = 51;
    parent_end.zombie_count = 1;
    heard.told({fork_of(50, 51, 1 * ms), exit_of(51, 0, 2 * ms), parent_end});
    EXPECT_EQ(heard.collect(51, 4 * ms), Lines{"0.004 51 sh gone"});
}

// A parent that collects its child and ends before procwatch has read the
// child's pidfd: the child is no zombie at the parent's end, so the
// parent's wait collected it, told before the parent's end.
TEST(BpfRecords, AChildCollectedJustBeforeItsParentEndedWasItsParentsWait)
{
    Heard heard({Target{pid_t{50}}}, {shell()});
    procwatch_record many = exit_of(50, 0, 3 * ms, PROCWATCH_MANY_ZOMBIES);
    const Lines told = heard.told({fork_of(50, 51, 1 * ms), exit_of(51, 0x0100, 2 * ms), exit_of(50, 0, 3 * ms)});
    EXPECT_EQ(Lines(told.end() - 4, told.end()),
        (Lines{"0.003 50 sh wait collected 51, status 0x0100, exit code 1", "0.003 51 sh gone",
            "0.003 50 sh exit code 0", "0.003 50 sh state S (sleeping) -> Z (zombie)"}));

    // Where the kernel could not list every zombie, no wait is told.
    Heard unknown({Target{pid_t{50}}}, {shell()});
    const Lines untold = unknown.told({fork_of(50, 51, 1 * ms), exit_of(51, 0x0100, 2 * ms), many});
    EXPECT_EQ(
        std::ranges::count_if(untold, [](const std::string& line) { return line.find(" wait ") != std::string::npos; }),
        0);
}

} // namespace
