// SPDX-License-Identifier: MIT
#include "trace_core.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace procwatch {

namespace {

bool stop_signal(int signal)
{
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

struct Collection {
    pid_t child = 0;
    int status = 0;
};

// The status word of a child that waitid collected, as wait4 would have
// given it; none for a stopped or continued child, which is still there.
std::optional<int> status_word(const ChildInfo& info)
{
    switch (info.code) {
    case CLD_EXITED:
        return (info.status & 0xff) << 8;
    case CLD_KILLED:
        return info.status;
    case CLD_DUMPED:
        return info.status | 0x80;
    default:
        return std::nullopt;
    }
}

// The child that a wait call returning result collected, and the status
// word the caller got; none when it collected nothing. Without the word in
// memory (a null pointer, or a read that failed) the child's own end tells
// it: the kernel lets a parent collect a traced child only after its tracer
// has seen it end.
std::optional<Collection> collection(Call call, bool compat, const Args& args, const Stop& stop, const Family& family)
{
    if ((call == Call::wait4 || call == Call::waitpid) && stop.result > 0) {
        const auto child = static_cast<pid_t>(stop.result);
        int status = 0;
        if (stop.memory.size() >= sizeof status)
            std::memcpy(&status, stop.memory.data(), sizeof status);
        else if (const auto ended = family.status_of(child))
            status = *ended;
        else
            return std::nullopt;
        if (!WIFEXITED(status) && !WIFSIGNALED(status))
            return std::nullopt;
        return Collection{child, status};
    }
    if (call != Call::waitid || stop.result != 0 || (args[3] & WNOWAIT) != 0)
        return std::nullopt;
    const auto info = child_info(stop.memory, compat);
    const auto status = info ? status_word(*info) : std::nullopt;
    if (!info || info->pid <= 0 || !status)
        return std::nullopt;
    return Collection{info->pid, *status};
}

} // namespace

Stop classify(pid_t tid, int status)
{
    Stop stop;
    stop.tid = tid;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        stop.kind = Stop::Kind::ended;
        stop.status = status;
        return stop;
    }
    if (!WIFSTOPPED(status))
        return stop;
    stop.signal = WSTOPSIG(status);
    switch (status >> 16) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
        stop.kind = Stop::Kind::fork;
        break;
    case PTRACE_EVENT_CLONE:
        stop.kind = Stop::Kind::clone;
        break;
    case PTRACE_EVENT_EXEC:
        stop.kind = Stop::Kind::exec;
        break;
    case PTRACE_EVENT_SECCOMP:
        stop.kind = Stop::Kind::entry;
        break;
    case PTRACE_EVENT_STOP:
        stop.kind = Stop::Kind::listen;
        break;
    case 0:
        stop.kind = stop.signal == (SIGTRAP | 0x80) ? Stop::Kind::exit : Stop::Kind::signal;
        break;
    default:
        break;
    }
    return stop;
}

TraceCore::TraceCore(ProcessSource& source, pid_t attached, const std::vector<pid_t>& threads)
    : source_(source), family_(source), attached_(attached)
{
    threads_[attached].group = attached;
    for (const pid_t tid : threads)
        threads_[tid].group = attached;
}

std::vector<Event> TraceCore::begin(double time)
{
    std::vector<Event> events;
    family_.tell_to(events, time);
    family_.seen(attached_);
    return events;
}

std::vector<pid_t> TraceCore::threads() const
{
    std::vector<pid_t> tids;
    tids.reserve(threads_.size());
    std::ranges::transform(threads_, std::back_inserter(tids), [](const auto& entry) { return entry.first; });
    return tids;
}

Outcome TraceCore::step(const Stop& stop, double time)
{
    Outcome outcome = serve(stop, time);
    if (let_go_)
        outcome.events.clear();
    return outcome;
}

std::vector<Event> TraceCore::let_go(int signal, double time)
{
    std::vector<Event> events;
    if (let_go_)
        return events;
    let_go_ = true;
    family_.tell_to(events, time);
    family_.unwatched(unwatched_details(signal));
    return events;
}

Outcome TraceCore::serve(const Stop& stop, double time)
{
    Outcome outcome;
    family_.tell_to(outcome.events, time);
    if (stop.kind == Stop::Kind::ended) {
        end(stop.tid, stop.status);
        outcome.resume = Resume::none;
        return outcome;
    }
    if (!threads_.contains(stop.tid))
        meet(stop.tid);
    Thread& thread = threads_[stop.tid];
    const pid_t group = thread.group;
    switch (stop.kind) {
    case Stop::Kind::fork:
    case Stop::Kind::clone:
        made(group, stop);
        break;
    case Stop::Kind::exec:
        exec(group, stop.tid);
        break;
    case Stop::Kind::entry:
        thread.call = call_of(stop.call, stop.compat);
        thread.compat = stop.compat;
        thread.args = stop.args;
        // A 32-bit program's arguments are the low halves.
        if (stop.compat)
            std::ranges::for_each(thread.args, [](std::uint64_t& arg) { arg &= 0xffffffffU; });
        // On to the call's end, to see what it returned.
        if (thread.call != Call::none)
            outcome.resume = Resume::syscall;
        break;
    case Stop::Kind::exit:
        returned(group, thread, stop);
        break;
    case Stop::Kind::signal:
        family_.received(group, stop.signal);
        if (stop_signal(stop.signal))
            family_.stop_signal_sent(group);
        // The signal goes on, to do what its disposition says.
        outcome.signal = stop.signal;
        break;
    case Stop::Kind::listen:
        // A group stop stays until SIGCONT, for every thread of every
        // process of the job; anything else here runs on.
        if (stop_signal(stop.signal)) {
            outcome.resume = Resume::listen;
            if (family_.job_stopped(group))
                outcome.stop_as = stop.signal;
        }
        break;
    case Stop::Kind::ended:
    case Stop::Kind::other:
        break;
    }
    return outcome;
}

void TraceCore::meet(pid_t tid)
{
    // A new thread's first stop, before its maker's fork or clone stop:
    // /proc tells whose it is, and a process is told at once, before it
    // can do anything.
    early_.insert(tid);
    const auto who = source_.identify(tid);
    if (who && who->group != tid) {
        threads_[tid].group = who->group;
        return;
    }
    threads_[tid].group = tid;
    // Which thread made it is not known yet: where they have names of
    // their own, it has the one it was given.
    const pid_t parent = who ? who->parent : 0;
    family_.born(parent, tid, maker_name(parent).empty() ? std::string() : source_.command(tid));
}

// A name of a thread of the process other than the process's own, if any.
std::string TraceCore::maker_name(pid_t group) const
{
    for (const auto& [tid, thread] : threads_)
        if (thread.group == group && !thread.name.empty())
            return thread.name;
    return {};
}

void TraceCore::made(pid_t group, const Stop& stop)
{
    const auto child = static_cast<pid_t>(stop.message);
    if (child <= 0 || early_.erase(child) > 0)
        return; // its own first stop came first and told it
    if (stop.kind == Stop::Kind::clone) {
        // Mostly a thread; a clone without CLONE_THREAD is a process.
        const auto who = source_.identify(child);
        if (!who || who->group != child) {
            threads_[child].group = group;
            return;
        }
    }
    threads_[child].group = child;
    family_.born(group, child, threads_[stop.tid].name);
}

void TraceCore::exec(pid_t group, pid_t tid)
{
    // Every other thread of the process is gone, and the one that ran exec
    // now has the process's ID, whichever thread it was.
    std::erase_if(threads_, [&](const auto& entry) { return entry.second.group == group; });
    threads_[tid].group = group;
    family_.exec(group);
}

void TraceCore::returned(pid_t group, Thread& thread, const Stop& stop)
{
    const Call call = std::exchange(thread.call, Call::none);
    if (const int signal = signal_of(call, thread.args); signal != 0) {
        if (stop.result == 0)
            if (const auto flags = action_flags(call, stop.memory, thread.compat))
                family_.flags_set(group, signal, *flags);
        family_.refresh(group);
        return;
    }
    if (const auto name = stop.result == 0 ? given_name(call, thread.args, stop.memory) : std::nullopt) {
        if (stop.tid == group)
            family_.renamed(group, *name);
        else
            thread.name = *name;
        return;
    }
    if (const auto collected = collection(call, thread.compat, thread.args, stop, family_))
        family_.collected(group, collected->child, collected->status);
}

void TraceCore::end(pid_t tid, int status)
{
    const auto it = threads_.find(tid);
    const pid_t group = it != threads_.end() ? it->second.group : tid;
    if (it != threads_.end())
        threads_.erase(it);
    // A process ends with its first thread: the kernel reports that one
    // last, once every other has ended, with the status the parent will
    // collect. The other threads' ends tell nothing.
    if (group != tid || !family_.knows(tid))
        return;
    std::erase_if(threads_, [&](const auto& entry) { return entry.second.group == group; });
    family_.ended(tid, status);
}

std::optional<Peek> TraceCore::to_read(pid_t tid) const
{
    const auto it = threads_.find(tid);
    if (it == threads_.end())
        return std::nullopt;
    return peek_of(it->second.call, it->second.args, it->second.compat);
}

} // namespace procwatch
