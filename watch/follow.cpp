// SPDX-License-Identifier: MIT
#include "follow.h"

#include <algorithm>
#include <iterator>

namespace procwatch {

namespace {

// How long and how many events of processes not followed are kept, in case
// the fork that makes one of them followed comes later: its message may be
// sent after the child has already run on another processor.
constexpr std::uint64_t held_ns = 100'000'000;
constexpr std::size_t most_held = 4096;
// How long a gone PID's events are told apart from those of its next owner.
constexpr std::uint64_t gone_kept_ns = 2'000'000'000;

// The process an event is about: the parent for a fork.
pid_t subject(const KernelEvent& event)
{
    return event.type == KernelEvent::Type::fork ? event.parent : event.tgid;
}

} // namespace

void HeldEvents::hold(const KernelEvent& event)
{
    held_.push_back(event);
    while (held_.size() > most_held || held_.front().ns + held_ns < event.ns)
        held_.pop_front();
}

std::vector<KernelEvent> HeldEvents::take(pid_t pid)
{
    std::vector<KernelEvent> own;
    const auto mine = [pid](const KernelEvent& event) { return subject(event) == pid; };
    std::ranges::copy_if(held_, std::back_inserter(own), mine);
    std::erase_if(held_, mine);
    std::ranges::stable_sort(own, {}, &KernelEvent::ns);
    return own;
}

void GonePids::mark(pid_t pid, std::uint64_t ns)
{
    gone_[pid] = ns;
    if (gone_.size() > most_held)
        std::erase_if(gone_, [&](const auto& entry) { return entry.second + gone_kept_ns < ns; });
}

bool GonePids::of_earlier_owner(pid_t pid, std::uint64_t ns) const
{
    const auto last = gone_.find(pid);
    return last != gone_.end() && last->second >= ns;
}

Follower::Follower(Tracker& tracker, Probe probe, std::uint64_t start)
    : tracker_(tracker), probe_(std::move(probe)), start_(start)
{
}

double Follower::seconds(std::uint64_t ns)
{
    told_ = std::max(told_, ns);
    return told_ > start_ ? static_cast<double>(told_ - start_) / 1e9 : 0;
}

void Follower::tell(std::vector<Event>& out, std::uint64_t ns, const Process& process, Kind kind, std::string details)
{
    out.push_back({seconds(ns), process.pid, process.command, kind, std::move(details)});
}

bool Follower::has_exited(pid_t pid) const
{
    const auto life = lives_.find(pid);
    return life != lives_.end() && life->second.exited;
}

bool Follower::current(pid_t pid, std::uint64_t ns) const
{
    const auto life = lives_.find(pid);
    return life != lives_.end() && life->second.since <= ns;
}

std::vector<Event> Follower::look(std::vector<Process> table, std::uint64_t ns)
{
    // After lost messages, an exit message may be among them.
    const bool exit_message_coming = probe_.exits_are_events && !full_look_due_;
    full_look_due_ = false;
    // A look may find a zombie whose end the kernel has not told yet: its
    // exit comes first, as it happened.
    std::vector<Event> told;
    for (Process& process : table) {
        Process* known = tracker_.find(process.pid);
        if (const auto life = lives_.find(process.pid);
            known != nullptr && life != lives_.end() && life->second.start_unknown) {
            known->start = process.start; // a clock tick after its parent's, it would seem another process
            life->second.start_unknown = false;
        }
        if (process.state != 'Z' || known == nullptr || known->state == 'Z' || has_exited(process.pid) ||
            !current(process.pid, ns) || !probe_.ended(process.pid))
            continue;
        if (exit_message_coming)
            process.state = known->state; // until its exit message comes
        else if (probe_.status)
            finish(process.pid, probe_.status(process.pid), ns, told);
    }
    std::ranges::move(tracker_.look(table, seconds(ns)), std::back_inserter(told));
    for (const Event& event : told) {
        if (event.kind == Kind::gone) {
            lives_.erase(event.pid);
            gone_.mark(event.pid, ns);
        } else if (event.kind == Kind::seen || event.kind == Kind::created) {
            // A zombie when first met ended before it was followed: only its collection is news.
            const Process* process = tracker_.find(event.pid);
            lives_[event.pid] = {ns, process != nullptr && process->state == 'Z' && probe_.ended(event.pid)};
        }
    }
    return told;
}

std::vector<Event> Follower::events(std::vector<KernelEvent> batch)
{
    // Each processor sends its own messages: where they disagree with the
    // kernel's clock, the clock is right.
    std::ranges::stable_sort(batch, {}, &KernelEvent::ns);
    std::vector<Event> out;
    for (const KernelEvent& event : batch)
        handle(event, out);
    return out;
}

void Follower::handle(const KernelEvent& event, std::vector<Event>& out)
{
    using enum KernelEvent::Type;
    const pid_t pid = subject(event);
    if (gone_.of_earlier_owner(pid, event.ns))
        return;
    if (tracker_.find(pid) == nullptr) {
        if (event.type != comm && (event.type != exec || !tracker_.matches({.pid = pid, .command = event.command})))
            held_.hold(event);
        else if (event.type == exec)
            this->exec(event, out);
        return;
    }
    if (!current(pid, event.ns))
        return;
    switch (event.type) {
    case fork:
        this->fork(event, out);
        break;
    case exec:
        this->exec(event, out);
        break;
    case exit:
        // The kernel tells each thread's end; the process has ended with its last.
        if (!has_exited(pid) && probe_.ended(pid))
            ending_.insert_or_assign(pid, event);
        break;
    case comm:
        // A new name by prctl or /proc, not an exec: the next look must not take it for one.
        if (event.pid == event.tgid)
            tracker_.find(pid)->command = event.command;
        break;
    }
}

std::vector<Event> Follower::settle()
{
    std::vector<KernelEvent> ends;
    for (const auto& [pid, event] : ending_)
        ends.push_back(event);
    ending_.clear();
    std::ranges::stable_sort(ends, {}, &KernelEvent::ns);
    std::vector<Event> out;
    for (const KernelEvent& end : ends)
        if (tracker_.find(end.tgid) != nullptr && !has_exited(end.tgid))
            finish(end.tgid, end.status, end.ns, out);
    return out;
}

void Follower::fork(const KernelEvent& event, std::vector<Event>& out)
{
    const pid_t child = event.tgid;
    // A new thread is no new process; and a child already followed was found by a look.
    if (event.pid != event.tgid || tracker_.find(child) != nullptr || gone_.of_earlier_owner(child, event.ns))
        return;
    const Process process = forked(*tracker_.find(event.parent), child);
    tracker_.join(process);
    // Whatever the child did is after its fork, even what was told before it.
    // Its start time is its parent's until a look reads its own: reading it
    // now would delay the next message, whose process may be gone by then.
    lives_[child] = {0, false, true};
    tell(out, event.ns, process, Kind::created, description(process));
    replay(child, out);
}

void Follower::exec(const KernelEvent& event, std::vector<Event>& out)
{
    const pid_t pid = event.tgid;
    // Not read with the message, which came before the fork that made the
    // process followed: its name now. Gone before it could be read: nothing
    // true to tell of the exec.
    std::string command = event.command;
    if (const std::optional<Process> now = command.empty() ? probe_.read(pid) : std::nullopt)
        command = now->command;
    if (command.empty())
        return;
    Process* before = tracker_.find(pid);
    if (before == nullptr) {
        // A program that a name asks for, started by a process not followed.
        std::optional<Process> process = probe_.read(pid);
        if (!process || !tracker_.matches(*process))
            return;
        // Read late, it may have ended since: at its exec it was running.
        if (process->state == 'Z')
            process->state = 'R';
        tracker_.join(*process);
        lives_[pid] = {event.ns, false};
        tell(out, event.ns, *process, Kind::created, description(*process));
        return;
    }
    const Process after = executed(*before, command);
    std::ranges::move(changes(*before, after, seconds(event.ns)), std::back_inserter(out));
    *before = after;
}

void Follower::finish(pid_t pid, std::optional<int> status, std::uint64_t ns, std::vector<Event>& out)
{
    lives_[pid].exited = true;
    // A zombie child that it collected before it ended is gone before it.
    std::vector<pid_t> zombies;
    for (const auto& [child, process] : tracker_.followed())
        if (process.ppid == pid && process.state == 'Z' && !probe_.exists(child))
            zombies.push_back(child);
    for (const pid_t child : zombies)
        gone(child, ns, out);
    Process& process = *tracker_.find(pid);
    tell(out, ns, process, Kind::exit, status ? exit_details(*status) : "");
    if (!probe_.exists(pid)) {
        gone(pid, ns, out);
    } else if (process.state != 'Z') {
        tell(out, ns, process, Kind::state, state_text(process.state) + " -> " + state_text('Z'));
        process.state = 'Z';
    }
}

std::vector<Event> Follower::ended(pid_t pid, std::optional<int> status, std::uint64_t ns)
{
    std::vector<Event> out;
    if (tracker_.find(pid) != nullptr && !has_exited(pid))
        finish(pid, status, ns, out);
    return out;
}

std::vector<Event> Follower::collected(pid_t pid, std::uint64_t ns)
{
    std::vector<Event> out;
    if (tracker_.find(pid) != nullptr)
        gone(pid, ns, out);
    return out;
}

void Follower::gone(pid_t pid, std::uint64_t ns, std::vector<Event>& out)
{
    tell(out, ns, *tracker_.find(pid), Kind::gone, {});
    tracker_.leave(pid);
    lives_.erase(pid);
    gone_.mark(pid, ns);
}

void Follower::replay(pid_t pid, std::vector<Event>& out)
{
    for (const KernelEvent& event : held_.take(pid))
        handle(event, out);
}

} // namespace procwatch
