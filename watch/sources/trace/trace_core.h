// SPDX-License-Identifier: MIT
// procwatch --run without the kernel: what one stop of one traced thread
// says goes in, the events to tell and how to resume that thread come out.
// The thin part around it (trace.cpp) makes the ptrace and wait calls and
// reads the tracee's memory; the little it needs from /proc comes through a
// ProcessSource, which the tests fake with made-up processes. So every order
// in which the kernel may report the stops of threads and processes can be
// tested without starting one.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "trace_calls.h"
#include "trace_family.h"

namespace procwatch {

// What waitpid said of one traced thread, with what the thin part read for
// it: the event message, the filtered call and its arguments, its result.
struct Stop {
    enum class Kind {
        fork,   // it made a process by fork or vfork; message: the child's PID
        clone,  // it made a thread, or a process by clone; message: the new ID
        exec,   // it ran exec, and now has the process's ID; message: its former thread ID
        entry,  // it entered a call the filter hands over: call and args
        exit,   // that call returns: result, and memory as TraceCore::to_read asked
        signal, // a signal is about to be delivered to it: signal
        listen, // a group stop by signal, or else a new thread's first stop or a stop's end
        ended,  // it exited or was killed: status, as waitpid reports it
        other,  // nothing procwatch asked for
    };
    pid_t tid = 0;
    Kind kind = Kind::other;
    int signal = 0;
    int status = 0;
    unsigned long message = 0;
    long call = -1;
    bool compat = false; // a 32-bit program's call, by its numbers and layouts
    std::array<std::uint64_t, 6> args{};
    long result = 0;
    std::vector<unsigned char> memory;
};

// The kind of a stop and its signal or status, from what waitpid gave.
Stop classify(pid_t tid, int status);

enum class Resume {
    none,    // it has ended
    cont,    // on to its next stop, with signal delivered if there is one
    syscall, // on to the end of the call it is in
    listen,  // it stays in its group stop until SIGCONT, and says when that comes
};

struct Outcome {
    std::vector<Event> events;
    Resume resume = Resume::cont;
    int signal = 0;
    // The started program's job stopped by this signal: procwatch stops
    // itself by it too, so that the shell sees the job stopped.
    int stop_as = 0;
};

class TraceCore {
public:
    TraceCore(pid_t started, ProcessSource& source) : source_(source), family_(started, source)
    {
        threads_[started].group = started;
    }
    // For --attach: a process that runs already, with these threads, its
    // first among them; it tells nothing of itself until begin.
    TraceCore(ProcessSource& source, pid_t attached, const std::vector<pid_t>& threads);

    // For --attach: the seen line of the attached process, as /proc shows
    // it before the trace holds it.
    std::vector<Event> begin(double time);
    // For --attach: a thread found after the others, already in the process.
    void add_thread(pid_t tid, pid_t group) { threads_[tid].group = group; }
    // Every thread the trace knows of.
    std::vector<pid_t> threads() const;

    // From a let_go on, every stop is served as before and tells nothing.
    Outcome step(const Stop& stop, double time);
    // A signal to procwatch ends the story, not the trace: the last line of
    // each traced process that still runs. Only the first call tells.
    std::vector<Event> let_go(int signal, double time);
    // What to read for the exit stop of the call the thread is in.
    std::optional<Peek> to_read(pid_t tid) const;
    // Whether the thread is in a call whose exit the core needs.
    bool in_call(pid_t tid) const
    {
        const auto it = threads_.find(tid);
        return it != threads_.end() && it->second.call != Call::none;
    }

    // Every traced process has ended and procwatch has collected the started one.
    bool finished() const { return family_.finished(); }
    bool exec_seen() const { return family_.exec_seen(); }
    int started_status() const { return family_.started_status(); }

private:
    // What the core knows of each traced thread, leaders included.
    struct Thread {
        pid_t group = 0;        // its process: the thread group's ID
        Call call = Call::none; // the filtered call it is in, between its entry and its exit stop
        bool compat = false;
        Args args{};
        std::string name; // set by prctl where it is not its process's; its children start with it
    };

    Outcome serve(const Stop& stop, double time);
    void meet(pid_t tid);
    void made(pid_t group, const Stop& stop);
    void exec(pid_t group, pid_t tid);
    void returned(pid_t group, Thread& thread, const Stop& stop);
    std::string maker_name(pid_t group) const;
    void end(pid_t tid, int status);

    ProcessSource& source_;
    Family family_;
    std::map<pid_t, Thread> threads_;
    // Met at their own first stop, before their maker's fork or clone stop:
    // by then they may have ended, and been collected, too.
    std::set<pid_t> early_;
    pid_t attached_ = 0;
    bool let_go_ = false;
};

} // namespace procwatch
