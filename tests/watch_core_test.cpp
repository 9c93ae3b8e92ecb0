// SPDX-License-Identifier: MIT
// procwatch's core with made-up looks at the process table: which processes
// it follows, and which log lines each change between two looks gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "core.h"

using namespace procwatch;

namespace {

// Signal numbers start at 1, so signal n sits at bit n - 1: SIGINT, number 2, gives 1 << 1 = 0x2.
// The one is made a SignalSet before the shift, so a high number such as SIGRTMAX is shifted in
// that type and not in int. Signal 0 must not be passed, as it would shift by -1.
constexpr SignalSet bit(int signal)
{
    return SignalSet{1} << (signal - 1);
}

// A sleeping process started at tick 100, all its signals at their defaults.
Process process(pid_t pid, pid_t ppid, const char* command)
{
    // The start tick is the same for each call, so two calls with one PID describe the same
    // process at two moments. A test that wants another process under an old number has to change
    // start itself.
    return {.pid = pid, .ppid = ppid, .state = 'S', .command = command, .start = 100};
}

// The log lines of a look.
std::vector<std::string> lines(const std::vector<Event>& events)
{
    // The result is sized first because transform writes into existing elements. The order of the
    // events is kept, so the comparisons below check the order of the lines too.
    std::vector<std::string> result(events.size());
    std::ranges::transform(events, result.begin(), log_line);
    return result;
}

using Lines = std::vector<std::string>;

// The target's own parent, 4700, is among the processes but gets no line: following goes down from
// a match, not up.
TEST(Follow, TheFirstLookSeesTheTargetAndItsDescendantsOnly)
{
    Tracker tracker({parse_target("zombie")});
    Process parent = process(4711, 4700, "zombie");
    parent.ignored = bit(SIGPIPE);
    // A zombie is still a link in the chain: 4713 is followed only through 4712.
    Process child = process(4712, 4711, "zombie");
    child.state = 'Z';
    Process grandchild = process(4713, 4712, "sleep");
    grandchild.caught = bit(SIGINT) | bit(SIGQUIT);
    const Process shell = process(4700, 1, "bash");
    const Process stranger = process(5000, 1, "cron");

    // The grandchild is handed over before its parent and grandparent, yet the lines come parent
    // first. A single pass in the order given would miss it. The first look says "seen" where
    // later ones say "new".
    EXPECT_EQ(lines(tracker.look({shell, grandchild, parent, stranger, child}, 0)),
        (Lines{"0.000 4711 zombie seen parent 4700, state S (sleeping), SIGPIPE ignored",
            "0.000 4712 zombie seen parent 4711, state Z (zombie)",
            "0.000 4713 sleep seen parent 4712, state S (sleeping), SIGINT caught, SIGQUIT caught"}));
    EXPECT_TRUE(tracker.started());
    EXPECT_EQ(tracker.followed().size(), 3U);
}

TEST(Follow, ADescendantThatComesBeforeItsParentInPidOrderIsFollowed)
{
    // PIDs wrap around: the grandchild gets a smaller PID than its parent.
    Tracker tracker({parse_target("4711")});
    EXPECT_EQ(tracker.look({process(4711, 1, "sh")}, 0).size(), 1U);
    // 300 hangs on 9000, which is itself met only in this look, so both must be found at once. The
    // line of 9000 comes first although its number is larger, so that a parent is told before its
    // child.
    EXPECT_EQ(lines(tracker.look({process(4711, 1, "sh"), process(300, 9000, "ls"), process(9000, 4711, "sh")}, 1.5)),
        (Lines{
            "1.500 9000 sh new parent 4711, state S (sleeping)", "1.500 300 ls new parent 9000, state S (sleeping)"}));
}

TEST(Follow, ANameIsWaitedForAndTheRunEndsWhenAllIsGone)
{
    Tracker tracker({parse_target("sigtoggle")});
    EXPECT_TRUE(tracker.look({process(1, 0, "init")}, 0).empty());
    EXPECT_FALSE(tracker.started());
    // Nothing is followed yet, but that must not count as all gone, or a run would end before its
    // program has started.
    EXPECT_FALSE(tracker.all_gone());
    // A name without a match is waited for and not reported missing, unlike a PID.
    EXPECT_TRUE(tracker.missing().empty());

    Process sigtoggle = process(4711, 4700, "sigtoggle");
    sigtoggle.state = 'R';
    sigtoggle.caught = bit(SIGINT) | bit(SIGQUIT);
    // The first look was empty of matches but was still a look, so the process is "new" here and
    // not "seen".
    EXPECT_EQ(lines(tracker.look({sigtoggle}, 2)),
        (Lines{"2.000 4711 sigtoggle new parent 4700, state R (running), SIGINT caught, SIGQUIT caught"}));
    EXPECT_EQ(lines(tracker.look({}, 4.82)), (Lines{"4.820 4711 sigtoggle gone"}));
    EXPECT_TRUE(tracker.all_gone());
}

TEST(Follow, APidThatIsNotThereIsMissingAndNeverTakenLater)
{
    // One PID is there and one is not, so the missing one is reported while the other is followed
    // as usual.
    Tracker tracker({parse_target("4711"), parse_target("4800")});
    EXPECT_EQ(tracker.look({process(4711, 1, "sh")}, 0).size(), 1U);
    EXPECT_EQ(tracker.missing(), std::vector<pid_t>{4800});
    // A process that later gets the number is not the one that was asked for.
    EXPECT_TRUE(tracker.look({process(4711, 1, "sh"), process(4800, 1, "sh")}, 1).empty());
}

TEST(Changes, EachTransitionGivesItsLine)
{
    // One row is two looks at one process and the lines their difference must give, in order; an
    // empty list means the change is not logged.
    struct Case {
        const char* name;
        Process before;
        Process after;
        Lines expected;
    };
    Process catching = process(4711, 4700, "sigtoggle");
    catching.caught = bit(SIGINT) | bit(SIGQUIT);
    Process int_ignored = catching;
    int_ignored.caught = bit(SIGQUIT);
    // The signal leaves one set and enters the other. Being in neither, as in int_restored below,
    // is what counts as the default.
    int_ignored.ignored = bit(SIGINT);
    Process int_restored = int_ignored;
    int_restored.ignored = 0;
    Process adopted = process(4712, 1, "orphan");
    Process replaced = catching;
    replaced.command = "date";
    // An exec resets caught signals to their default, so the new command and the empty set belong
    // together. The lines carry the new name, the exec first and then the signals by number.
    replaced.caught = 0;
    Process zombie = process(4712, 4711, "zombie");
    zombie.state = 'Z';
    Process realtime = process(4711, 1, "x");
    // SIGRTMIN and SIGRTMAX are looked up at run time in glibc, so the expected names are relative
    // to them and not fixed numbers.
    realtime.caught = bit(SIGRTMIN + 1) | bit(SIGRTMAX);

    const Case cases[] = {
        {"nothing", catching, catching, {}},
        {"blocked and pending are no change of disposition", catching,
            [&] {
                Process p = catching;
                p.blocked = bit(SIGINT);
                p.pending = bit(SIGQUIT);
                return p;
            }(),
            {}},
        {"caught to ignored", catching, int_ignored, {"1.000 4711 sigtoggle signal SIGINT caught -> ignored"}},
        {"ignored to default", int_ignored, int_restored, {"1.000 4711 sigtoggle signal SIGINT ignored -> default"}},
        {"to zombie", process(4712, 4711, "zombie"), zombie, {"1.000 4712 zombie state S (sleeping) -> Z (zombie)"}},
        {"adopted", process(4712, 4711, "orphan"), adopted, {"1.000 4712 orphan parent 4711 -> 1 (adopted)"}},
        {"exec, and its handlers are gone", catching, replaced,
            {"1.000 4711 date exec sigtoggle -> date", "1.000 4711 date signal SIGINT caught -> default",
                "1.000 4711 date signal SIGQUIT caught -> default"}},
        {"real-time signals by name", process(4711, 1, "x"), realtime,
            {"1.000 4711 x signal SIGRTMIN+1 default -> caught", "1.000 4711 x signal SIGRTMAX default -> caught"}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the one expectation below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(changes(c.before, c.after, 1)), c.expected);
    }
}

TEST(Changes, AParentThatEndsLeavesItsChildAdoptedAndFollowed)
{
    Tracker tracker({parse_target("orphan")});
    tracker.look({process(4711, 4700, "orphan"), process(4712, 4711, "orphan")}, 0);
    // The end of the parent is told before the adoption it causes. The child stays followed
    // although its new parent, 1, is not.
    EXPECT_EQ(lines(tracker.look({process(4712, 1, "orphan")}, 0.25)),
        (Lines{"0.250 4711 orphan gone", "0.250 4712 orphan parent 4711 -> 1 (adopted)"}));
    EXPECT_EQ(tracker.followed().size(), 1U);
    // An adoption is told once: the next look is compared with the last one, where the parent was
    // 1 already.
    EXPECT_EQ(lines(tracker.look({process(4712, 1, "orphan")}, 0.5)), Lines{});
}

TEST(Changes, ACollectedChildBeingTornDownIsGoneNotAdopted)
{
    Tracker tracker({parse_target("4711")});
    tracker.look({process(4711, 1, "sh"), process(4712, 4711, "true")}, 0);
    // Once its parent has collected it, the kernel shows the child in state X
    // with parent 0 for the moment it takes to tear it down.
    Process dead = process(4712, 0, "true");
    // The start tick is unchanged, so only the state tells that this is an end. Without that check
    // the parent going from 4711 to 0 would look like a change of parent.
    dead.state = 'X';
    EXPECT_EQ(lines(tracker.look({process(4711, 1, "sh"), dead}, 1)), Lines{"1.000 4712 true gone"});
    // A child met only in that moment was never there for the log.
    Process passing = process(4713, 0, "true");
    passing.state = 'X';
    EXPECT_EQ(lines(tracker.look({process(4711, 1, "sh"), passing}, 2)), Lines{});
}

TEST(Changes, APidReusedIsAnotherProcessNeverAContinuation)
{
    Tracker tracker({parse_target("4711")});
    tracker.look({process(4711, 1, "sh"), process(4712, 4711, "ls")}, 0);
    // ls ended, and a new child of the shell got its number between two looks.
    Process again = process(4712, 4711, "date");
    // The start tick tells the two apart. With 100 kept, the same PID under another command would
    // read as an exec from ls to date.
    again.start = 250;
    EXPECT_EQ(lines(tracker.look({process(4711, 1, "sh"), again}, 1)),
        (Lines{"1.000 4712 ls gone", "1.000 4712 date new parent 4711, state S (sleeping)"}));
    // The same number again, now taken by a process that is none of ours.
    Process stranger = process(4712, 1, "cron");
    // The old life ends with its line, and the newcomer gets none, because its parent is 1 and its
    // name is no target.
    stranger.start = 300;
    EXPECT_EQ(lines(tracker.look({process(4711, 1, "sh"), stranger}, 2)), (Lines{"2.000 4712 date gone"}));
}

TEST(Text, NamesStatesAndTargets)
{
    EXPECT_EQ(signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(signal_name(SIGCHLD), "SIGCHLD");
    EXPECT_EQ(signal_name(SIGRTMIN), "SIGRTMIN");
    EXPECT_EQ(signal_name(32), "SIG32"); // glibc's own, below SIGRTMIN
    EXPECT_EQ(state_text('t'), "t (tracing stop)");
    EXPECT_EQ(state_text('D'), "D (disk sleep)");
    EXPECT_EQ(parse_target("4711"), Target{pid_t{4711}});
    // Whatever is not a positive number that fits a PID becomes a name: trailing letters, a sign,
    // zero, an empty text, or a number too large for pid_t.
    for (const char* name : {"zombie", "4711x", "-1", "0", "", "99999999999"})
        EXPECT_EQ(parse_target(name), Target{std::string(name)}) << name;
}

TEST(Trace, TheStatusWordAsTheParentGetsIt)
{
    // Status words as wait(2) hands them over: the code in bits 8 to 15,
    // or the signal in the low bits.
    EXPECT_EQ(wait_details(4712, 0x0000), "collected 4712, status 0x0000, exit code 0");
    // The exit code is the second byte: 0x0200 >> 8 = 2.
    EXPECT_EQ(wait_details(4712, 0x0200), "collected 4712, status 0x0200, exit code 2");
    EXPECT_EQ(wait_details(4712, 0x7f00), "collected 4712, status 0x7f00, exit code 127");
    EXPECT_EQ(wait_details(4712, SIGKILL), "collected 4712, status 0x0009, killed by SIGKILL");
    // Bit 7 is the core dump flag beside the signal number: 3 | 0x80 = 0x83. It must be masked off
    // before the signal is named.
    EXPECT_EQ(wait_details(4712, SIGQUIT | 0x80), "collected 4712, status 0x0083, killed by SIGQUIT, core dumped");
    EXPECT_EQ(exit_details(SIGABRT | 0x80), "killed by SIGABRT, core dumped");
    // The short form leaves out the PID and the status word, and says "code" where wait_details
    // says "exit code".
    EXPECT_EQ(exit_details(0x0200), "code 2");
    EXPECT_EQ(exit_details(SIGTERM), "killed by SIGTERM");
    EXPECT_EQ(received_details(SIGINT, Disposition::caught), "SIGINT, caught");
    EXPECT_EQ(received_details(SIGINT, Disposition::ignored), "SIGINT, ignored");
    EXPECT_EQ(received_details(SIGTERM, Disposition::standard), "SIGTERM, default action");
}

TEST(Trace, ForkCopiesAndExecDropsTheHandlers)
{
    Process shell = process(4711, 4700, "sh");
    shell.caught = bit(SIGINT) | bit(SIGCHLD);
    shell.ignored = bit(SIGQUIT);
    shell.pending = bit(SIGCHLD);
    // The copy takes the shell's PID as its parent and keeps both signal dispositions. Pending
    // signals are not inherited, so that set must come out empty.
    const Process child = forked(shell, 4712);
    EXPECT_EQ(child.pid, 4712);
    EXPECT_EQ(child.ppid, 4711);
    EXPECT_EQ(child.command, "sh");
    EXPECT_EQ(child.caught, shell.caught);
    EXPECT_EQ(child.ignored, shell.ignored);
    EXPECT_EQ(child.pending, 0U);

    const Process ls = executed(child, "ls");
    // SIGQUIT gets no line because an ignored signal stays ignored across an exec; only the two
    // caught ones fall back to the default.
    EXPECT_EQ(lines(changes(child, ls, 1)),
        (Lines{"1.000 4712 ls exec sh -> ls", "1.000 4712 ls signal SIGINT caught -> default",
            "1.000 4712 ls signal SIGCHLD caught -> default"}));
    EXPECT_EQ(ls.ignored, bit(SIGQUIT));
}

} // namespace
