// SPDX-License-Identifier: MIT
// The trace's core fed made-up stops, in the orders the kernel may choose,
// with no process started: a program P (100) whose first thread is 100 and
// whose other threads are 101 and 102, started by procwatch (50), and its
// children C (200) and D (300).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "attach_refusal.h"
#include "trace_core.h"

using namespace procwatch;

namespace {

using Story = std::vector<std::string>;

// Answers the core from two maps in place of /proc. The maps are public because a test edits them
// between steps, and the core sees an edit at its next question since it asks this same object.
// Nothing here follows the stops: a fork or an end fed to the core leaves both maps as they were,
// so a test that needs /proc to change must change it itself.
class FakeSource : public ProcessSource {
public:
    // Keyed by process ID, for describe and command. family() fills in only P; C has no entry
    // until a test adds one.
    std::map<pid_t, Process> processes;
    // Keyed by thread ID. The value is the process the thread belongs to, then that process's
    // parent, so 101 maps to {100, 50}.
    std::map<pid_t, Identity> threads;

    std::optional<Process> describe(pid_t pid) override
    {
        const auto it = processes.find(pid);
        return it == processes.end() ? std::nullopt : std::optional(it->second);
    }
    // Throws std::out_of_range for a process with no entry, unlike describe, so a core that asks
    // for the command of an unlisted process fails the test instead of getting an empty name.
    std::string command(pid_t pid) override { return processes.at(pid).command; }
    std::optional<Identity> identify(pid_t tid) override
    {
        const auto it = threads.find(tid);
        return it == threads.end() ? std::nullopt : std::optional(it->second);
    }
};

// Returned by value, so each test edits its own copy. C and D have identities but no description:
// their "new" lines have to come from what the core knows of their maker.
FakeSource family()
{
    FakeSource source;
    source.processes[100] = {.pid = 100, .ppid = 50, .state = 'R', .command = "prog"};
    // One identity shared by three IDs is what makes 101 and 102 threads of P, while 200 and 300
    // below name themselves as the process. That difference lets a clone of 300 be told as a fork
    // and a clone of 101 not be told at all.
    for (const pid_t tid : {100, 101, 102})
        source.threads[tid] = {100, 50};
    source.threads[200] = {200, 100};
    source.threads[300] = {300, 100};
    return source;
}

Stop stop(pid_t tid, Stop::Kind kind, int signal = 0)
{
    Stop made;
    made.tid = tid;
    made.kind = kind;
    made.signal = signal;
    return made;
}

// The message is the number the kernel attaches to a ptrace event: the new ID for a fork or clone,
// the caller's former thread ID for an exec. Such stops report SIGTRAP.
Stop with_message(pid_t tid, Stop::Kind kind, pid_t message)
{
    Stop made = stop(tid, kind, SIGTRAP);
    made.message = static_cast<unsigned long>(message);
    return made;
}

Stop forks(pid_t tid, pid_t child)
{
    return with_message(tid, Stop::Kind::fork, child);
}
Stop clones(pid_t tid, pid_t child)
{
    return with_message(tid, Stop::Kind::clone, child);
}
// The exec stop comes from the process's ID; message is the thread that called it.
Stop execs(pid_t pid, pid_t caller)
{
    return with_message(pid, Stop::Kind::exec, caller);
}
// A new thread's or process's first stop.
Stop first(pid_t tid)
{
    // SIGTRAP sets this apart from a group stop, which has the same kind but carries the stopping
    // signal. The core resumes first(101) with cont, but answers a listen stop with SIGTSTP by
    // Resume::listen.
    return stop(tid, Stop::Kind::listen, SIGTRAP);
}
// Takes the status as a wait status word, not an exit code: 2 << 8 is exit code 2, and a bare
// SIGTERM is death by that signal.
Stop ends(pid_t tid, int status)
{
    Stop made = stop(tid, Stop::Kind::ended);
    made.status = status;
    return made;
}
// Arguments not given are zero, as in {SIGUSR1} for a sigaction call that passes no address of a
// new action.
Stop enters(pid_t tid, long call, std::array<std::uint64_t, 6> args = {})
{
    Stop made = stop(tid, Stop::Kind::entry, SIGTRAP);
    made.call = call;
    made.args = args;
    return made;
}
// Builds the stop at a call's exit. The bytes of *memory are copied into the stop, standing for
// what the tracee's memory holds at the address passed on entry, so the pointed-to object need not
// outlive this call. With a null pointer the stop carries no memory. The 0x80 bit is how ptrace
// marks a system call stop when it is asked to tell them from plain SIGTRAPs.
template <typename Memory>
Stop returns(pid_t tid, long result, const Memory* memory = nullptr)
{
    Stop made = stop(tid, Stop::Kind::exit, SIGTRAP | 0x80);
    made.result = result;
    if (memory != nullptr) {
        made.memory.resize(sizeof *memory);
        std::memcpy(made.memory.data(), memory, sizeof *memory);
    }
    return made;
}
// Needed beside the template because Memory can't be deduced from a default argument. The int is
// arbitrary, as a null pointer copies nothing.
Stop returns(pid_t tid, long result)
{
    return returns<int>(tid, result);
}

// Made-up tracee addresses, never dereferenced. A test passes one as a call's argument and gives
// the contents separately, with the exit stop.
constexpr std::uint64_t status_at = 0x7000;
constexpr std::uint64_t info_at = 0x8000;

// The meaning of status depends on code: an exit code with CLD_EXITED, a signal number with
// CLD_KILLED, CLD_DUMPED or CLD_STOPPED.
siginfo_t child_info(pid_t pid, int code, int status)
{
    siginfo_t info{};
    info.si_signo = SIGCHLD;
    info.si_code = code;
    info.si_pid = pid;
    info.si_status = status;
    return info;
}

// One stop and what the core makes of it.
struct Step {
    Stop stop;
    // The defaults describe a stop that tells nothing and is continued without a signal, so a step
    // that expects just that can be written as {first(200)}.
    Story told = {};
    Resume resume = Resume::cont;
    int signal = 0;
};

// Leaves the event's time out, so expected lines need no clock. An event without details ends at
// its word, as in "200 prog gone", with no trailing space.
std::string line(const Event& event)
{
    std::string text = std::to_string(event.pid) + " " + event.command + " " + std::string(word(event.kind));
    return event.details.empty() ? text : text + " " + event.details;
}

// Feeds the steps in their order, each after the source's changes for it.
void play(
    FakeSource& source, const std::vector<Step>& steps, const std::map<size_t, std::function<void()>>& before = {})
{
    // Watches P as a program procwatch starts. Attached processes go through another constructor
    // and so can't be played here.
    TraceCore core(100, source);
    for (size_t n = 0; n < steps.size(); ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        // The key is the index of the step the change comes before, counted from 0 with the shared
        // steps included. Adding or removing a step earlier in a story therefore shifts the keys
        // that follow it.
        if (before.contains(n))
            before.at(n)();
        const Step& step = steps[n];
        const Outcome outcome = core.step(step.stop, 1.0);
        Story told;
        std::ranges::transform(outcome.events, std::back_inserter(told), line);
        // Compares whole lines in order, so an extra, missing or repeated line fails as surely as
        // a wrong one. outcome.stop_as isn't checked here; the job stop tests look at it.
        EXPECT_EQ(told, step.told);
        EXPECT_EQ(outcome.resume, step.resume);
        EXPECT_EQ(outcome.signal, step.signal);
    }
    // A story has to run until the core follows no living process, so it must include the ends of
    // P and of its children, or this fails.
    EXPECT_TRUE(core.finished());
}

// P's first exec is where the program appears, told as "new" and not as "exec"; a later exec is
// told as "exec prog -> prog". These shared steps are copied into the tables below, so they must
// be defined before them: objects in one file are initialized in the order they are written.
const Step started = {execs(100, 100), {"100 prog new parent 50, state R (running)"}};
const Step thread_101 = {clones(100, 101)};
const Step thread_101_runs = {first(101)};
const Story fork_of_c = {"100 prog fork child 200", "200 prog new parent 100, state R (running)"};
// An end leaves nothing to resume, hence Resume::none. C is told as ended but not yet as gone: it
// stays a zombie until P collects it, which is what c_collected_2 tells.
const Step c_ends_2 = {ends(200, 2 << 8), {"200 prog exit code 2"}, Resume::none};
// P is gone along with its end, since procwatch is its parent here and collects it itself. An
// attached P gets only the exit line.
const Step p_ends_0 = {ends(100, 0), {"100 prog exit code 0", "100 prog gone"}, Resume::none};
const Story c_collected_2 = {"100 prog wait collected 200, status 0x0200, exit code 2", "200 prog gone"};

struct Order {
    const char* name;
    std::vector<Step> steps;
};

// Makes googletest print a failing case by its name; without it the parameter would be shown as
// raw bytes. It must stay in the namespace of Order to be found.
void PrintTo(const Order& order, std::ostream* out)
{
    *out << order.name;
}

// Named objects because returns needs an address to copy from. In hex they are 0x0200, 0x0300 and
// 0x0000, the form the "wait collected" lines print.
const int status_2 = 2 << 8;
const int status_3 = 3 << 8;
const int status_0 = 0;

// Stories that need no change of the source midway. A child is told at whichever comes first, its
// maker's fork stop or its own first stop, and the later of the two must tell nothing: the first
// two rows feed the same pair in both orders and expect fork_of_c once. A thread's own fork,
// signal or wait is told under 100, and its end is silent while P lives.
const Order orders[] = {
    {"a_threads_fork_is_told_at_its_stop_before_what_the_thread_does_next",
        {started, thread_101, thread_101_runs, {forks(101, 200), fork_of_c},
            {stop(101, Stop::Kind::signal, SIGUSR1), {"100 prog received SIGUSR1, default action"}, Resume::cont,
                SIGUSR1},
            {first(200)}, c_ends_2, {enters(101, SYS_wait4, {200, status_at}), {}, Resume::syscall},
            {returns(101, 200, &status_2), c_collected_2}, {ends(101, 0), {}, Resume::none}, p_ends_0}},
    {"the_childs_first_stop_comes_before_the_threads_fork_stop",
        {started, thread_101, thread_101_runs, {first(200), fork_of_c}, {forks(101, 200)}, c_ends_2,
            {enters(101, SYS_wait4, {200, status_at}), {}, Resume::syscall},
            {returns(101, 200, &status_2), c_collected_2}, {ends(101, 0), {}, Resume::none}, p_ends_0}},
    // A child may run, end and be collected by another thread before the
    // forking thread's own stop comes: told once, all the same.
    {"the_child_ends_and_is_collected_before_the_threads_fork_stop",
        {started, thread_101, thread_101_runs, {clones(100, 102)}, {first(102)}, {first(200), fork_of_c}, c_ends_2,
            {enters(102, SYS_wait4, {200, status_at}), {}, Resume::syscall},
            {returns(102, 200, &status_2), c_collected_2}, {forks(101, 200)}, {ends(101, 0), {}, Resume::none},
            {ends(102, 0), {}, Resume::none}, p_ends_0}},
    {"a_new_threads_first_stop_comes_before_the_clone_stop",
        {started, thread_101_runs, thread_101, {forks(101, 200), fork_of_c}, {first(200)}, c_ends_2,
            {enters(101, SYS_wait4, {200, status_at}), {}, Resume::syscall},
            {returns(101, 200, &status_2), c_collected_2}, {ends(101, 0), {}, Resume::none}, p_ends_0}},
    // clone without CLONE_THREAD makes a process, told as a fork.
    {"a_clone_that_makes_a_process",
        {started, {clones(100, 300), {"100 prog fork child 300", "300 prog new parent 100, state R (running)"}},
            {first(300)}, {ends(300, 0), {"300 prog exit code 0"}, Resume::none}, p_ends_0}},
    // The process ends when its last thread does, with that thread's
    // status, however the threads' ends come.
    {"threads_end_while_the_others_go_on_and_the_process_ends_once",
        {started, thread_101, thread_101_runs, {clones(102, 103)}, {ends(101, 0), {}, Resume::none},
            {ends(103, 0), {}, Resume::none}, {ends(102, 0), {}, Resume::none},
            {ends(100, 6 << 8), {"100 prog exit code 6", "100 prog gone"}, Resume::none}}},
    {"a_fatal_signal_to_a_thread_ends_the_process_once",
        {started, thread_101, thread_101_runs,
            {stop(101, Stop::Kind::signal, SIGTERM), {"100 prog received SIGTERM, default action"}, Resume::cont,
                SIGTERM},
            {ends(101, SIGTERM), {}, Resume::none},
            {ends(100, SIGTERM), {"100 prog exit killed by SIGTERM", "100 prog gone"}, Resume::none}}},
    // A stop the core has no use for goes on, with its signal if any.
    {"stops_it_does_not_understand_are_resumed",
        {started, {stop(100, Stop::Kind::other)}, {first(100)}, {stop(100, Stop::Kind::listen, SIGCHLD)},
            {enters(100, -1)}, {returns(100, 0)}, p_ends_0}},
};

class TraceOrders : public testing::TestWithParam<Order> {};

TEST_P(TraceOrders, TellEachThreadsDoingAsItsProcess)
{
    FakeSource source = family();
    const Order& order = GetParam();
    play(source, order.steps);
}

// Shared by the three tables, whose types all have a name member. The names become parts of test
// names, where googletest takes only letters, digits and underscores, and they must be unique
// within a table.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& tested)
{
    return tested.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kernel, TraceOrders, testing::ValuesIn(orders), case_name<Order>);

TEST(TraceCore, ExecFromAThreadLeavesOneThreadWithTheProcesssIdAndNoneOfTheOthers)
{
    FakeSource source = family();
    // Thread 102 is inside a wait4 when 101 calls exec, so that call never returns, and its end
    // must pass without a line or a collection. The exec stop comes from 100 although 101 made the
    // call, so 101 must be forgotten as a thread. The source still lists 101 under P, yet the
    // later fork stop makes 101 a process of its own. The key 5 is the exec, before which P's
    // command becomes "false".
    play(source,
        {started, thread_101, thread_101_runs, {clones(100, 102)},
            {enters(102, SYS_wait4, {200, status_at}), {}, Resume::syscall},
            {execs(100, 101), {"100 false exec prog -> false"}},
            // The threads that exec ended report their ends after it.
            {ends(102, 0), {}, Resume::none},
            // The former ID of the thread that ran exec is free, for a process too.
            {forks(100, 101), {"100 false fork child 101", "101 false new parent 100, state R (running)"}},
            {first(101)}, {ends(101, 0), {"101 false exit code 0"}, Resume::none},
            {ends(100, 1 << 8), {"100 false exit code 1", "100 false gone"}, Resume::none}},
        {{5, [&] { source.processes[100].command = "false"; }}});
}

TEST(TraceCore, ADispositionChangedByAThreadIsToldAsTheProcesss)
{
    FakeSource source = family();
    // The call is made by 101, but the change is read from P's entry, edited before step 4, the
    // call's return. The next signal goes to 102 and must be told as caught, because threads share
    // their process's dispositions. This sigaction passes no address, so the exit stop needs no
    // memory.
    play(source,
        {started, thread_101, thread_101_runs, {enters(101, SYS_rt_sigaction, {SIGUSR1}), {}, Resume::syscall},
            {returns(101, 0), {"100 prog signal SIGUSR1 default -> caught"}},
            {stop(102, Stop::Kind::signal, SIGUSR1), {"100 prog received SIGUSR1, caught"}, Resume::cont, SIGUSR1},
            {ends(101, 0), {}, Resume::none}, p_ends_0},
        {{4, [&] { source.processes[100].caught = 1U << (SIGUSR1 - 1); }}});
}

// What sigaction was given, as the tracee's memory holds it: the handler,
// then the flags.
struct NewAction {
    // An address, or one of the two special values: 0 for the default action and 1 for ignoring
    // the signal.
    std::uint64_t handler;
    std::uint64_t flags;
};
// Each of these two addresses is the second argument of its call: the new action for rt_sigaction,
// the new name for prctl.
constexpr std::uint64_t action_at = 0x9000;
constexpr std::uint64_t name_at = 0xa000;
// Signal n has bit n - 1, as in the masks of /proc: bit(1) is 1, and SIGUSR1, 10 on common
// machines, gives 0x200. There is no signal 0, and passing it would shift by -1.
constexpr SignalSet bit(int signal)
{
    return SignalSet{1} << (signal - 1);
}

TEST(TraceCore, AHandlerSetWithResethandIsDefaultAgainOnceDelivered)
{
    FakeSource source = family();
    // The handler is a made-up address that is neither 0 nor 1, so it counts as caught. SA_RESTART
    // is there so that the reset has to be found as one bit among several.
    const NewAction once{0x401000, SA_RESETHAND | SA_RESTART};
    // The source goes on showing SIGUSR1 as caught after the delivery, so the reset has to follow
    // from the flags read at the call. The two changes fall at step 2, the return from sigaction,
    // and step 7, P's end, where C must already be listed under parent 1 for its adoption to be
    // told. C still runs then, so the core is finished only after C's own end.
    play(source,
        {started, {enters(100, SYS_rt_sigaction, {SIGUSR1, action_at}), {}, Resume::syscall},
            {returns(100, 0, &once), {"100 prog signal SIGUSR1 default -> caught"}},
            {stop(100, Stop::Kind::signal, SIGUSR1),
                {"100 prog received SIGUSR1, caught", "100 prog signal SIGUSR1 caught -> default"}, Resume::cont,
                SIGUSR1},
            // A child forked after the reset has the default too.
            {forks(100, 200), fork_of_c}, {first(200)},
            {stop(100, Stop::Kind::signal, SIGUSR1), {"100 prog received SIGUSR1, default action"}, Resume::cont,
                SIGUSR1},
            {ends(100, SIGUSR1),
                {"100 prog exit killed by SIGUSR1", "100 prog gone", "200 prog parent 100 -> 1 (adopted)"},
                Resume::none},
            {ends(200, 0), {"200 prog exit code 0"}, Resume::none}},
        {{2, [&] { source.processes[100].caught = bit(SIGUSR1); }},
            {7, [&] { source.processes[200] = {.pid = 200, .ppid = 1, .state = 'R', .command = "prog"}; }}});
}

TEST(TraceCore, AChildOfAParentThatWantsNoZombiesIsGoneAsItEnds)
{
    struct Case {
        const char* name;
        NewAction action;
        SignalSet ignored; // as /proc shows it after the call
        Story told;        // of its call
        const char* born;  // C's new line
    };
    // Two ways to leave no zombie. Ignoring SIGCHLD shows in the masks and so is told, and C
    // inherits it. SA_NOCLDWAIT leaves the signal at its default and shows in no mask, so nothing
    // is told and only the flags in the tracee's memory reveal it.
    const Case cases[] = {
        {"SIGCHLD ignored", {1, 0}, bit(SIGCHLD), {"100 prog signal SIGCHLD default -> ignored"},
            "200 prog new parent 100, state R (running), SIGCHLD ignored"},
        {"SA_NOCLDWAIT", {0, SA_NOCLDWAIT}, 0, {}, "200 prog new parent 100, state R (running)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source = family();
        // C is gone at its end with no wait by P, so P's own end afterwards has no child left to
        // hand over.
        play(source,
            {started, {enters(100, SYS_rt_sigaction, {SIGCHLD, action_at}), {}, Resume::syscall},
                {returns(100, 0, &c.action), c.told}, {forks(100, 200), {"100 prog fork child 200", c.born}},
                {first(200)}, {ends(200, 3 << 8), {"200 prog exit code 3", "200 prog gone"}, Resume::none}, p_ends_0},
            {{2, [&] { source.processes[100].ignored = c.ignored; }}});
    }
    // After an exec the flags are gone: its child is a zombie until collected.
    FakeSource source = family();
    const NewAction no_zombies{0, SA_NOCLDWAIT};
    // The exec stands between the sigaction and the fork. If the core kept the flag across it, C
    // would be told as gone at its end and the later wait4 would have nothing to collect.
    play(source,
        {started, {enters(100, SYS_rt_sigaction, {SIGCHLD, action_at}), {}, Resume::syscall},
            {returns(100, 0, &no_zombies)}, {execs(100, 100), {"100 prog exec prog -> prog"}},
            {forks(100, 200), fork_of_c}, {first(200)}, {ends(200, 3 << 8), {"200 prog exit code 3"}, Resume::none},
            {enters(100, SYS_wait4, {200, status_at}), {}, Resume::syscall},
            {returns(100, 200, &status_3),
                {"100 prog wait collected 200, status 0x0300, exit code 3", "200 prog gone"}},
            p_ends_0});
}

TEST(TraceCore, AWaitInAnotherPidNamespaceCollectsTheChildAsProcwatchSeesIt)
{
    // P forked C and D into a namespace of their own, where they are 1 and 2.
    FakeSource source = family();
    // The wait returns 1 and 2, numbers the core has no process for, so the child can't be looked
    // up by the result. D ended first but C is collected first, so the order of ends would give
    // the wrong one. C's identity is erased before step 8, the first return, as a collected
    // process vanishes while D is still a zombie. At the second wait D is the only ended child
    // left.
    play(source,
        {started, {forks(100, 200), fork_of_c}, {first(200)},
            {forks(100, 300), {"100 prog fork child 300", "300 prog new parent 100, state R (running)"}}, {first(300)},
            {ends(300, 0), {"300 prog exit code 0"}, Resume::none},
            {ends(200, 3 << 8), {"200 prog exit code 3"}, Resume::none},
            {enters(100, SYS_wait4, {static_cast<std::uint64_t>(-1), status_at}), {}, Resume::syscall},
            {returns(100, 1, &status_3), {"100 prog wait collected 200, status 0x0300, exit code 3", "200 prog gone"}},
            {enters(100, SYS_wait4, {static_cast<std::uint64_t>(-1), status_at}), {}, Resume::syscall},
            {returns(100, 2, &status_0), {"100 prog wait collected 300, status 0x0000, exit code 0", "300 prog gone"}},
            p_ends_0},
        {{8, [&] { source.threads.erase(200); }}});
}

TEST(TraceCore, ANewNameIsTheProcesssOrItsThreadsAndTheChildStartsWithItsMakers)
{
    FakeSource source = family();
    // Full 16-byte arrays, the size of a Linux thread name with its ending zero; returns copies
    // the whole array, padding included.
    const char worker[16] = "worker";
    const char pool[16] = "pool-1";
    // The source keeps saying "prog" throughout, so the new names can come only from the memory at
    // the prctl exits. Thread 100's name is also the process's, so lines of P change to "worker".
    // Thread 101's "pool-1" shows in no line of P, but the child it forks starts with it, while
    // the child of 100 starts as "worker".
    play(source,
        {started, thread_101, thread_101_runs, {enters(100, SYS_prctl, {PR_SET_NAME, name_at}), {}, Resume::syscall},
            {returns(100, 0, &worker)}, {enters(101, SYS_prctl, {PR_SET_NAME, name_at}), {}, Resume::syscall},
            {returns(101, 0, &pool)},
            {stop(101, Stop::Kind::signal, SIGUSR1), {"100 worker received SIGUSR1, default action"}, Resume::cont,
                SIGUSR1},
            {forks(101, 200), {"100 worker fork child 200", "200 pool-1 new parent 100, state R (running)"}},
            {first(200)},
            {forks(100, 300), {"100 worker fork child 300", "300 worker new parent 100, state R (running)"}},
            {first(300)}, {ends(300, 0), {"300 worker exit code 0"}, Resume::none},
            {ends(200, 0), {"200 pool-1 exit code 0"}, Resume::none}, {ends(101, 0), {}, Resume::none},
            {ends(100, 0), {"100 worker exit code 0", "100 worker gone"}, Resume::none}});
}

// What a wait from a thread collected, as that thread got it; and the waits
// that collected nothing.
struct Wait {
    const char* name;
    // Left with the default resume in the table; the test sets Resume::syscall on each entry,
    // since the core needs the exit of a wait to learn what it returned.
    Step enter;
    Step leave;
};

void PrintTo(const Wait& wait, std::ostream* out)
{
    *out << wait.name;
}

// These needn't agree with how C ended in the test, which is with exit code 2. The expected lines
// follow what the caller was handed, so a core that used its own record of the end would fail on
// them.
const siginfo_t killed = child_info(200, CLD_KILLED, SIGTERM);
const siginfo_t dumped = child_info(200, CLD_DUMPED, SIGSEGV);
const siginfo_t exited_3 = child_info(200, CLD_EXITED, 3);
const siginfo_t stopped = child_info(200, CLD_STOPPED, SIGTSTP);
// A wait word for a stopped child: 0x7f in the low byte, the signal in the next. With SIGTSTP as
// 20 it is 0x147f.
const int stopped_word = (SIGTSTP << 8) | 0x7f;
const Story not_collected = {};

// wait4 gives the child as its result and waitid gives 0, so for waitid the child must come from
// the siginfo, and its code and status are turned into a wait word: SIGSEGV (11) with a core dump
// is 0x0b | 0x80 = 0x008b, and exit code 3 is 0x0300. A wait4 with a null status address falls
// back on C's recorded end, 0x0200. With WNOHANG a result of 0 means no child, so the word
// supplied in memory must be ignored.
const Wait waits[] = {
    {"wait4_with_the_word_in_memory", {enters(101, SYS_wait4, {200, status_at})},
        {returns(101, 200, &status_2), c_collected_2}},
    {"wait4_without_a_word_takes_the_childs_end", {enters(101, SYS_wait4, {static_cast<std::uint64_t>(-1), 0})},
        {returns(101, 200), c_collected_2}},
    {"waitid_killed", {enters(101, SYS_waitid, {P_PID, 200, info_at, WEXITED})},
        {returns(101, 0, &killed), {"100 prog wait collected 200, status 0x000f, killed by SIGTERM", "200 prog gone"}}},
    {"waitid_dumped", {enters(101, SYS_waitid, {P_ALL, 0, info_at, WEXITED})},
        {returns(101, 0, &dumped),
            {"100 prog wait collected 200, status 0x008b, killed by SIGSEGV, core dumped", "200 prog gone"}}},
    {"waitid_exited", {enters(101, SYS_waitid, {P_ALL, 0, info_at, WEXITED})},
        {returns(101, 0, &exited_3), {"100 prog wait collected 200, status 0x0300, exit code 3", "200 prog gone"}}},
    {"wait4_nohang_with_nothing_yet", {enters(101, SYS_wait4, {200, status_at, WNOHANG})},
        {returns(101, 0, &status_2), not_collected}},
    {"wait4_interrupted", {enters(101, SYS_wait4, {200, status_at})}, {returns(101, -EINTR), not_collected}},
    {"wait4_of_a_stopped_child", {enters(101, SYS_wait4, {200, status_at, WUNTRACED})},
        {returns(101, 200, &stopped_word), not_collected}},
    {"waitid_nowait_leaves_it", {enters(101, SYS_waitid, {P_ALL, 0, info_at, WEXITED | WNOWAIT})},
        {returns(101, 0, &exited_3), not_collected}},
    {"waitid_of_a_stopped_child", {enters(101, SYS_waitid, {P_ALL, 0, info_at, WSTOPPED})},
        {returns(101, 0, &stopped), not_collected}},
};

class TraceWaits : public testing::TestWithParam<Wait> {};

TEST_P(TraceWaits, FromAThreadAreTheProcesss)
{
    // Puts one wait of the table into a fixed story: thread 101 forks C, C ends with code 2, 101
    // waits, then 101 and P end.
    FakeSource source = family();
    const Wait& wait = GetParam();
    Step enter = wait.enter;
    enter.resume = Resume::syscall;
    std::vector<Step> steps{started, thread_101, thread_101_runs, {forks(101, 200), fork_of_c}, {first(200)},
        {ends(200, 2 << 8), {"200 prog exit code 2"}, Resume::none}, enter, wait.leave};
    // A row that tells nothing is one that left C uncollected, which decides what P's end has to
    // tell.
    const bool collected = !wait.leave.told.empty();
    steps.push_back({ends(101, 0), {}, Resume::none});
    // Uncollected, C was handed to the adopter when P ended.
    steps.push_back(p_ends_0);
    if (!collected)
        steps.back().told.emplace_back("200 prog parent 100 -> 1 (adopted)");
    // C is listed as a zombie under parent 1 just before the last step, P's end. The change is
    // made for collected rows too, where it must not bring back a C that is already gone. play
    // also checks that an adopted zombie doesn't keep the core from finishing.
    play(source, steps, {{steps.size() - 1, [&] {
                              source.processes[200] = {.pid = 200, .ppid = 1, .state = 'Z', .command = "prog"};
                          }}});
}

INSTANTIATE_TEST_SUITE_P(Calls, TraceWaits, testing::ValuesIn(waits), case_name<Wait>);

// Ctrl-Z: each thread stops in the group stop; procwatch stops once, at the
// first thread's, and every thread stays until SIGCONT.
TEST(TraceCore, AJobStopOfEveryThreadStopsProcwatchOnce)
{
    FakeSource source = family();
    TraceCore core(100, source);
    // The checks below go by index: 3 is the SIGTSTP on its way to 101, 4 and 5 the group stops of
    // 101 and 100, 6 the SIGCONT, 7 and 8 the stops that follow it, with SIGTRAP in place of the
    // stopping signal.
    const std::vector<Stop> stops{execs(100, 100), clones(100, 101), first(101), stop(101, Stop::Kind::signal, SIGTSTP),
        stop(101, Stop::Kind::listen, SIGTSTP), stop(100, Stop::Kind::listen, SIGTSTP),
        stop(100, Stop::Kind::signal, SIGCONT), first(100), first(101)};
    std::vector<Outcome> outcomes;
    std::ranges::transform(stops, std::back_inserter(outcomes), [&](const Stop& each) { return core.step(each, 1.0); });
    EXPECT_EQ(outcomes[3].signal, SIGTSTP);
    EXPECT_EQ(outcomes[3].events.size(), 1U);
    EXPECT_EQ(outcomes[4].resume, Resume::listen);
    EXPECT_EQ(outcomes[5].resume, Resume::listen);
    // The sum is SIGTSTP when one outcome asks procwatch to stop and the other has 0. If both
    // asked, it would be twice that.
    EXPECT_EQ(outcomes[4].stop_as + outcomes[5].stop_as, SIGTSTP);
    EXPECT_EQ(outcomes[6].signal, SIGCONT);
    EXPECT_EQ(outcomes[7].resume, Resume::cont);
    EXPECT_EQ(outcomes[8].resume, Resume::cont);
}

// A signal to procwatch: each process that still runs gets its last line;
// an ended one, a zombie too, has had its last.
TEST(TraceCore, LetGoTellsTheLastLineOfEachProcessThatStillRuns)
{
    FakeSource source = family();
    TraceCore core(100, source);
    EXPECT_TRUE(core.let_go(SIGTERM, 0.5).empty()); // nothing told yet: the program has not started
    TraceCore watched(100, source);
    // Leaves P and C running and D an uncollected zombie, so two of the three processes are due a
    // last line.
    for (const Stop& each : {execs(100, 100), forks(100, 200), first(200), forks(100, 300), first(300), ends(300, 0)})
        watched.step(each, 1.0);
    const std::vector<Event> last = watched.let_go(SIGTERM, 2.5);
    EXPECT_EQ(last,
        (std::vector<Event>{{2.5, 100, "prog", Kind::unwatched, "after SIGTERM to procwatch"},
            {2.5, 200, "prog", Kind::unwatched, "after SIGTERM to procwatch"}}));
    // Letting go a second time tells nothing, even with another signal: the last lines have been
    // given.
    EXPECT_TRUE(watched.let_go(SIGHUP, 3).empty());
}

// The same stops, let go at any point or never, are served the same: the
// same resumes, signals and job stops, to the same end; told is only what
// came before.
TEST(TraceCore, AfterLetGoEveryStopIsServedAsBeforeAndTellsNothing)
{
    // A bare signal number is the wait word of a child killed by it without a core dump.
    const int killed_word = SIGTERM;
    std::vector<std::vector<Stop>> runs;
    for (const Order& order : orders) {
        runs.emplace_back();
        std::ranges::transform(order.steps, std::back_inserter(runs.back()), &Step::stop);
    }
    // Adds what the orders lack, a job stop and its SIGCONT, and ends P by a signal, so that
    // stop_as and a started_status other than 0 are compared as well.
    runs.push_back({execs(100, 100), clones(100, 101), first(101), forks(101, 200), first(200),
        stop(101, Stop::Kind::signal, SIGTSTP), stop(101, Stop::Kind::listen, SIGTSTP),
        stop(100, Stop::Kind::listen, SIGTSTP), stop(100, Stop::Kind::signal, SIGCONT), first(100), first(101),
        stop(200, Stop::Kind::signal, SIGTERM), ends(200, SIGTERM), enters(101, SYS_wait4, {200, status_at}),
        returns(101, 200, &killed_word), ends(101, 0), ends(100, SIGTERM)});
    for (const std::vector<Stop>& stops : runs) {
        // Runs one pass for each place to let go, plus one where at equals the number of stops and
        // the core is never let go. The 17 stops of the run above give 18 passes.
        for (std::size_t at = 0; at <= stops.size(); ++at) {
            SCOPED_TRACE("let go before stop " + std::to_string(at) + " of " + std::to_string(stops.size()));
            FakeSource source = family();
            // Two cores take the same stops side by side, and only the second is let go. They can
            // share the source because nothing changes it during a pass.
            TraceCore watched(100, source);
            TraceCore let_go(100, source);
            for (std::size_t n = 0; n < stops.size(); ++n) {
                if (n == at)
                    let_go.let_go(SIGTERM, 1.0);
                const Outcome told = watched.step(stops[n], 1.0);
                const Outcome untold = let_go.step(stops[n], 1.0);
                EXPECT_EQ(untold.resume, told.resume) << n;
                EXPECT_EQ(untold.signal, told.signal) << n;
                EXPECT_EQ(untold.stop_as, told.stop_as) << n;
                // Before the letting go both tell equally many lines; from stop at onwards the
                // second tells none.
                EXPECT_EQ(untold.events.size(), n < at ? told.events.size() : 0U) << n;
            }
            EXPECT_EQ(let_go.finished(), watched.finished());
            EXPECT_TRUE(let_go.finished());
            // The status of the started program must still be known after letting go, though its
            // end is no longer told.
            EXPECT_EQ(let_go.started_status(), watched.started_status());
        }
    }
}

TEST(TraceCore, ClassifiesWhatWaitpidSays)
{
    // Builds waitpid's word for a ptrace event: 0x7f in the low byte, SIGTRAP in the next, the
    // event number above them. For PTRACE_EVENT_FORK, which is 1, that is 0x1057f.
    const auto event = [](int number) { return (SIGTRAP | (number << 8)) << 8 | 0x7f; };
    EXPECT_EQ(classify(1, event(PTRACE_EVENT_FORK)).kind, Stop::Kind::fork);
    EXPECT_EQ(classify(1, event(PTRACE_EVENT_VFORK)).kind, Stop::Kind::fork);
    EXPECT_EQ(classify(1, event(PTRACE_EVENT_CLONE)).kind, Stop::Kind::clone);
    EXPECT_EQ(classify(1, event(PTRACE_EVENT_EXEC)).kind, Stop::Kind::exec);
    // A system call's entry is reported by a seccomp event, its exit by the SIGTRAP | 0x80 stop
    // checked below, so the two are told apart without counting stops.
    EXPECT_EQ(classify(1, event(PTRACE_EVENT_SECCOMP)).kind, Stop::Kind::entry);
    EXPECT_EQ(classify(1, event(PTRACE_EVENT_STOP)).kind, Stop::Kind::listen);
    EXPECT_EQ(classify(1, event(PTRACE_EVENT_EXIT)).kind, Stop::Kind::other);
    EXPECT_EQ(classify(1, ((SIGTRAP | 0x80) << 8) | 0x7f).kind, Stop::Kind::exit);
    // The same event as a first stop, but with SIGTSTP where that has SIGTRAP. The signal has to
    // be kept, since it is what tells a group stop from a new thread's start.
    const Stop group = classify(1, (((SIGTSTP | (PTRACE_EVENT_STOP << 8))) << 8) | 0x7f);
    EXPECT_EQ(group.kind, Stop::Kind::listen);
    EXPECT_EQ(group.signal, SIGTSTP);
    const Stop signal = classify(1, (SIGINT << 8) | 0x7f);
    EXPECT_EQ(signal.kind, Stop::Kind::signal);
    EXPECT_EQ(signal.signal, SIGINT);
    // With no 0x7f in the low byte the word is an end, and it is passed on whole as the status:
    // here 9, killed by SIGKILL.
    const Stop end = classify(1, SIGKILL);
    EXPECT_EQ(end.kind, Stop::Kind::ended);
    EXPECT_EQ(end.status, SIGKILL);
}

// --attach: P runs already, with its threads 100 and 101, under a parent
// (50) that is not traced. Every call stops at its entry, and only those
// the core knows go on to their exit; a job stop of P is the job's, never
// procwatch's; P's end is told, but its collection is its parent's.
TEST(TraceCore, AttachedTellsTheProcessAsSeenAndNeverStopsProcwatch)
{
    FakeSource source = family();
    source.processes[100].state = 'S';
    // The source comes first in this constructor, then the process, then its threads besides the
    // first.
    TraceCore core(source, 100, {101});
    std::vector<std::string> told;
    // P appears through begin, told as "seen" and not as "new", before any stop is fed.
    std::ranges::transform(core.begin(0.5), std::back_inserter(told), line);
    EXPECT_EQ(told, Story{"100 prog seen parent 50, state S (sleeping)"});
    EXPECT_FALSE(core.finished());
    EXPECT_EQ(core.threads(), (std::vector<pid_t>{100, 101}));
    // getpid is a call the core has no use for, so its entry expects cont and not syscall; an exit
    // fed all the same must change nothing. The wait4 exit carries no memory, so the status 0x0009
    // comes from C's recorded end.
    const std::vector<Step> steps{
        {first(100)},
        {first(101)},
        {enters(101, SYS_getpid)},
        {returns(101, 100)},
        {forks(101, 200), fork_of_c},
        {first(200)},
        {stop(200, Stop::Kind::signal, SIGTSTP), {"200 prog received SIGTSTP, default action"}, Resume::cont, SIGTSTP},
        {stop(200, Stop::Kind::listen, SIGTSTP), {}, Resume::listen},
        {stop(200, Stop::Kind::signal, SIGKILL), {"200 prog received SIGKILL, default action"}, Resume::cont, SIGKILL},
        {ends(200, SIGKILL), {"200 prog exit killed by SIGKILL"}, Resume::none},
        {enters(100, SYS_wait4, {200, status_at}), {}, Resume::syscall},
        {returns(100, 200), {"100 prog wait collected 200, status 0x0009, killed by SIGKILL", "200 prog gone"}},
        {ends(101, 0), {}, Resume::none},
        {ends(100, 0), {"100 prog exit code 0"}, Resume::none},
    };
    for (std::size_t n = 0; n < steps.size(); ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        const Outcome outcome = core.step(steps[n].stop, 1.0);
        told.clear();
        std::ranges::transform(outcome.events, std::back_inserter(told), line);
        EXPECT_EQ(told, steps[n].told);
        EXPECT_EQ(outcome.resume, steps[n].resume);
        EXPECT_EQ(outcome.signal, steps[n].signal);
        // The reason for a loop of its own beside play: even C's group stop at SIGTSTP must not
        // ask procwatch to stop.
        EXPECT_EQ(outcome.stop_as, 0);
    }
    EXPECT_TRUE(core.finished());
}

// Leaving an attached process: the last line of each that still runs.
TEST(TraceCore, AttachedLetGoTellsEveryProcessThatStillRuns)
{
    FakeSource source = family();
    TraceCore core(source, 100, {});
    // The line it returns is of no interest here, but it starts the watching, so it goes before
    // the first stop.
    core.begin(0.5);
    for (const Stop& each : {first(100), forks(100, 200), first(200), forks(100, 300), first(300), ends(300, 0)})
        core.step(each, 1.0);
    // D has ended and gets no last line even though P never collected it. The lines bear the time
    // given here, 2.5, not that of the stops.
    EXPECT_EQ(core.let_go(SIGINT, 2.5),
        (std::vector<Event>{{2.5, 100, "prog", Kind::unwatched, "after SIGINT to procwatch"},
            {2.5, 200, "prog", Kind::unwatched, "after SIGINT to procwatch"}}));
}

// Why an attach was refused, from made-up readings of /proc and of Yama:
// the user reasons come first, since Yama's rule would not help there.
struct NotAllowed {
    const char* name;
    // The process's user IDs in the order of /proc: real, effective, saved, filesystem.
    UserIds users;
    // The user procwatch runs as; 0 is root.
    long own;
    // Yama's setting as text, so that a value the code doesn't know can be quoted back in the
    // message.
    std::string scope;
    std::string says;
};

void PrintTo(const NotAllowed& n, std::ostream* out)
{
    *out << n.name;
}

class AttachRefusals : public testing::TestWithParam<NotAllowed> {};

TEST_P(AttachRefusals, NameTheReasonAndTheWaysOut)
{
    const NotAllowed& n = GetParam();
    // Compares the complete message, so any change of its wording has to be made in the strings
    // below too.
    EXPECT_EQ(not_allowed(n.users, n.own, n.scope), n.says);
}

// Must stay above the strings and the table that are built from it, since they copy it while the
// file's objects are initialized.
const std::string ways_out = "run procwatch as root, or start the program under procwatch --run";
const std::string yama_1 = "kernel.yama.ptrace_scope is 1: a process may trace only its own descendants; " + ways_out;
const std::string yama_2 = "kernel.yama.ptrace_scope is 2: only root may trace a process, under --run too; run "
                           "procwatch as root";
const std::string yama_3 = "kernel.yama.ptrace_scope is 3: no process may trace another, not even as root, until the "
                           "machine restarts; procwatch without --attach and --run only looks";

// The rows follow the order in which reasons are tried. User 0's process seen by user 1000 gives
// the user reason even with Yama at 1. {1000, 1000, 0, 1000} differs only in the saved ID, which
// is enough for the set-user-ID reason. With all four IDs equal to procwatch's user, Yama's value
// decides, and at 0 it forbids nothing here, so what remains is that the kernel doesn't let the
// process be traced.
const NotAllowed not_alloweds[] = {
    {"another_users", {0, 0, 0, 0}, 1000, "", "it is user 0's process, and procwatch runs as user 1000; " + ways_out},
    {"another_users_under_yama", {0, 0, 0, 0}, 1000, "1",
        "it is user 0's process, and procwatch runs as user 1000; " + ways_out},
    {"set_user_id", {1000, 0, 0, 0}, 1000, "", "it changed its user to 0 by a set-user-ID program; " + ways_out},
    {"set_user_id_saved_only", {1000, 1000, 0, 1000}, 1000, "0",
        "it changed its user to 0 by a set-user-ID program; " + ways_out},
    {"yama_descendants_only", {1000, 1000, 1000, 1000}, 1000, "1", yama_1},
    {"yama_admin_only", {1000, 1000, 1000, 1000}, 1000, "2", yama_2},
    {"yama_none_for_user", {1000, 1000, 1000, 1000}, 1000, "3", yama_3},
    // Root may trace any user's: only Yama's 3 stops it.
    {"yama_none_for_root", {1000, 1000, 1000, 1000}, 0, "3", yama_3},
    {"yama_unknown_value", {1000, 1000, 1000, 1000}, 1000, "7", "kernel.yama.ptrace_scope is 7; " + ways_out},
    {"own_but_not_dumpable", {1000, 1000, 1000, 1000}, 1000, "",
        "the kernel does not let it be traced: it was another user's before, or it asked not to be; " + ways_out},
    {"own_but_not_dumpable_yama_classic", {1000, 1000, 1000, 1000}, 1000, "0",
        "the kernel does not let it be traced: it was another user's before, or it asked not to be; " + ways_out},
};

INSTANTIATE_TEST_SUITE_P(Readings, AttachRefusals, testing::ValuesIn(not_alloweds), case_name<NotAllowed>);

} // namespace
