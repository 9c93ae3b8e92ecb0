// SPDX-License-Identifier: MIT
#include "passes.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace procwatch {

namespace {

// Two passes side by side, event by event: a PID of one stands for one of
// the other throughout, and a PID that differs is one the pass made.
class Match {
public:
    // Call it in the order of the log, as each pair of events adds to what later ones are held to.
    // After a false the Match is of no more use.
    bool events(const Event& one, const Event& other)
    {
        if (one.kind != other.kind || one.command != other.command || !pids(one.pid, other.pid))
            return false;
        // Only the first pass's PIDs are kept here and in ended_; pairs_ ties them to the other's.
        if (one.kind == Kind::created || one.kind == Kind::seen)
            made_.insert(one.pid);
        if (one.kind == Kind::gone)
            ended_.insert(one.pid);
        return details(one.details, other.details);
    }
    // Whether every PID that differs is one the pass made and ended.
    bool closed() const
    {
        const auto ended = [&](pid_t pid) { return ended_.contains(pid); };
        // Asked after the last event, as an end may come that late. A process made but not gone
        // within the pass fails it, even under equal PIDs.
        return std::ranges::all_of(made_, ended) && std::ranges::all_of(pairs_, [&](const auto& pair) {
            return pair.first == pair.second || (made_.contains(pair.first) && ended(pair.first));
        });
    }

private:
    bool pids(pid_t one, pid_t other)
    {
        // try_emplace leaves an entry that is there, so a first meeting records and a later one
        // checks. Both ways are needed: after 101 with 201, 102 with 201 fails only in backs_.
        return pairs_.try_emplace(one, other).first->second == other &&
            backs_.try_emplace(other, one).first->second == one;
    }
    // The same text, but where numbers differ as PIDs do.
    bool details(std::string_view one, std::string_view other)
    {
        const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        while (!one.empty() && !other.empty()) {
            if (!digit(one[0]) || !digit(other[0])) {
                if (one[0] != other[0])
                    return false;
                one.remove_prefix(1);
                other.remove_prefix(1);
                continue;
            }
            std::size_t a = 0;
            std::size_t b = 0;
            pid_t x = 0;
            pid_t y = 0;
            // Nine digits at most, so that the number fits a 32-bit pid_t; a longer one is
            // compared in pieces.
            for (; a < one.size() && digit(one[a]) && a < 9; ++a)
                x = x * 10 + (one[a] - '0');
            for (; b < other.size() && digit(other[b]) && b < 9; ++b)
                y = y * 10 + (other[b] - '0');
            // Different numbers are taken as PIDs for now: exit codes 0 and 1 become a pair, which
            // closed() refuses unless the pass made and ended a process 0.
            if (one.substr(0, a) != other.substr(0, b) && !pids(x, y))
                return false;
            one.remove_prefix(a);
            other.remove_prefix(b);
        }
        return one.empty() && other.empty();
    }

    std::map<pid_t, pid_t> pairs_;
    std::map<pid_t, pid_t> backs_;
    std::set<pid_t> made_;
    std::set<pid_t> ended_;
};

// Both stretches must lie within events; the caller sees to that.
bool identical(const std::vector<Event>& events, std::size_t one, std::size_t other, std::size_t length)
{
    Match match;
    for (std::size_t at = 0; at < length; ++at)
        if (!match.events(events[one + at], events[other + at]))
            return false;
    return match.closed();
}

} // namespace

std::vector<Passes> identical_passes(const std::vector<Event>& events)
{
    // For each fork, where its process forks next.
    std::vector<std::size_t> next_fork(events.size(), 0);
    std::unordered_map<pid_t, std::size_t> later;
    // Backwards, so that later holds the nearest fork after this one. 0 can mean none, as a next
    // fork never has index 0.
    for (std::size_t at = events.size(); at-- > 0;) {
        if (events[at].kind != Kind::fork)
            continue;
        const auto found = later.find(events[at].pid);
        next_fork[at] = found == later.end() ? 0 : found->second;
        later[events[at].pid] = at;
    }
    std::vector<Passes> runs;
    for (std::size_t at = 0; at < events.size();) {
        const std::size_t length = next_fork[at] > at ? next_fork[at] - at : 0;
        std::size_t count = 1;
        // The bound is tested before identical() reads. Each pass is compared with the first, not
        // with its neighbour.
        while (length > 0 && at + (count + 1) * length <= events.size() &&
            identical(events, at, at + count * length, length))
            ++count;
        if (count < 2) {
            ++at;
            continue;
        }
        runs.push_back({at, length, count});
        // Goes on after the run, so that runs never overlap: 3 passes of 5 events from 4 lead to
        // 19.
        at += count * length;
    }
    return runs;
}

} // namespace procwatch
