// SPDX-License-Identifier: MIT
// The heart of procwatch, without any reading of the kernel: what a look at
// the process table found (processes), which of them are followed, and what
// changed between two looks (events). Everything here is a pure function of
// its arguments, so each transition is tested with made-up processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace procwatch {

// A set of signals, bit n-1 for signal n, as /proc/<pid>/status shows them.
using SignalSet = std::uint64_t;

constexpr bool has(SignalSet set, int signal)
{
    return ((set >> (signal - 1)) & 1U) != 0;
}

// What one look found out about one process.
struct Process {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';        // the letter ps shows: R, S, D, Z, T, ...
    std::string command;     // the command name, at most 15 characters
    std::uint64_t start = 0; // start time in clock ticks after boot; tells a reused PID apart
    SignalSet caught = 0;    // SigCgt
    SignalSet ignored = 0;   // SigIgn
    SignalSet blocked = 0;   // SigBlk
    SignalSet pending = 0;   // SigPnd and ShdPnd
    friend bool operator==(const Process&, const Process&) = default;
};

// In state X a process has been collected and is only being torn down; its
// parent then reads as 0. It is gone, neither adopted nor new.
inline bool torn_down(const Process& process)
{
    return process.state == 'X';
}

enum class Disposition { standard, ignored, caught };

Disposition disposition(const Process& process, int signal);
std::string_view word(Disposition disposition); // "default", "ignored", "caught"
std::string signal_name(int signal);            // "SIGINT", "SIGRTMIN+1", ...
std::string state_text(char state);             // "Z (zombie)"
constexpr int last_signal = 64;

// A process to follow: a PID, or a command name matched exactly.
struct Target {
    std::variant<pid_t, std::string> what;
    friend bool operator==(const Target&, const Target&) = default;
};
// "4711" is a PID, anything else a name.
Target parse_target(std::string_view text);

enum class Kind { seen, created, exec, state, parent, signal, gone, fork, received, wait, exit, unwatched };
std::string_view word(Kind kind); // "seen", "new", "exec", ...

struct Event {
    double time = 0; // seconds since procwatch started
    pid_t pid = 0;
    std::string command; // the process's command name (the new one after an exec)
    Kind kind = Kind::seen;
    std::string details;
    friend bool operator==(const Event&, const Event&) = default;
};

// One log line: TIME PID COMMAND EVENT DETAILS, without the line break.
// A backslash or a byte that would end the line is written as \ooo in
// octal, and so is a blank in COMMAND, which may hold any byte but NUL
// ("Web Content"): each line stays one line, and COMMAND one field.
std::string log_line(const Event& event);
// A command name as the screen's tree shows it: escaped as in a log line,
// but for its blanks, so that a tab cannot shift the columns.
std::string shown_command(std::string_view command);

// The details of seen and new: "parent 4700, state S (sleeping)", then
// every signal not at its default, as ", SIGINT caught".
std::string description(const Process& process);
// The details of the events a trace sees, from a status word as wait(2)
// reports it: "collected 4712, status 0x0200, exit code 2";
// "code 2", "killed by SIGTERM" or "killed by SIGABRT, core dumped";
// "SIGINT, caught".
std::string wait_details(pid_t child, int status);
std::string exit_details(int status);
std::string received_details(int signal, Disposition disposition);
// The details of unwatched, the last line of a process that runs on after
// a signal to procwatch ended the story: "after SIGTERM to procwatch".
std::string unwatched_details(int signal);

// What the kernel makes of a process without being asked again: a child
// just forked is a copy of its parent but for its PID, its parent and its
// pending signals; after an exec a process has its handlers back at their
// default, and what it ignored stays ignored.
Process forked(const Process& parent, pid_t child);
Process executed(const Process& before, const std::string& command);

// An exec whose new program cannot be named any more: the process ended
// and was collected before its name was read. Its COMMAND from then on is
// "?", and its details say why: "cmdmenu -> ? (ended before its name was read)".
constexpr std::string_view unknown_command = "?";
std::string unnamed_exec_details(const std::string& before);
bool names_no_program(const Event& exec);

// What changed in one process between two looks: exec, state, parent and
// signal events, in this order. Both must be the same process (same PID
// and start time).
std::vector<Event> changes(const Process& before, const Process& after, double time);

// The followed processes from look to look. Each look hands over the
// processes read this time: at least every followed one that still exists
// and every process that may be new since the last look. A followed process
// missing from a look is gone.
class Tracker {
public:
    explicit Tracker(std::vector<Target> targets);

    std::vector<Event> look(const std::vector<Process>& table, double time);

    // The followed processes as the last look found them, by PID.
    const std::map<pid_t, Process>& followed() const { return followed_; }
    // Whether anything was followed yet, and whether all of that is gone.
    bool started() const { return started_; }
    bool all_gone() const { return started_ && followed_.empty(); }
    // The PID targets that the first look did not find.
    const std::vector<pid_t>& missing() const { return missing_; }

    // What the kernel's events tell between two looks: a process that joins
    // the followed ones, one to change, and one that is gone.
    bool matches(const Process& process) const;
    void join(const Process& process);
    Process* find(pid_t pid);
    void leave(pid_t pid);

private:
    std::vector<Target> targets_;
    std::map<pid_t, Process> followed_;
    std::vector<pid_t> missing_;
    bool first_ = true;
    bool started_ = false;
};

} // namespace procwatch
