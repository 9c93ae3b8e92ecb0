// SPDX-License-Identifier: MIT
// The follow mode's kernel side: what each way of seeing needs, and one
// poll that waits for all of it. With the kernel programs it hears every
// fork, exec, signal, wait and exit of the followed processes alone; with
// the process-events connector every fork, exec and exit of the system;
// without the privilege it looks every interval and holds a pidfd for each
// followed process, which tells its end; with --poll it only looks.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connector.h"
#include "follow.h"
#include "options.h"
#include "pidfds.h"
#include "proc.h"
#include "programs.h"

namespace procwatch {

class Watcher {
public:
    explicit Watcher(const Options& options);

    // The first look, which finds the targets.
    std::vector<Event> first();
    Tracker& tracker() { return tracker_; }
    // How it sees: "every event from kernel programs", or "looking every
    // 100 ms"; and what that may miss, and why it fell back to it, empty
    // with the kernel programs.
    std::string sight() const;
    std::string caveat() const;

    // What one wait brought: lines to tell, messages for standard error,
    // whether input is waiting, and whether a signal came or a look was
    // made, either a time to redraw.
    struct Step {
        std::vector<Event> events;
        std::vector<std::string> notices;
        bool input = false;
        bool redraw = false;
    };
    // Waits until there is something to tell or to redraw: the kernel's
    // events, a pidfd, the next look, or input on fd (none when negative).
    Step wait(int fd);

private:
    enum class Way { programs, events, pidfds, looks };
    std::vector<Event> look(bool full);
    int until_next_look() const;  // in milliseconds, for poll
    Reader reader();              // the kernel's messages waiting now
    Reader records();             // the kernel programs' records waiting now, if they are at work
    bool records_waiting() const; // whether the kernel programs have written since the last read
    int events_fd() const;        // where they wait; negative with none
    void follow_in_kernel();      // the programs follow what the tracker follows
    void read_events(Step& step);
    void ask_collections(Step& step);
    void tell_lost(Step& step);
    void handle_pidfds(const std::vector<pollfd>& fds, std::size_t from, const std::vector<pid_t>& pids, Step& step);
    void keep_pidfds(std::vector<Event>& out);
    static std::uint64_t now();

    Options options_;
    std::string refused_; // why the kernel programs are not at work, where asked for
    std::unique_ptr<Programs> programs_;
    std::set<pid_t> in_kernel_; // the PIDs handed to the programs
    ProcessTable table_;
    Looker looker_;
    Tracker tracker_;
    std::unique_ptr<Connector> connector_;
    Pidfds pidfds_;
    Follower follower_;
    bool waits_for_names_; // any exec may start a program a name asks for
    Way way_;
    std::uint64_t next_look_ = 0;
    std::vector<pid_t> without_pidfd_; // where the kernel would not give one
    bool lost_ = false;                // the kernel dropped messages since the last notice
};

} // namespace procwatch
