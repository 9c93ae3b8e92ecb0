// SPDX-License-Identifier: MIT
// The process table as a story's events tell it, whoever told them: the
// follow mode's looks and the kernel's events, a trace, or a log read back.
// A renderer that knows the story alone draws every source the same way.
// Pure: events in, processes out.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core.h"

namespace procwatch {

class Story {
public:
    // Takes in the next event. Details that do not read as procwatch writes
    // them change nothing: a log may come from anywhere.
    void tell(const Event& event);

    // Every process told of, as last told: the live ones, and the gone ones
    // until they are forgotten. Only what events tell is known: the PID,
    // the parent, the state, the command and the dispositions.
    const std::map<pid_t, Process>& processes() const { return processes_; }
    // When each gone process went.
    const std::map<pid_t, double>& gone() const { return gone_; }
    // A gone process no longer wanted.
    void forget(pid_t pid);

    // Whether any process was told of, and whether every one of them is gone
    // or no longer watched: nothing more is to be told of them.
    bool started() const { return started_; }
    bool ended() const;

private:
    std::map<pid_t, Process> processes_;
    std::map<pid_t, double> gone_;
    std::set<pid_t> unwatched_;
    bool started_ = false;
};

// The signal that signal_name calls name; none for any other text.
std::optional<int> signal_number(std::string_view name);

// A process as the details of its seen or new event describe it, which
// description wrote: its parent, its state and its dispositions. Parts that
// do not read so are left at their defaults.
Process described(pid_t pid, const std::string& command, std::string_view details);

} // namespace procwatch
