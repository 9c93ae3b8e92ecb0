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

// For each of size messages, whether it is a thread's end and its
// process's last among them: the ends by process, in their order.
template <typename At>
std::vector<bool> last_ends(std::size_t size, const At& at)
{
    std::vector<std::uint32_t> ends;
    for (std::size_t i = 0; i < size; ++i)
        if (at(i).type == KernelEvent::Type::exit)
            ends.push_back(static_cast<std::uint32_t>(i));
    std::ranges::stable_sort(ends, {}, [&](std::uint32_t i) { return at(i).tgid; });
    std::vector<bool> last(size);
    for (std::size_t n = 0; n < ends.size(); ++n)
        last[ends[n]] = n + 1 == ends.size() || at(ends[n + 1]).tgid != at(ends[n]).tgid;
    return last;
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

std::vector<Event> Follower::look(
    std::vector<Process> table, std::uint64_t ns, const Reader& read, std::uint64_t read_ns)
{
    std::vector<Event> told;
    // After lost messages, only what the look finds is told of what
    // happened meanwhile.
    const bool whole = !full_look_due_;
    full_look_due_ = false;
    // A look may find a zombie whose end is not told yet, or not find a
    // process at all any more: its exit comes first, as it happened. With
    // the connector, its last thread's message says how it ended; that may
    // be read already, or it is waiting to be read.
    std::vector<pid_t> waiting;
    for (Process& process : table)
        meet_zombie(process, ns, whole, waiting, told);
    // An ended process changes no disposition: what a kernel shows of a
    // zombie's (none, on Linux 6.1, and at times here) is its teardown.
    for (Process& process : table)
        if (const Process* known = tracker_.find(process.pid);
            known != nullptr && (has_exited(process.pid) || process.state == 'Z')) {
            process.caught = known->caught;
            process.ignored = known->ignored;
        }
    // The looks alone tell a process's end by its state, as they always have.
    if (whole && probe_.status) {
        hold_unfound(table, ns, waiting, told);
        collect_unfound(table, ns, told);
    }
    std::ranges::move(tracker_.look(table, seconds(ns)), std::back_inserter(told));
    note_look(table, told, ns, read_ns);
    looked_until_ = read_ns;
    if (!waiting.empty()) {
        // Every thread's exit message went out before the thread ended;
        // unless the kernel dropped some now, which a full look makes up for.
        if (read)
            std::ranges::move(heard(read), std::back_inserter(told));
        if (!full_look_due_)
            for (const pid_t pid : waiting)
                if (!awaits_last_thread(pid, ns))
                    tell_end(pid, ns, told);
    }
    settle_collections(read, told);
    return told;
}

// A followed process as a look found it: its start time where only its
// fork told of it, and its end where it is a zombie now.
void Follower::meet_zombie(
    Process& process, std::uint64_t ns, bool whole, std::vector<pid_t>& waiting, std::vector<Event>& out)
{
    Process* known = tracker_.find(process.pid);
    if (const auto life = lives_.find(process.pid);
        known != nullptr && life != lives_.end() && life->second.start_unknown) {
        // A clock tick after its parent's, it would seem another process;
        // but one that started after the fork, or whose parent is another
        // while its own still runs, has the PID again.
        life->second.start_unknown = false;
        const bool later = probe_.tick_of && process.start > probe_.tick_of(life->second.forked) + 1;
        const bool other_parent =
            process.ppid != known->ppid && tracker_.find(known->ppid) != nullptr && !has_exited(known->ppid);
        if (!later && !other_parent)
            known->start = process.start;
    }
    if (process.state != 'Z' || known == nullptr || known->state == 'Z' || has_exited(process.pid) ||
        !current(process.pid, ns) || !probe_.ended(process.pid))
        return;
    if (probe_.exits_are_events && whole && (!exits_.contains(process.pid) || threads_left(process.pid))) {
        process.state = known->state; // until its exit is told
        waiting.push_back(process.pid);
    } else if (probe_.status) {
        tell_end(process.pid, ns, out);
    }
}

// What a look told and saw, kept for what comes after it.
void Follower::note_look(
    const std::vector<Process>& table, const std::vector<Event>& told, std::uint64_t ns, std::uint64_t read_ns)
{
    std::set<pid_t> execs;
    for (const Event& event : told) {
        if (event.kind == Kind::gone) {
            lives_.erase(event.pid);
            exits_.erase(event.pid);
            threads_.erase(event.pid);
            unfound_.erase(event.pid);
            reused_.erase(event.pid);
            gone_.mark(event.pid, ns);
        } else if (event.kind == Kind::seen || event.kind == Kind::created) {
            // A zombie when first met ended before it was followed: only its collection is news.
            const Process* process = tracker_.find(event.pid);
            lives_[event.pid] = {ns, process != nullptr && process->state == 'Z' && probe_.ended(event.pid)};
        } else if (event.kind == Kind::exec) {
            execs.insert(event.pid);
        }
    }
    // For an exec whose message is read after the look.
    for (const Process& process : table)
        if (const auto life = lives_.find(process.pid); life != lives_.end())
            life->second.looked = {ns, std::max(ns, read_ns), execs.contains(process.pid)};
}

// A followed process that a look does not find (or finds being torn down,
// or finds another process in its PID) has ended and been collected: its
// exit is told before its gone. Until its exit message is read, it stays in
// the table as it was.
void Follower::hold_unfound(
    std::vector<Process>& table, std::uint64_t ns, std::vector<pid_t>& waiting, std::vector<Event>& out)
{
    std::map<pid_t, std::size_t> at;
    for (std::size_t i = 0; i < table.size(); ++i)
        at.emplace(table[i].pid, i);
    std::vector<pid_t> unfound;
    for (const auto& [pid, known] : tracker_.followed()) {
        const auto found = at.find(pid);
        if (has_exited(pid) ||
            (found != at.end() && table[found->second].start == known.start && !torn_down(table[found->second])))
            continue;
        unfound_.insert(pid);
        // Another process has the PID now: what /proc says is its.
        if (found != at.end() && !torn_down(table[found->second]))
            reused_.insert(pid);
        unfound.push_back(pid);
        if (!probe_.exits_are_events || exits_.contains(pid))
            continue;
        if (found == at.end())
            table.push_back(known);
        else
            table[found->second] = known;
        waiting.push_back(pid);
    }
    for (const pid_t pid : unfound)
        if (std::ranges::find(waiting, pid) == waiting.end())
            tell_end(pid, ns, out);
}

// A followed process told ended that a look no longer finds was collected
// before its pidfd's news was read: told as that news tells it, with the
// wait where one made it. One whose collector is not known yet stays in
// the table until it is.
void Follower::collect_unfound(std::vector<Process>& table, std::uint64_t ns, std::vector<Event>& out)
{
    const auto in_table = [&table](pid_t pid) { return std::ranges::find(table, pid, &Process::pid); };
    std::vector<pid_t> taken;
    for (const auto& [pid, known] : tracker_.followed())
        if (const auto found = in_table(pid); has_exited(pid) && (found == table.end() || torn_down(*found)))
            taken.push_back(pid);
    for (const pid_t pid : taken) {
        collect(pid, ns, out);
        if (const Process* still = tracker_.find(pid)) {
            if (const auto found = in_table(pid); found != table.end())
                *found = *still;
            else
                table.push_back(*still);
        }
    }
}

// The end of a process that a look found ended, told from its last
// thread's exit message where one was read, else from what the kernel
// still shows of it.
void Follower::tell_end(pid_t pid, std::uint64_t ns, std::vector<Event>& out)
{
    if (tracker_.find(pid) == nullptr || has_exited(pid))
        return;
    if (const auto last = exits_.find(pid); last != exits_.end())
        finish(pid, last->second.status, last->second.ns, out);
    else if (reused_.contains(pid) || !probe_.status)
        finish(pid, std::nullopt, ns, out);
    else
        finish(pid, probe_.status(pid), ns, out);
}

std::vector<Event> Follower::heard(const Reader& read)
{
    std::vector<KernelEvent> batch = read();
    std::vector<KernelEvent> more;
    if (std::ranges::any_of(batch, [this](const KernelEvent& event) { return has_ended(event); }))
        more = read();
    std::vector<Event> out;
    handle_all(std::move(batch), std::move(more), out);
    settle_collections(read, out);
    return out;
}

std::vector<Event> Follower::events(std::vector<KernelEvent> batch)
{
    std::vector<Event> out;
    handle_all(std::move(batch), {}, out);
    settle_collections({}, out);
    return out;
}

// Whether an ended process's last thread's end may still be told: the
// kernel counts the process ended a moment before that message goes out,
// and another thread's end is not how the process ended. Looks wait for it
// a while, then tell what they have.
bool Follower::awaits_last_thread(pid_t pid, std::uint64_t ns)
{
    constexpr std::uint64_t a_while = 100'000'000;
    if (!threads_left(pid) || !exits_.contains(pid)) {
        awaited_.erase(pid);
        return false;
    }
    const std::uint64_t since = awaited_.try_emplace(pid, ns).first->second;
    return ns < since + a_while;
}

// Whether threads of pid, told of by their start, have not told their end:
// the kernel counts a process as ended a moment before its last thread's
// message goes out, and the first thread's message is not its end.
bool Follower::threads_left(pid_t pid) const
{
    const auto threads = threads_.find(pid);
    return threads != threads_.end() && !threads->second.empty();
}

// Whether the event is a thread's end in a followed process that has ended as a whole.
bool Follower::has_ended(const KernelEvent& event) const
{
    return event.type == KernelEvent::Type::exit && lives_.contains(event.tgid) && !has_exited(event.tgid) &&
        (unfound_.contains(event.tgid) || probe_.ended(event.tgid));
}

// Two reads, one after the other, each in the order of the kernel's clock.
// They stay apart: a storm brings tens of thousands of messages at once.
void Follower::handle_all(std::vector<KernelEvent> batch, std::vector<KernelEvent> more, std::vector<Event>& out)
{
    // Each processor sends its own messages: where they disagree with the
    // kernel's clock, the clock is right.
    std::ranges::stable_sort(batch, {}, &KernelEvent::ns);
    std::ranges::stable_sort(more, {}, &KernelEvent::ns);
    const auto at = [&](std::size_t i) -> const KernelEvent& {
        return i < batch.size() ? batch[i] : more[i - batch.size()];
    };
    const std::size_t size = batch.size() + more.size();
    const std::vector<bool> last = last_ends(size, at);
    for (std::size_t i = 0; i < size; ++i)
        handle(at(i), last[i], out);
}

void Follower::handle(const KernelEvent& event, bool last_end, std::vector<Event>& out)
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
    catch_up(event, out);
    switch (event.type) {
    case fork:
        this->fork(event, out);
        break;
    case exec:
        this->exec(event, out);
        break;
    case exit:
        // The kernel tells each thread's end; the process has ended with its
        // last. That one may be read before the kernel counts the process as
        // ended: a look then finds it ended, and its message is kept for that.
        if (has_exited(pid))
            break;
        if (const auto threads = threads_.find(pid); threads != threads_.end())
            threads->second.erase(event.pid);
        if (last_end && (event.whole || (has_ended(event) && !threads_left(pid)))) {
            settle_children(event, out);
            finish(pid, event.status, event.ns, out, event.reaped);
        } else
            exits_.insert_or_assign(pid, event);
        break;
    case comm:
        // A new name by prctl or /proc, not an exec: the next look must not take it for one.
        if (event.pid == event.tgid)
            tracker_.find(pid)->command = event.command;
        break;
    case received:
        this->received(event, out);
        break;
    case executing: // told by catch_up
    case changed:
        break;
    case waited:
        wait_heard(event, out);
        break;
    }
}

void Follower::fork(const KernelEvent& event, std::vector<Event>& out)
{
    const pid_t child = event.tgid;
    // A new thread is no new process; while it runs, its process has not
    // ended, whatever a look says.
    // The leader is one of them: its end may be the last one told.
    if (event.pid != event.tgid) {
        if (tracker_.find(child) != nullptr)
            threads_.try_emplace(child, std::set<pid_t>{child}).first->second.insert(event.pid);
        return;
    }
    if (gone_.of_earlier_owner(child, event.ns))
        return;
    if (tracker_.find(child) != nullptr) {
        // A child already followed was found by a look after this fork.
        if (const auto life = lives_.find(child); life == lives_.end() || life->second.since > event.ns)
            return;
        // Else the PID is handed out again: the process that had it has
        // ended and been collected, which its end message, read already,
        // could not show while the PID was another's.
        unfound_.insert(child);
        reused_.insert(child);
        tell_end(child, event.ns, out);
    }
    const Process process = forked(*tracker_.find(event.parent), child);
    tracker_.join(process);
    // Whatever the child did is after its fork, even what was told before it.
    // Its start time is its parent's until a look reads its own: reading it
    // now would delay the next message, whose process may be gone by then.
    lives_[child] = {.since = 0, .exited = false, .start_unknown = true, .forked = event.ns};
    tell(out, event.ns, process, Kind::created, description(process));
    replay(child, out);
}

void Follower::exec(const KernelEvent& event, std::vector<Event>& out)
{
    const pid_t pid = event.tgid;
    // One thread is left, under the leader's PID, whichever thread it was.
    threads_.erase(pid);
    // Not read with the message, which came before the fork that made the
    // process followed: its name now.
    std::string command = event.command;
    if (const std::optional<Process> now = command.empty() ? probe_.read(pid) : std::nullopt)
        command = now->command;
    Process* before = tracker_.find(pid);
    if (before == nullptr) {
        // A program that a name asks for, started by a process not followed.
        std::optional<Process> process = event.process;
        if (!process && !command.empty())
            process = probe_.read(pid);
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
    if (!command.empty()) {
        const Process after = executed(*before, command);
        std::ranges::move(changes(*before, after, seconds(event.ns)), std::back_inserter(out));
        *before = after;
        return;
    }
    // Gone before its new name could be read: the exec is told all the
    // same, of a program that cannot be named. Unless a look saw the new
    // program: one that began after the exec did, and one that told an exec
    // of it while it read the table most likely told this one.
    const Looked& looked = lives_[pid].looked;
    if (event.ns < looked.begin || (event.ns < looked.end && looked.exec))
        return;
    const Process after = executed(*before, std::string(unknown_command));
    std::vector<Event> changed = changes(*before, after, seconds(event.ns));
    std::erase_if(changed, [](const Event& change) { return change.kind == Kind::exec; });
    tell(out, event.ns, after, Kind::exec, unnamed_exec_details(before->command));
    std::ranges::move(changed, std::back_inserter(out));
    *before = after;
}

// A disposition changed since the last look or record, told before what
// came after it, as a look at that moment would tell it.
void Follower::catch_up(const KernelEvent& event, std::vector<Event>& out)
{
    if (!event.dispositions || event.type == KernelEvent::Type::exec)
        return;
    // A look may have read the process after this record was made, or
    // before: what it read stands until a later record or look.
    if (event.ns < looked_until_)
        return;
    Process& process = *tracker_.find(subject(event));
    Process after = process;
    after.caught = event.caught;
    after.ignored = event.ignored;
    std::ranges::copy_if(changes(process, after, seconds(event.ns)), std::back_inserter(out),
        [](const Event& change) { return change.kind == Kind::signal; });
    process.caught = after.caught;
    process.ignored = after.ignored;
}

// A parent that ends has collected each ended child that is no zombie any
// more, though its pidfd may not have said so yet; the others are its
// adopter's to collect.
void Follower::settle_children(const KernelEvent& event, std::vector<Event>& out)
{
    if (!probe_.collections_are_waits)
        return;
    std::vector<pid_t> waited;
    std::vector<pid_t> adopted; // and collected already by the adopter
    for (const auto& [child, process] : tracker_.followed())
        if (process.ppid == event.tgid && statuses_.contains(child)) {
            if (event.zombies_known && std::ranges::find(event.zombies, child) == event.zombies.end()) {
                waited.push_back(child);
                continue;
            }
            statuses_.erase(child);
            if (!probe_.exists(child))
                adopted.push_back(child);
        }
    for (const pid_t child : waited) {
        tell(out, event.ns, *tracker_.find(event.tgid), Kind::wait, wait_details(child, statuses_.at(child)));
        gone(child, event.ns, out);
    }
    for (const pid_t child : adopted)
        gone(child, event.ns, out);
}

void Follower::received(const KernelEvent& event, std::vector<Event>& out)
{
    if (event.signal < 1 || event.signal > last_signal)
        return;
    Process& process = *tracker_.find(event.tgid);
    tell(out, event.ns, process, Kind::received, received_details(event.signal, event.disposition));
    if (!event.reset)
        return;
    // SA_RESETHAND: told as a look would tell it, and the next look finds nothing new.
    Process after = process;
    after.caught &= ~(SignalSet{1} << (event.signal - 1));
    std::ranges::copy_if(changes(process, after, seconds(event.ns)), std::back_inserter(out),
        [](const Event& change) { return change.kind == Kind::signal; });
    process.caught = after.caught;
}

// The parent's wait, heard: the child is gone with it, whatever its pidfd says later.
void Follower::wait_heard(const KernelEvent& event, std::vector<Event>& out)
{
    if (tracker_.find(event.child) == nullptr || gone_.of_earlier_owner(event.child, event.ns))
        return;
    tell(out, event.ns, *tracker_.find(event.tgid), Kind::wait, wait_details(event.child, event.status));
    gone(event.child, event.ns, out);
}

void Follower::finish(pid_t pid, std::optional<int> status, std::uint64_t ns, std::vector<Event>& out, bool reaped)
{
    lives_[pid].exited = true;
    exits_.erase(pid);
    // A zombie child that it collected before it ended is gone before it.
    std::vector<pid_t> zombies;
    for (const auto& [child, process] : tracker_.followed())
        if (process.ppid == pid && process.state == 'Z' && !probe_.exists(child))
            zombies.push_back(child);
    for (const pid_t child : zombies)
        gone(child, ns, out);
    Process& process = *tracker_.find(pid);
    tell(out, ns, process, Kind::exit, status ? exit_details(*status) : "");
    if (probe_.collections_are_waits && status && !reaped)
        statuses_[pid] = *status;
    if (reaped || unfound_.contains(pid)) {
        gone(pid, ns, out);
    } else if (!probe_.exists(pid)) {
        // Collected already, before its end could be read.
        collect(pid, ns, out);
    } else if (process.state != 'Z') {
        tell(out, ns, process, Kind::state, state_text(process.state) + " -> " + state_text('Z'));
        process.state = 'Z';
    }
}

std::vector<Event> Follower::ended(pid_t pid, std::optional<int> status, std::uint64_t ns, const Reader& read)
{
    std::vector<Event> out;
    if (tracker_.find(pid) != nullptr && !has_exited(pid))
        finish(pid, status, ns, out);
    settle_collections(read, out);
    return out;
}

std::vector<Event> Follower::collected(pid_t pid, std::uint64_t ns, const Reader& read)
{
    std::vector<Event> out;
    if (tracker_.find(pid) != nullptr)
        collect(pid, ns, out);
    settle_collections(read, out);
    return out;
}

// Only its parent could collect it while the parent ran: one that ended
// first handed its zombies to an adopter. A parent that has ended, its end
// not read yet, says at its end which of them were its zombies still.
void Follower::collect(pid_t pid, std::uint64_t ns, std::vector<Event>& out)
{
    if (probe_.waits_are_events) {
        unclaimed_.emplace(pid, ns);
        return;
    }
    const auto status = statuses_.find(pid);
    if (status != statuses_.end()) {
        const pid_t ppid = tracker_.find(pid)->ppid;
        if (const Process* parent = tracker_.find(ppid); parent != nullptr && !has_exited(ppid)) {
            if (probe_.ended(ppid))
                return;
            tell(out, ns, *parent, Kind::wait, wait_details(pid, status->second));
        }
    }
    gone(pid, ns, out);
}

// A collection seen was made before it was seen, and the record of the
// wait that made it, if a followed parent's, went out before that: the
// records read after it have that wait, which tells its gone. One that no
// wait claims was made by an adopter, or by a parent not followed.
void Follower::settle_collections(const Reader& read, std::vector<Event>& out)
{
    while (!unclaimed_.empty()) {
        const std::map<pid_t, std::uint64_t> seen = std::exchange(unclaimed_, {});
        if (read)
            handle_all(read(), {}, out);
        for (const auto& [pid, ns] : seen)
            if (tracker_.find(pid) != nullptr && !unclaimed_.contains(pid))
                gone(pid, ns, out);
        if (!read)
            for (const auto& [pid, ns] : std::exchange(unclaimed_, {}))
                if (tracker_.find(pid) != nullptr)
                    gone(pid, ns, out);
    }
}

void Follower::gone(pid_t pid, std::uint64_t ns, std::vector<Event>& out)
{
    statuses_.erase(pid);
    tell(out, ns, *tracker_.find(pid), Kind::gone, {});
    tracker_.leave(pid);
    lives_.erase(pid);
    exits_.erase(pid);
    unfound_.erase(pid);
    reused_.erase(pid);
    unclaimed_.erase(pid);
    awaited_.erase(pid);
    gone_.mark(pid, ns);
}

void Follower::replay(pid_t pid, std::vector<Event>& out)
{
    handle_all(held_.take(pid), {}, out);
}

} // namespace procwatch
