// SPDX-License-Identifier: MIT
// The processes of a trace, one record each, and the events told of them.
// Threads are none of this: the trace core tells what a thread does as its
// process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core.h"

namespace procwatch {

// Who a thread is: its process (thread group) and that process's parent.
struct Identity {
    pid_t group = 0;
    pid_t parent = 0;
};

// The little the trace reads from /proc.
class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // As /proc shows the process now; none when it is gone or pid is a thread's.
    virtual std::optional<Process> describe(pid_t pid) = 0;
    // Its command name, as an exec left it.
    virtual std::string command(pid_t pid) = 0;
    // Any thread's process and parent; none when it is gone.
    virtual std::optional<Identity> identify(pid_t tid) = 0;
};

class Family {
public:
    Family(pid_t started, ProcessSource& source);
    // For --attach: no started program, and none that procwatch collects;
    // the processes found traced are told by seen.
    explicit Family(ProcessSource& source);

    // A process that was running before the trace: as /proc shows it now.
    void seen(pid_t pid);

    // Where the next events go, and their time.
    void tell_to(std::vector<Event>& events, double time);

    bool knows(pid_t pid) const { return tracees_.contains(pid); }
    bool finished() const;
    bool exec_seen() const { return exec_seen_; }
    int started_status() const { return started_status_; }

    // A new process; parent is 0 or untraced where it has no traced parent.
    // command: the name of the thread that made it, where that is not its
    // process's.
    void born(pid_t parent, pid_t child, const std::string& command = {});
    void exec(pid_t pid);
    // A new name by prctl, not an exec: the lines from here on carry it.
    void renamed(pid_t pid, const std::string& command);
    // The flags of a signal's new disposition, as sigaction set them: the
    // kernel itself changes what SA_RESETHAND and SA_NOCLDWAIT ask for.
    void flags_set(pid_t pid, int signal, std::uint64_t flags);
    void ended(pid_t pid, int status);
    // A wait of parent collected a child with this status word; seen: the
    // child's PID as the parent sees it, which in another PID namespace is
    // not ours.
    void collected(pid_t parent, pid_t seen, int status);
    void received(pid_t pid, int signal);
    // Reads the process anew and tells what changed in its parent and signals.
    void refresh(pid_t pid);
    // How a process ended, when it has.
    std::optional<int> status_of(pid_t pid) const;
    // The story ends here: one last line for each process that still runs.
    void unwatched(const std::string& details);

    // A stop signal went to the process, and a thread of it entered a group
    // stop: true for the first thread's after each such signal to the
    // started program, whose job then stops. The other threads' group stops
    // and those that SIGCONT ends are the same stop.
    void stop_signal_sent(pid_t pid);
    bool job_stopped(pid_t pid);

private:
    // What the trace knows of each process it traces.
    struct Tracee {
        Process last;                    // as /proc showed it, or as a fork or an exec made it
        bool shown = false;              // its new line is out; until then it tells nothing
        bool dead = false;               // it has ended; its parent may not have collected it yet
        int status = 0;                  // how it ended, as wait(2) reports it
        SignalSet reset_at_delivery = 0; // caught with SA_RESETHAND
        bool no_zombies = false;         // SIGCHLD with SA_NOCLDWAIT
    };

    void emit(pid_t pid, Kind kind, std::string details);
    void show_new(Tracee& tracee, pid_t pid);
    void update(Tracee& tracee, const Process& now);
    bool reaps_at_once(pid_t parent) const;
    pid_t seen_from_here(pid_t parent, pid_t child) const;

    pid_t started_;
    ProcessSource& source_;
    std::map<pid_t, Tracee> tracees_;
    std::vector<Event>* events_ = nullptr;
    double time_ = 0;
    bool exec_seen_ = false;
    bool started_reaped_ = false;
    bool job_stopping_ = false;
    int started_status_ = 0;
};

} // namespace procwatch
