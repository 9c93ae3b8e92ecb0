// SPDX-License-Identifier: MIT
// The follow mode driven by what the kernel tells as it happens: every fork,
// exec and exit from the process-events connector, or a process's end from
// its pidfd, beside the looks at the process table, which still tell what no
// event does (states, adoptions, signal dispositions). Pure but for the few
// questions asked through a Probe, so that each ordering of events is tested
// with made-up ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core.h"

namespace procwatch {

// One message of the process-events connector, or one record of the kernel
// programs, as procwatch needs it.
struct KernelEvent {
    // The kernel programs tell also each signal received, the dispositions
    // just before an exec resets the handlers and, where the kernel lets
    // them, each sigaction and each wait.
    enum class Type { fork, exec, exit, comm, received, executing, changed, waited };
    Type type = Type::fork;
    std::uint64_t ns = 0;                            // when it happened, by the kernel's monotonic clock
    pid_t pid = 0;                                   // the thread; for a fork, the new one
    pid_t tgid = 0;                                  // its process
    pid_t parent = 0;                                // fork: the process that forked
    pid_t child = 0;                                 // waited: the child collected
    int status = 0;                                  // exit, waited: the status word as wait(2) reports it
    std::string command = {};                        // exec: the new name, read as the event came; comm: the new name
    bool whole = false;                              // exit: of the process's last thread, as the kernel counted them
    bool reaped = false;                             // exit: collected at once, its parent ignoring SIGCHLD
    int signal = 0;                                  // received
    Disposition disposition = Disposition::standard; // received: what it did
    bool reset = false;                              // received: the kernel put the default back as it delivered
    // fork (the parent's), exit, received, executing, changed: the signals
    // caught and ignored then, where the kernel programs read them.
    bool dispositions = false;
    SignalSet caught = 0;
    SignalSet ignored = 0;
    // exit, with the kernel programs: its children that are zombies still,
    // where all of them could be told.
    bool zombies_known = false;
    std::vector<pid_t> zombies = {};
    // exec of a program a name asks for: the process as the kernel saw it
    // then, which a look may no longer find.
    std::optional<Process> process = std::nullopt;
};

// What the follower asks the kernel about a process, answered as it is now.
struct Probe {
    std::function<bool(pid_t)> ended;                  // every thread of it has ended
    std::function<bool(pid_t)> exists;                 // not yet collected by a wait
    std::function<std::optional<Process>(pid_t)> read; // as /proc shows it; empty once collected
    std::function<std::optional<int>(pid_t)> status;   // an ended process's status word; unset: not asked
    // Whether the connector tells each exit, which the kernel sends before
    // the process turns into a zombie: a look that finds one first leaves
    // its end to that message, which says how it ended.
    bool exits_are_events = false;
    // The clock tick after boot, as a start time counts it, of a moment on
    // the events' clock; unset where that is not known.
    std::function<std::uint64_t(std::uint64_t)> tick_of = {};
    // Whether every exit is told with the status word and whether the kernel
    // collects the process at once (the kernel programs, where the kernel
    // refuses the one that hears a wait): then a zombie collected while its
    // parent runs was collected by that parent's wait.
    bool collections_are_waits = false;
    // Whether each wait is heard as it collects (the kernel programs, where
    // the kernel takes the one that hears it): a collection seen before its
    // wait's record was read waits for that record.
    bool waits_are_events = false;
};

// Messages of processes not followed yet, kept a while: the fork that makes
// one of them followed may be told after what the child already did.
class HeldEvents {
public:
    void hold(const KernelEvent& event);
    // The held messages of pid, in the order they happened; they are kept no more.
    std::vector<KernelEvent> take(pid_t pid);

private:
    std::deque<KernelEvent> held_;
};

// When each PID was last gone: a message from before then is of the process
// that had the number before, never of its next owner.
class GonePids {
public:
    void mark(pid_t pid, std::uint64_t ns);
    bool of_earlier_owner(pid_t pid, std::uint64_t ns) const;

private:
    std::map<pid_t, std::uint64_t> gone_;
};

// Every message of the connector waiting now, without blocking. Where the
// kernel dropped some, the reader says so through Follower::lost before it
// returns.
using Reader = std::function<std::vector<KernelEvent>()>;

class Follower {
public:
    // start: procwatch's own start on the same clock, the zero of the log's times.
    Follower(Tracker& tracker, Probe probe, std::uint64_t start);

    // A look at the process table begun at ns. A followed process that it
    // no longer finds has ended, and with the connector its exit message
    // was sent before it could be collected: read has it, and its exit is
    // told before its gone.
    // read_ns: when the table had been read, if later than ns.
    std::vector<Event> look(
        std::vector<Process> table, std::uint64_t ns, const Reader& read = {}, std::uint64_t read_ns = 0);
    // What the connector has to tell now: one read, and one more where a
    // process has ended, for the messages of its other threads' ends,
    // which the kernel has all sent by then. A process's exit is told at
    // its last thread's end, with the status its parent collects,
    // whichever thread's message came first.
    std::vector<Event> heard(const Reader& read);
    // The connector's messages read at once, in whatever order they came.
    std::vector<Event> events(std::vector<KernelEvent> batch);
    // From a pidfd: the process has ended, with its status word where the
    // kernel gave it; later, it has been collected. read: the records,
    // where a wait's may be waiting.
    std::vector<Event> ended(pid_t pid, std::optional<int> status, std::uint64_t ns, const Reader& read = {});
    std::vector<Event> collected(pid_t pid, std::uint64_t ns, const Reader& read = {});
    // The kernel dropped messages: a full look is due at once, and only
    // what it finds is told of what happened meanwhile.
    void lost() { full_look_due_ = true; }
    bool full_look_due() const { return full_look_due_; }
    // Whether a followed process has been told to have ended.
    bool has_exited(pid_t pid) const;

private:
    // The last look that found a process: it read the table between begin
    // and end, and whether it told an exec of it.
    struct Looked {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        bool exec = false;
    };
    struct Life {
        std::uint64_t since = 0; // events before this are in what the look found
        bool exited = false;
        bool start_unknown = false; // told by a fork: its own start time not read yet
        std::uint64_t forked = 0;   // then, when it was forked
        Looked looked = {};
    };
    void handle_all(std::vector<KernelEvent> batch, std::vector<KernelEvent> more, std::vector<Event>& out);
    void handle(const KernelEvent& event, bool last_end, std::vector<Event>& out);
    bool has_ended(const KernelEvent& event) const;
    bool threads_left(pid_t pid) const;
    bool awaits_last_thread(pid_t pid, std::uint64_t ns);
    void fork(const KernelEvent& event, std::vector<Event>& out);
    void exec(const KernelEvent& event, std::vector<Event>& out);
    void received(const KernelEvent& event, std::vector<Event>& out);
    void wait_heard(const KernelEvent& event, std::vector<Event>& out);
    void catch_up(const KernelEvent& event, std::vector<Event>& out);
    void settle_children(const KernelEvent& event, std::vector<Event>& out);
    void collect(pid_t pid, std::uint64_t ns, std::vector<Event>& out);
    void settle_collections(const Reader& read, std::vector<Event>& out);
    void finish(pid_t pid, std::optional<int> status, std::uint64_t ns, std::vector<Event>& out, bool reaped = false);
    void meet_zombie(
        Process& process, std::uint64_t ns, bool whole, std::vector<pid_t>& waiting, std::vector<Event>& out);
    void note_look(
        const std::vector<Process>& table, const std::vector<Event>& told, std::uint64_t ns, std::uint64_t read_ns);
    void hold_unfound(
        std::vector<Process>& table, std::uint64_t ns, std::vector<pid_t>& waiting, std::vector<Event>& out);
    void collect_unfound(std::vector<Process>& table, std::uint64_t ns, std::vector<Event>& out);
    void tell_end(pid_t pid, std::uint64_t ns, std::vector<Event>& out);
    void gone(pid_t pid, std::uint64_t ns, std::vector<Event>& out);
    bool current(pid_t pid, std::uint64_t ns) const;
    void replay(pid_t pid, std::vector<Event>& out);
    double seconds(std::uint64_t ns);
    void tell(std::vector<Event>& out, std::uint64_t ns, const Process& process, Kind kind, std::string details);

    Tracker& tracker_;
    Probe probe_;
    std::uint64_t start_;
    std::uint64_t told_ = 0; // the time of the latest line: no line goes back in time
    std::map<pid_t, Life> lives_;
    GonePids gone_;
    HeldEvents held_;
    std::map<pid_t, KernelEvent> exits_;       // a followed process's latest thread end, before its own end is told
    std::uint64_t looked_until_ = 0;           // when the latest look with the kernel's records had read the table
    std::map<pid_t, std::set<pid_t>> threads_; // a followed process's threads told of by their start, until their end
    std::map<pid_t, int> statuses_;            // with collections_are_waits: how each zombie ended
    std::set<pid_t> unfound_;                  // ended and collected, as a look found, their end not told yet
    std::set<pid_t> reused_;                   // of those, the PIDs that another process has now
    std::map<pid_t, std::uint64_t> unclaimed_; // with waits_are_events: collected, when, no wait read yet
    std::map<pid_t, std::uint64_t> awaited_;   // ended, since when a look waits for its last thread's end
    bool full_look_due_ = false;
};

} // namespace procwatch
