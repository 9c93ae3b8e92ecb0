// SPDX-License-Identifier: MIT
// The process table as made-up events tell it: the events that a trace,
// the follow mode and a log read back give, each turned back into the
// processes they were written from.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "core.h"
#include "story.h"

using namespace procwatch;

namespace {

// Signal n stands at bit n - 1: SIGINT, 2, gives 1 << 1 = 2, and SIGQUIT, 3, gives 1 << 2 = 4. The
// signal must be at least 1, since 0 would shift by a negative count.
constexpr SignalSet bit(int signal)
{
    return SignalSet{1} << (signal - 1);
}

// What the events can tell of a process: no start time, no masks.
Process told(pid_t pid, pid_t ppid, char state, const char* command, SignalSet caught = 0, SignalSet ignored = 0)
{
    // Members not named here keep their defaults. A signal in neither set counts as having its
    // default action.
    return {.pid = pid, .ppid = ppid, .state = state, .command = command, .caught = caught, .ignored = ignored};
}

// GoogleTest builds the test's name from this, so each name in a table must be unique there and
// hold only letters, digits and underscores.
template <class Case>
std::string case_name_of(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Order matters: each event is applied to what the earlier ones left, so a process has to be
// created or seen before its changes are told.
Story story_of(const std::vector<Event>& events)
{
    Story story;
    for (const Event& event : events)
        story.tell(event);
    return story;
}

struct Described {
    const char* name;
    Process process; // cppcheck-suppress unusedStructMember ; read through GetParam()
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const Described& d, std::ostream* out)
{
    *out << d.name;
}

class StoryDescription : public testing::TestWithParam<Described> {};

// Every process that description writes reads back as it was.
TEST_P(StoryDescription, ReadsBackWhatDescriptionWrote)
{
    const Process& process = GetParam().process;
    // The text is read back by two routes, by described directly and through a created event told
    // to a story, and both must give the same process.
    const std::string details = description(process);
    EXPECT_EQ(described(process.pid, process.command, details), process) << details;
    const Story story = story_of({{1.5, process.pid, process.command, Kind::created, details}});
    // Stops here if the pid is missing, because at would throw in the next line.
    ASSERT_TRUE(story.processes().contains(process.pid));
    EXPECT_EQ(story.processes().at(process.pid), process);
}

// The rows reach for the edges: no signals at all, real-time signals, every signal that can be
// caught (SIGKILL and SIGSTOP cannot), and a parent of 0, which must be read as a number like any
// other. No row has a signal both caught and ignored.
const Described descriptions[] = {
    {"defaults", told(4711, 4700, 'S', "cmdmenu")},
    {"zombie", told(4712, 4711, 'Z', "zombie")},
    {"caught_and_ignored", told(4713, 1, 'R', "sigtoggle", bit(SIGINT) | bit(SIGQUIT), bit(SIGPIPE) | bit(SIGCHLD))},
    {"real_time", told(4714, 4700, 'T', "rt", bit(SIGRTMIN + 1) | bit(SIGRTMAX), bit(SIGRTMIN))},
    {"every_signal", told(4715, 4700, 't', "all", ~SignalSet{0} & ~bit(SIGKILL) & ~bit(SIGSTOP), 0)},
    {"parent_zero", told(2, 0, 'I', "kthreadd", 0, ~SignalSet{0})},
};

INSTANTIATE_TEST_SUITE_P(Processes, StoryDescription, testing::ValuesIn(descriptions), case_name_of<Described>);

// Both sides carry the same pid, since the result is looked up under after's pid in a story that
// was told of before.
struct Change {
    const char* name;
    Process before;
    Process after;
};

void PrintTo(const Change& c, std::ostream* out)
{
    *out << c.name;
}

class StoryChanges : public testing::TestWithParam<Change> {};

// The follow mode tells what changed between two looks: told to a story
// that knows the process before, they give the process after.
TEST_P(StoryChanges, TheEventsOfALookGiveTheProcessItFound)
{
    const Change& change = GetParam();
    // The story starts from the full description of before, so a difference that changes fails to
    // report stays at its old value and shows in the final comparison.
    Story story = story_of({{0, change.before.pid, change.before.command, Kind::seen, description(change.before)}});
    const std::vector<Event> events = changes(change.before, change.after, 2);
    // Every row differs between before and after, so an empty list is already a failure.
    ASSERT_FALSE(events.empty());
    for (const Event& event : events)
        story.tell(event);
    EXPECT_EQ(story.processes().at(change.after.pid), change.after);
}

// In "exec" the caught SIGINT must be gone along with the old command. In "handlers" SIGINT goes
// from caught to ignored, SIGQUIT the other way, and a real-time signal from default to ignored.
// "all_at_once" changes parent, state, command and signals in one look, while SIGPIPE stays
// ignored.
const Change look_changes[] = {
    {"exec", told(4712, 4711, 'R', "cmdmenu", bit(SIGINT)), told(4712, 4711, 'R', "ls")},
    {"zombie", told(4712, 4711, 'R', "ls"), told(4712, 4711, 'Z', "ls")},
    {"adopted", told(4712, 4711, 'S', "orphan"), told(4712, 1, 'S', "orphan")},
    {"handlers", told(4711, 4700, 'S', "sigtoggle", bit(SIGINT), bit(SIGQUIT)),
        told(4711, 4700, 'S', "sigtoggle", bit(SIGQUIT), bit(SIGINT) | bit(SIGRTMIN + 2))},
    {"all_at_once", told(4712, 4711, 'S', "sh", bit(SIGCHLD), bit(SIGPIPE)),
        told(4712, 1, 'T', "sleep", 0, bit(SIGPIPE) | bit(SIGHUP))},
};

INSTANTIATE_TEST_SUITE_P(Looks, StoryChanges, testing::ValuesIn(look_changes), case_name_of<Change>);

// cmdmenu under --run, answered "1 4": the events of a trace, without a look.
const std::vector<Event> cmdmenu_traced = {
    {0.001, 4711, "cmdmenu", Kind::created, "parent 4700, state R (running)"},
    {0.010, 4711, "cmdmenu", Kind::fork, "child 4712"},
    {0.010, 4712, "cmdmenu", Kind::created, "parent 4711, state R (running)"},
    {0.011, 4712, "ls", Kind::exec, "cmdmenu -> ls"},
    {0.020, 4712, "ls", Kind::exit, "code 0"},
    {0.021, 4711, "cmdmenu", Kind::received, "SIGCHLD, default action"},
    {0.022, 4711, "cmdmenu", Kind::wait, "collected 4712, status 0x0000, exit code 0"},
    {0.022, 4712, "ls", Kind::gone, ""},
    {0.030, 4711, "cmdmenu", Kind::exit, "code 0"},
    {0.031, 4711, "cmdmenu", Kind::gone, ""},
};

TEST(Story, ATraceTellsEachProcessFromItsBirthToItsCollection)
{
    // After each event: the processes told of, and whether the story ended.
    struct Step {
        std::map<pid_t, Process> processes;
        // The time of the gone event under each pid, here 0.022 for 4712.
        std::map<pid_t, double> gone;
        bool ended;
    };
    const Process menu = told(4711, 4700, 'R', "cmdmenu");
    // Row i is the story after event i. The fork adds no process; the child appears with its own
    // created event. Exec changes only the command, exit turns the state to Z, and received and
    // wait change nothing. Gone records a time but leaves the process in the table.
    const Step steps[] = {
        {{{4711, menu}}, {}, false},
        {{{4711, menu}}, {}, false},
        {{{4711, menu}, {4712, told(4712, 4711, 'R', "cmdmenu")}}, {}, false},
        {{{4711, menu}, {4712, told(4712, 4711, 'R', "ls")}}, {}, false},
        {{{4711, menu}, {4712, told(4712, 4711, 'Z', "ls")}}, {}, false},
        {{{4711, menu}, {4712, told(4712, 4711, 'Z', "ls")}}, {}, false},
        {{{4711, menu}, {4712, told(4712, 4711, 'Z', "ls")}}, {}, false},
        {{{4711, menu}, {4712, told(4712, 4711, 'Z', "ls")}}, {{4712, 0.022}}, false},
        {{{4711, told(4711, 4700, 'Z', "cmdmenu")}, {4712, told(4712, 4711, 'Z', "ls")}}, {{4712, 0.022}}, false},
        {{{4711, told(4711, 4700, 'Z', "cmdmenu")}, {4712, told(4712, 4711, 'Z', "ls")}},
            {{4711, 0.031}, {4712, 0.022}}, true},
    };
    // The loop indexes steps by event number, so a shorter table would be read past its end.
    ASSERT_EQ(std::size(steps), cmdmenu_traced.size());
    Story story;
    EXPECT_FALSE(story.started());
    // A story without any process has not ended, although nothing in it is still alive.
    EXPECT_FALSE(story.ended());
    for (std::size_t i = 0; i < cmdmenu_traced.size(); ++i) {
        SCOPED_TRACE(log_line(cmdmenu_traced[i]));
        story.tell(cmdmenu_traced[i]);
        EXPECT_EQ(story.processes(), steps[i].processes);
        EXPECT_EQ(story.gone(), steps[i].gone);
        EXPECT_EQ(story.ended(), steps[i].ended);
        EXPECT_TRUE(story.started());
    }
    // Forgotten, a gone process leaves; a live one cannot be.
    story.forget(4712);
    // The one left is 4711, which is gone too but has not been forgotten.
    EXPECT_EQ(story.processes().size(), 1U);
    EXPECT_FALSE(story.gone().contains(4712));
}

TEST(Story, APidToldOfAnewIsAnotherProcessAndTheStoryGoesOn)
{
    Story story = story_of(cmdmenu_traced);
    ASSERT_TRUE(story.ended());
    // The whole entry is replaced: the zombie ls under 4711 becomes tower under 4700, and its gone
    // time is dropped. That one live process reopens the story, though 4711 is still gone.
    story.tell({5.0, 4712, "tower", Kind::created, "parent 4700, state S (sleeping), SIGINT ignored"});
    EXPECT_FALSE(story.ended());
    EXPECT_FALSE(story.gone().contains(4712));
    EXPECT_EQ(story.processes().at(4712), told(4712, 4700, 'S', "tower", 0, bit(SIGINT)));
    // forget leaves a live process alone.
    story.forget(4712);
    EXPECT_TRUE(story.processes().contains(4712));
}

TEST(Story, AProcessNoLongerWatchedEndsTheStoryButStaysAsItWas)
{
    Story story = story_of({
        {0, 4711, "bash", Kind::created, "parent 4700, state R (running), SIGINT caught"},
        {0.5, 4712, "sleep", Kind::created, "parent 4711, state R (running)"},
        {1.0, 4711, "bash", Kind::unwatched, "after SIGTERM to procwatch"},
    });
    // 4712 is still watched, so the first unwatched event does not end the story.
    EXPECT_FALSE(story.ended());
    story.tell({1.0, 4712, "sleep", Kind::unwatched, "after SIGTERM to procwatch"});
    EXPECT_TRUE(story.ended());
    // Unlike an exit, being unwatched does not make the state Z, and it enters no gone time.
    EXPECT_EQ(story.processes().at(4711), told(4711, 4700, 'R', "bash", bit(SIGINT)));
    EXPECT_TRUE(story.gone().empty());
}

// A log may hold any details: what does not read as procwatch writes it
// changes nothing, and neither does an event of a process not told of or
// one that is gone.
TEST(Story, WhatDoesNotReadAsProcwatchWritesItChangesNothing)
{
    const Process known = told(4711, 4700, 'S', "sigtoggle", bit(SIGINT));
    // The first seven are malformed: a missing arrow or state letter, a parent that is no valid
    // pid, an unknown signal or disposition. The next three are well formed but carry no change to
    // the process itself, and the last two name a pid never told of.
    const std::vector<Event> odd = {
        {1, 4711, "sigtoggle", Kind::state, "S (sleeping) to R (running)"},
        {1, 4711, "sigtoggle", Kind::state, "S (sleeping) -> running"},
        {1, 4711, "sigtoggle", Kind::parent, "4700 -> init (adopted)"},
        {1, 4711, "sigtoggle", Kind::parent, "4700 -> -1 (adopted)"},
        {1, 4711, "sigtoggle", Kind::signal, "SIGNOPE default -> caught"},
        {1, 4711, "sigtoggle", Kind::signal, "SIGINT caught -> blocked"},
        {1, 4711, "sigtoggle", Kind::signal, "SIGINT caught"},
        {1, 4711, "sigtoggle", Kind::received, "SIGINT, caught"},
        {1, 4711, "sigtoggle", Kind::fork, "child 4712"},
        {1, 4711, "sigtoggle", Kind::wait, "collected 4712, status 0x0000, exit code 0"},
        {1, 4999, "other", Kind::exec, "a -> other"},
        {1, 4999, "other", Kind::exit, "code 0"},
    };
    Story story = story_of({{0, 4711, "sigtoggle", Kind::seen, description(known)}});
    for (const Event& event : odd) {
        SCOPED_TRACE(log_line(event));
        story.tell(event);
        // Comparing the whole map also catches an entry wrongly made for 4712 or 4999. The
        // parentheses keep the macro from splitting its arguments at the comma in the map's type.
        EXPECT_EQ(story.processes(), (std::map<pid_t, Process>{{4711, known}}));
    }
    // Half a description: what reads is taken, the rest left at its default.
    EXPECT_EQ(described(4712, "x", "parent 4711, state ?, SIGFOO caught, SIGQUIT ignored, nonsense"),
        told(4712, 4711, '?', "x", 0, bit(SIGQUIT)));

    story.tell({2, 4711, "sigtoggle", Kind::gone, ""});
    story.tell({3, 4711, "sh", Kind::exec, "sigtoggle -> sh"});
    story.tell({3, 4711, "sigtoggle", Kind::signal, "SIGINT caught -> default"});
    // Both late events are well formed and would change a live process. The state is still S, as
    // no exit was told before gone.
    EXPECT_EQ(story.processes().at(4711), known);
    EXPECT_EQ(story.gone(), (std::map<pid_t, double>{{4711, 2}}));
}

TEST(Story, SignalNumbersAreReadBackFromTheirNames)
{
    // The round trip also shows that no two numbers share a name, since one of them would read
    // back wrongly.
    for (int signal = 1; signal <= last_signal; ++signal)
        EXPECT_EQ(signal_number(signal_name(signal)), signal) << signal_name(signal);
    // A name must match whole: a missing prefix, a trailing space or an offset out of range gives
    // nothing, not the nearest signal.
    for (const char* name : {"", "SIG", "INT", "SIGINT ", "SIGRTMIN+99", "SIG0", "SIG65"})
        EXPECT_EQ(signal_number(name), std::nullopt) << name;
}

} // namespace
