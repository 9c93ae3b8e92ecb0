// SPDX-License-Identifier: MIT
#include "watcher.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>
#include <variant>

#include "language.h"

namespace procwatch {

namespace {

std::function<std::uint64_t(std::uint64_t)> tick_of_moment();

std::unique_ptr<Programs> programs_for(const Options& options, std::string& refused)
{
    if (options.hear != Hearing::programs)
        return nullptr;
    std::vector<std::string> names;
    for (const Target& target : options.targets)
        if (const auto* name = std::get_if<std::string>(&target.what))
            names.push_back(*name);
    return Programs::open(names, static_cast<std::size_t>(options.ring_kib), refused);
}

Probe probe_of(
    ProcessTable& table, const Pidfds& pidfds, bool looks_alone, bool events, bool inferred_waits, bool heard_waits)
{
    return {
        [](pid_t pid) { return Pidfds::has_ended(pid); },
        [&pidfds](pid_t pid) { return pidfds.exists(pid); },
        [&table](pid_t pid) -> std::optional<Process> {
            auto found = table.read({pid});
            if (found.empty())
                return std::nullopt;
            return found.front();
        },
        // The looks alone tell a zombie by its state, as they always have.
        looks_alone ? std::function<std::optional<int>(pid_t)>{} : [&pidfds](pid_t pid) { return pidfds.status(pid); },
        events,
        tick_of_moment(),
        inferred_waits,
        heard_waits,
    };
}

// The events' clock runs from boot but for the time suspended, which a
// start time counts; the difference now holds until the next suspend.
std::function<std::uint64_t(std::uint64_t)> tick_of_moment()
{
    timespec boot{};
    timespec monotonic{};
    const long per_second = sysconf(_SC_CLK_TCK);
    if (per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0)
        return {};
    const auto ns = [](const timespec& at) {
        return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
    };
    const auto suspended = static_cast<std::uint64_t>(std::max<std::int64_t>(ns(boot) - ns(monotonic), 0));
    const auto tick = 1'000'000'000U / static_cast<std::uint64_t>(per_second);
    return [suspended, tick](std::uint64_t at) { return (at + suspended) / tick; };
}

} // namespace

Watcher::Watcher(const Options& options)
    : options_(options), programs_(programs_for(options, refused_)), looker_(table_), tracker_(options.targets),
      connector_(programs_ || options.hear > Hearing::events ? nullptr : Connector::open()),
      follower_(tracker_,
          probe_of(table_, pidfds_, options.hear == Hearing::looks, programs_ || connector_,
              programs_ && !programs_->hears_calls(), programs_ && programs_->hears_calls()),
          now()),
      waits_for_names_(std::ranges::any_of(
          options.targets, [](const Target& target) { return std::holds_alternative<std::string>(target.what); })),
      way_(programs_                           ? Way::programs
              : connector_                     ? Way::events
              : options.hear == Hearing::looks ? Way::looks
                                               : Way::pidfds)
{
}

std::uint64_t Watcher::now()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string Watcher::sight() const
{
    // Short: the screen's title holds it with the PIDs in 80 columns.
    if (way_ == Way::programs)
        return _("every event (bpf)");
    if (way_ == Way::events)
        return _("forks, execs, exits (connector)");
    return filled(_("looking every %s ms"), {std::to_string(options_.interval)});
}

std::string Watcher::caveat() const
{
    // Why it fell back, where the kernel refused what was asked for.
    std::string no_programs = refused_.empty() ? "" : filled(_("no kernel programs: %s"), {refused_});
    if (way_ == Way::programs)
        return programs_->hears_calls() ? "" : _("sigactions told late, waits inferred (the kernel refuses fentry)");
    if (way_ == Way::events)
        return no_programs;
    if (way_ == Way::looks)
        return _("shorter lives may pass unseen: use --run");
    if (geteuid() != 0)
        return _("shorter lives may pass unseen: run as root, or use --run");
    if (options_.hear == Hearing::pidfds)
        return _("shorter lives may pass unseen: use --run");
    return no_programs.empty()
        ? _("shorter lives may pass unseen (no connector): use --run")
        : filled(_("shorter lives may pass unseen (%s; no connector): use --run"), {no_programs});
}

std::vector<Event> Watcher::first()
{
    std::vector<Event> events = look(true);
    if (programs_) {
        // A child forked before its parent was in the kernel's map is
        // found by a second look, and handed on in turn.
        // It is the first look's, made again: the next is an interval
        // after the first.
        follow_in_kernel();
        const std::uint64_t next = next_look_;
        std::ranges::move(look(true), std::back_inserter(events));
        next_look_ = next;
        follow_in_kernel();
    }
    keep_pidfds(events);
    return events;
}

void Watcher::follow_in_kernel()
{
    std::erase_if(in_kernel_, [this](pid_t pid) { return tracker_.find(pid) == nullptr; });
    for (const auto& followed : tracker_.followed()) {
        const pid_t pid = followed.first;
        if (!in_kernel_.insert(pid).second)
            continue;
        programs_->follow(pid);
        // One that ended before it was handed on has passed the kernel's
        // exit program, which takes a process out: it would stay, and its
        // PID, handed out again, would be followed.
        if (!still_runs(pid))
            programs_->unfollow(pid);
    }
}

std::vector<Event> Watcher::look(bool full)
{
    const std::uint64_t ns = now();
    // The next look at its time, or at once when this one came late.
    next_look_ =
        std::max((next_look_ == 0 ? ns : next_look_) + static_cast<std::uint64_t>(options_.interval) * 1'000'000, ns);
    if (full)
        return follower_.look(table_.read_all(), ns);
    if (way_ != Way::events && way_ != Way::programs)
        return follower_.look(looker_.look(tracker_), ns);
    // What the programs told before the table was read comes before what
    // it finds: a change that a handler made, read by the look, would else
    // be told before the delivery that ran the handler. A record that came
    // while the table was read has it read again, twice at most.
    std::vector<Event> told;
    std::vector<Process> table;
    std::uint64_t begun = 0;
    for (int reading = 0;; ++reading) {
        if (programs_)
            std::ranges::move(follower_.heard(reader()), std::back_inserter(told));
        // The events tell every new process: a look reads the followed ones only.
        std::vector<pid_t> pids;
        for (const auto& [pid, process] : tracker_.followed())
            pids.push_back(pid);
        begun = now();
        table = table_.read(pids);
        if (!programs_ || reading == 2 || !records_waiting())
            break;
    }
    std::ranges::move(follower_.look(std::move(table), begun, reader(), now()), std::back_inserter(told));
    return told;
}

bool Watcher::records_waiting() const
{
    pollfd ring{programs_->fd(), POLLIN, 0};
    return poll(&ring, 1, 0) > 0;
}

Reader Watcher::reader()
{
    return [this] {
        const auto wanted = [this](pid_t pid) { return waits_for_names_ || tracker_.find(pid) != nullptr; };
        std::vector<KernelEvent> read = programs_ ? programs_->read(lost_) : connector_->read(lost_, wanted);
        // What the programs told of, they follow already: handed on again
        // after its exit, a process would stay in their set for good.
        if (programs_)
            for (const KernelEvent& event : read)
                if (event.type == KernelEvent::Type::fork || event.type == KernelEvent::Type::exec)
                    in_kernel_.insert(event.tgid);
        if (lost_)
            follower_.lost(); // told on standard error after the step
        return read;
    };
}

Reader Watcher::records()
{
    return programs_ ? reader() : Reader{};
}

Watcher::Step Watcher::wait(int fd)
{
    Step step;
    while (step.events.empty() && step.notices.empty() && !step.input && !step.redraw) {
        std::vector<pollfd> fds;
        std::vector<pid_t> pids;
        if (events_fd() >= 0)
            fds.push_back({events_fd(), POLLIN, 0});
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
        const std::size_t first_pidfd = fds.size();
        pidfds_.add_to(fds, pids);
        if (poll(fds.data(), fds.size(), until_next_look()) < 0) {
            step.redraw = errno == EINTR;
            continue;
        }
        // A pidfd's news may be of a moment after the records waiting, and
        // makes sense after them: the programs' ring buffer is read first.
        if (events_fd() >= 0 && ((fds.front().revents & POLLIN) != 0 || programs_))
            read_events(step);
        step.input = fd >= 0 && (fds[first_pidfd - 1].revents & (POLLIN | POLLHUP)) != 0;
        handle_pidfds(fds, first_pidfd, pids, step);
        tell_lost(step);
        const bool full = follower_.full_look_due();
        if (full || now() >= next_look_) {
            for (Event& event : look(full))
                step.events.push_back(std::move(event));
            ask_collections(step);
            step.redraw = true; // a look is a time to redraw, whatever it found
            tell_lost(step);
        }
        keep_pidfds(step.events);
        if (programs_)
            follow_in_kernel();
    }
    return step;
}

int Watcher::events_fd() const
{
    if (programs_)
        return programs_->fd();
    return connector_ ? connector_->fd() : -1;
}

int Watcher::until_next_look() const
{
    const std::uint64_t at = now();
    if (follower_.full_look_due() || at >= next_look_)
        return 0;
    return static_cast<int>((next_look_ - at + 999'999) / 1'000'000);
}

void Watcher::read_events(Step& step)
{
    std::vector<Event> heard = follower_.heard(reader());
    // A storm brings thousands of lines at once: no second copy of them.
    if (step.events.empty())
        step.events = std::move(heard);
    else
        std::ranges::move(heard, std::back_inserter(step.events));
}

void Watcher::tell_lost(Step& step)
{
    if (!std::exchange(lost_, false))
        return;
    step.notices.emplace_back(_("the kernel dropped events, its buffer full: a full look tells what is there now"));
    follower_.lost();
}

void Watcher::handle_pidfds(
    const std::vector<pollfd>& fds, std::size_t from, const std::vector<pid_t>& pids, Step& step)
{
    for (std::size_t i = from; i < fds.size(); ++i) {
        const pid_t pid = pids[i - from];
        if (fds[i].revents == 0 || !pidfds_.holds(pid))
            continue;
        std::vector<Event> events;
        if ((fds[i].revents & POLLIN) != 0 || ((fds[i].revents & POLLHUP) != 0 && !follower_.has_exited(pid))) {
            events = follower_.ended(pid, pidfds_.status(pid), now(), records());
            pidfds_.ended(pid);
        }
        if ((fds[i].revents & POLLHUP) != 0) {
            std::ranges::move(follower_.collected(pid, now(), records()), std::back_inserter(events));
            pidfds_.forget(pid);
        }
        step.events.insert(step.events.end(), events.begin(), events.end());
    }
}

// Where the kernel reports no hang-up of a collected process's pidfd, a
// look asks.
void Watcher::ask_collections(Step& step)
{
    for (const pid_t pid : pidfds_.held())
        if (follower_.has_exited(pid) && !pidfds_.exists(pid)) {
            std::ranges::move(follower_.collected(pid, now(), records()), std::back_inserter(step.events));
            pidfds_.forget(pid);
        }
}

void Watcher::keep_pidfds(std::vector<Event>& out)
{
    for (const pid_t pid : pidfds_.held())
        if (tracker_.find(pid) == nullptr)
            pidfds_.forget(pid);
    std::erase_if(without_pidfd_, [&](pid_t pid) { return tracker_.find(pid) == nullptr; });
    if (way_ == Way::looks)
        return;
    // With the events, only a zombie's collection is left to wait for.
    std::vector<pid_t> collected;
    for (const auto& [pid, process] : tracker_.followed()) {
        const bool wanted = way_ == Way::pidfds || follower_.has_exited(pid);
        if (!wanted || pidfds_.holds(pid) || std::ranges::find(without_pidfd_, pid) != without_pidfd_.end())
            continue;
        const Pidfds::Watch watch = pidfds_.watch(pid, !follower_.has_exited(pid));
        if (watch == Pidfds::Watch::collected)
            collected.push_back(pid);
        else if (watch == Pidfds::Watch::unavailable)
            without_pidfd_.push_back(pid);
    }
    for (const pid_t pid : collected)
        std::ranges::move(follower_.collected(pid, now(), records()), std::back_inserter(out));
}

} // namespace procwatch
