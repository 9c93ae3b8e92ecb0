// SPDX-License-Identifier: MIT
#include "trace_family.h"

#include <signal.h>

#include <algorithm>
#include <iterator>

namespace procwatch {

Family::Family(pid_t started, ProcessSource& source) : started_(started), source_(source)
{
    tracees_[started].last.command = "procwatch";
}

// PID 0 is nobody's: no process is the started one, and none of them is
// procwatch's to collect.
Family::Family(ProcessSource& source) : started_(0), source_(source), started_reaped_(true) {}

void Family::seen(pid_t pid)
{
    Tracee& tracee = tracees_[pid] = Tracee{};
    if (const auto now = source_.describe(pid))
        tracee.last = *now;
    tracee.last.pid = pid;
    tracee.shown = true;
    emit(pid, Kind::seen, description(tracee.last));
}

void Family::tell_to(std::vector<Event>& events, double time)
{
    events_ = &events;
    time_ = time;
}

bool Family::finished() const
{
    return started_reaped_ && std::ranges::all_of(tracees_, [](const auto& entry) { return entry.second.dead; });
}

void Family::emit(pid_t pid, Kind kind, std::string details)
{
    const auto it = tracees_.find(pid);
    const std::string command = it != tracees_.end() ? it->second.last.command : "?";
    events_->push_back({time_, pid, command, kind, std::move(details)});
}

void Family::show_new(Tracee& tracee, pid_t pid)
{
    if (const auto now = source_.describe(pid))
        tracee.last = *now;
    tracee.last.pid = pid;
    tracee.shown = true;
    emit(pid, Kind::created, description(tracee.last));
}

void Family::update(Tracee& tracee, const Process& now)
{
    if (tracee.shown)
        std::ranges::copy_if(changes(tracee.last, now, time_), std::back_inserter(*events_),
            [](const Event& event) { return event.kind == Kind::signal || event.kind == Kind::parent; });
    tracee.last = now;
}

void Family::born(pid_t parent, pid_t child, const std::string& command)
{
    const auto it = tracees_.find(parent);
    // A PID comes back only after the process that had it was collected,
    // except the started program's, which procwatch collects itself.
    Tracee& born = tracees_[child] = Tracee{};
    if (it == tracees_.end()) {
        // Its parent is not traced (clone made it a sibling): as /proc shows it.
        show_new(born, child);
        return;
    }
    if (!it->second.shown)
        return;
    emit(parent, Kind::fork, "child " + std::to_string(child));
    born.last = forked(it->second.last, child);
    if (!command.empty())
        born.last.command = command;
    born.reset_at_delivery = it->second.reset_at_delivery;
    born.no_zombies = it->second.no_zombies;
    born.shown = true;
    emit(child, Kind::created, description(born.last));
}

void Family::exec(pid_t pid)
{
    const auto it = tracees_.find(pid);
    if (it == tracees_.end())
        return;
    Tracee& tracee = it->second;
    if (pid == started_ && !exec_seen_) {
        // The start of the program itself: until here it was procwatch.
        exec_seen_ = true;
        show_new(tracee, pid);
        return;
    }
    if (!tracee.shown)
        return;
    const std::string before = tracee.last.command;
    const Process after = executed(tracee.last, source_.command(pid));
    events_->push_back({time_, pid, after.command, Kind::exec, before + " -> " + after.command});
    tracee.last.command = after.command;
    update(tracee, after); // its handlers are gone, and every disposition's flags
    tracee.reset_at_delivery = 0;
    tracee.no_zombies = false;
}

void Family::renamed(pid_t pid, const std::string& command)
{
    if (const auto it = tracees_.find(pid); it != tracees_.end())
        it->second.last.command = command;
}

void Family::flags_set(pid_t pid, int signal, std::uint64_t flags)
{
    const auto it = tracees_.find(pid);
    if (it == tracees_.end() || signal < 1 || signal > last_signal)
        return;
    const SignalSet bit = SignalSet{1} << (signal - 1);
    Tracee& tracee = it->second;
    tracee.reset_at_delivery =
        (flags & SA_RESETHAND) != 0 ? tracee.reset_at_delivery | bit : tracee.reset_at_delivery & ~bit;
    if (signal == SIGCHLD)
        tracee.no_zombies = (flags & SA_NOCLDWAIT) != 0;
}

// A child of a process that ignores SIGCHLD, or asked for no zombies, is
// freed by the kernel as it ends: nobody collects it.
bool Family::reaps_at_once(pid_t parent) const
{
    const auto it = tracees_.find(parent);
    return parent != 0 && it != tracees_.end() && (has(it->second.last.ignored, SIGCHLD) || it->second.no_zombies);
}

void Family::ended(pid_t pid, int status)
{
    const auto it = tracees_.find(pid);
    if (it == tracees_.end())
        return;
    Tracee& tracee = it->second;
    if (tracee.shown)
        emit(pid, Kind::exit, exit_details(status));
    tracee.dead = true;
    tracee.status = status;
    const bool freed = pid != started_ && reaps_at_once(tracee.last.ppid);
    if (pid == started_) {
        // procwatch is the started program's parent: collecting it is ours.
        started_reaped_ = true;
        started_status_ = status;
    }
    if (tracee.shown && (pid == started_ || freed))
        emit(pid, Kind::gone, {});
    // Its children have been handed to their adopter by now, zombies too.
    for (auto& [child, other] : tracees_)
        if (other.last.ppid == pid)
            refresh(child);
    if (freed)
        tracees_.erase(pid); // its PID may come back as another process
}

// A child as procwatch sees it, from its PID as its parent sees it: in a
// PID namespace of its own they differ. Only the one just collected of the
// parent's ended children is gone from /proc.
pid_t Family::seen_from_here(pid_t parent, pid_t child) const
{
    if (const auto it = tracees_.find(child); it != tracees_.end() && it->second.last.ppid == parent)
        return child;
    std::vector<pid_t> candidates;
    for (const auto& [pid, tracee] : tracees_)
        if (tracee.dead && tracee.last.ppid == parent && pid != started_)
            candidates.push_back(pid);
    if (candidates.size() > 1)
        std::erase_if(candidates, [this](pid_t pid) { return source_.identify(pid).has_value(); });
    return candidates.size() == 1 ? candidates.front() : child;
}

void Family::collected(pid_t parent, pid_t seen, int status)
{
    const pid_t child = seen_from_here(parent, seen);
    emit(parent, Kind::wait, wait_details(child, status));
    const auto known = tracees_.find(child);
    if (known == tracees_.end())
        return;
    if (known->second.shown)
        emit(child, Kind::gone, {});
    // Gone for good: its PID may come back as another process.
    tracees_.erase(known);
}

void Family::received(pid_t pid, int signal)
{
    // Every change of a disposition stops at its rt_sigaction or its exec,
    // so what the trace knows is what the kernel will do with the signal.
    const auto it = tracees_.find(pid);
    if (it == tracees_.end() || !it->second.shown)
        return;
    Tracee& tracee = it->second;
    const Disposition now = disposition(tracee.last, signal);
    emit(pid, Kind::received, received_details(signal, now));
    // SA_RESETHAND: the kernel puts the default back as it delivers.
    if (now == Disposition::caught && has(tracee.reset_at_delivery, signal)) {
        Process after = tracee.last;
        after.caught &= ~(SignalSet{1} << (signal - 1));
        after.ignored &= ~(SignalSet{1} << (signal - 1));
        tracee.reset_at_delivery &= ~(SignalSet{1} << (signal - 1));
        update(tracee, after);
    }
}

void Family::refresh(pid_t pid)
{
    const auto it = tracees_.find(pid);
    if (it == tracees_.end())
        return;
    if (const auto now = source_.describe(pid))
        update(it->second, *now);
}

std::optional<int> Family::status_of(pid_t pid) const
{
    const auto it = tracees_.find(pid);
    if (it == tracees_.end() || !it->second.dead)
        return std::nullopt;
    return it->second.status;
}

void Family::unwatched(const std::string& details)
{
    // An ended process was told to its end, a zombie too: what is left
    // untold of it is its collection, which its lane already shows open.
    for (const auto& [pid, tracee] : tracees_)
        if (tracee.shown && !tracee.dead)
            emit(pid, Kind::unwatched, details);
}

void Family::stop_signal_sent(pid_t pid)
{
    if (pid == started_)
        job_stopping_ = true;
}

bool Family::job_stopped(pid_t pid)
{
    const bool first = pid == started_ && job_stopping_;
    if (first)
        job_stopping_ = false;
    return first;
}

} // namespace procwatch
