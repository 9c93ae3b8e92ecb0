// SPDX-License-Identifier: MIT
#include "core.h"

#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <cstdio>
#include <cstring> // sigabbrev_np

// The words are marked for xgettext: the screen and the picture translate
// them, the log writes them as they are.
#include "language.h"

namespace procwatch {

// Models processes and what happens to them: it puts differences between two states of a process
// into English details and keeps the set of followed processes. Tracker::look takes one process
// table after another, reports what left, passes what stayed through changes and lets new matches
// and descendants join. Between looks, join, find and leave alter the same set, with forked and
// executed giving the state expected after a fork or an exec. The first look differs from later
// ones: only until it ends do PID targets match, and what it finds is seen rather than new.
Disposition disposition(const Process& process, int signal)
{
    // Caught wins should a signal be in both sets.
    if (has(process.caught, signal))
        return Disposition::caught;
    return has(process.ignored, signal) ? Disposition::ignored : Disposition::standard;
}

// Each result must be a whole literal: spoken passes its data() to gettext, which reads up to the
// NUL.
std::string_view word(Disposition disposition)
{
    switch (disposition) {
    case Disposition::ignored:
        return N_("ignored");
    case Disposition::caught:
        return N_("caught");
    case Disposition::standard:
        break;
    }
    return N_("default");
}

std::string signal_name(int signal)
{
    if (const char* abbreviation = sigabbrev_np(signal); abbreviation != nullptr)
        return std::string("SIG") + abbreviation;
    // glibc keeps the first real-time signals for itself, so SIGRTMIN is
    // above the kernel's first real-time signal.
    if (signal == SIGRTMAX)
        return "SIGRTMAX";
    // Where SIGRTMIN is 34, signal 37 becomes SIGRTMIN+3.
    if (signal > SIGRTMIN && signal < SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    if (signal == SIGRTMIN)
        return "SIGRTMIN";
    // Numbers without a name still give a usable word: 33 becomes SIG33 where SIGRTMIN is 34.
    return "SIG" + std::to_string(signal);
}

std::string state_text(char state)
{
    const char* words = N_("unknown");
    switch (state) {
    case 'R':
        words = N_("running");
        break;
    case 'S':
        words = N_("sleeping");
        break;
    case 'D':
        words = N_("disk sleep");
        break;
    case 'T':
        words = N_("stopped");
        break;
    case 't':
        words = N_("tracing stop");
        break;
    case 'Z':
        words = N_("zombie");
        break;
    case 'X':
        words = N_("dead");
        break;
    case 'P':
        words = N_("parked");
        break;
    case 'I':
        words = N_("idle");
        break;
    default:
        break;
    }
    // spoken_state_text takes this form apart by position: letter, blank, bracket, word, bracket.
    // An unlisted letter is kept, as in "W (unknown)".
    return std::string(1, state) + " (" + words + ")";
}

Target parse_target(std::string_view text)
{
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a positive number that fits a pid_t. "4711" is a PID; "12ab", "0",
    // "-5" and a number too large are taken as names.
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && pid > 0)
        return {pid};
    return {std::string(text)};
}

// These words are part of the log format. spoken_line also cuts the word off the end of a line by
// its length, so log_line must write exactly this text.
std::string_view word(Kind kind)
{
    switch (kind) {
    case Kind::seen:
        return N_("seen");
    case Kind::created:
        return N_("new");
    case Kind::exec:
        return N_("exec");
    case Kind::state:
        return N_("state");
    case Kind::parent:
        return N_("parent");
    case Kind::signal:
        return N_("signal");
    case Kind::fork:
        return N_("fork");
    case Kind::received:
        return N_("received");
    case Kind::wait:
        return N_("wait");
    case Kind::exit:
        return N_("exit");
    case Kind::unwatched:
        return N_("unwatched");
    case Kind::gone:
        break;
    }
    return N_("gone");
}

namespace {

// As /proc/self/mountinfo writes a blank in a path, so that it reads back.
std::string escaped(std::string_view text, bool blanks)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes of UTF-8 text are negative and would pass for control
        // characters; unsigned, they stay above 0x7f and are copied as they are.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\' || (blanks && c == ' ')) {
            // Always three octal digits, so a digit that follows in the text cannot be read as
            // part of the escape: a newline, byte 10, becomes \012. The backslash is escaped too,
            // or a name holding those four characters would look the same.
            const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                static_cast<char>('0' + ((byte >> 3) & 7)), static_cast<char>('0' + (byte & 7))};
            result.append(octal, sizeof octal);
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace

std::string log_line(const Event& event)
{
    char time[32];
    // printf takes the decimal point from LC_NUMERIC, which speak_the_users_language sets back to
    // "C" for this reason.
    std::snprintf(time, sizeof time, "%.3f", event.time);
    // Blanks separate the fields, so those within the command are escaped; the details come last
    // and may keep theirs.
    std::string line = std::string(time) + " " + std::to_string(event.pid) + " " + escaped(event.command, true) + " ";
    line += word(event.kind);
    if (!event.details.empty())
        line.append(" ").append(escaped(event.details, false));
    return line;
}

std::string shown_command(std::string_view command)
{
    // Blanks stay readable, while control bytes do not reach the screen raw: an escape character,
    // 0x1b, shows as \033.
    return escaped(command, false);
}

std::string description(const Process& process)
{
    // The pieces are joined by ", " because spoken_details splits there to translate each one:
    // "parent 4700, state S (sleeping), SIGINT caught".
    std::string text = "parent " + std::to_string(process.ppid) + ", state " + state_text(process.state);
    for (int signal = 1; signal <= last_signal; ++signal) {
        const Disposition d = disposition(process, signal);
        if (d != Disposition::standard)
            text += ", " + signal_name(signal) + " " + std::string(word(d));
    }
    return text;
}

// status is the word that wait fills in, not an exit code: 0x0300 gives "code 3", and 0x008b gives
// "killed by SIGSEGV, core dumped".
std::string exit_details(int status)
{
    // As a shell says it: the status word tells whether a core was written.
    if (WIFSIGNALED(status))
        return "killed by " + signal_name(WTERMSIG(status)) + (WCOREDUMP(status) ? ", core dumped" : "");
    return "code " + std::to_string(WEXITSTATUS(status));
}

std::string wait_details(pid_t child, int status)
{
    char hex[8];
    // The mask leaves at most four digits, which fit in hex with their NUL. A status of 0x0300
    // from child 4711 reads "collected 4711, status 0x0300, exit code 3".
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(status) & 0xffffU);
    std::string text = "collected " + std::to_string(child) + ", status 0x" + hex + ", ";
    if (WIFSIGNALED(status))
        return text + exit_details(status);
    // The exit code as the demonstrations report it: bits 8 to 15.
    return text + "exit code " + std::to_string((status & 0xff00) >> 8);
}

std::string received_details(int signal, Disposition disposition)
{
    if (disposition == Disposition::standard)
        return signal_name(signal) + ", default action";
    return signal_name(signal) + ", " + std::string(word(disposition));
}

std::string unwatched_details(int signal)
{
    return "after " + signal_name(signal) + " to procwatch";
}

Process forked(const Process& parent, pid_t child)
{
    // A child inherits its parent's command and dispositions, so a copy is right for these. The
    // start time is copied as well and has to be replaced before the next look compares it.
    Process process = parent;
    process.pid = child;
    process.ppid = parent.pid;
    process.state = 'R';
    // Signals pending for the parent are not inherited across a fork.
    process.pending = 0;
    return process;
}

Process executed(const Process& before, const std::string& command)
{
    Process process = before;
    process.command = command;
    // An exec puts caught signals back to their default, since the handlers are gone with the old
    // program; ignored ones stay ignored.
    process.caught = 0;
    return process;
}

namespace {
// Written by unnamed_exec_details and recognised by names_no_program, so both share it.
// spoken_details cuts at the last " -> ", which must remain the one at its start.
constexpr std::string_view unnamed_exec_end = " -> ? (ended before its name was read)";
} // namespace

std::string unnamed_exec_details(const std::string& before)
{
    return before + std::string(unnamed_exec_end);
}

bool names_no_program(const Event& exec)
{
    return exec.kind == Kind::exec && exec.details.ends_with(unnamed_exec_end);
}

// Both states must belong to the same process: neither PID nor start time is compared here. Events
// come out in a fixed order, exec first, and carry the command after the change.
std::vector<Event> changes(const Process& before, const Process& after, double time)
{
    std::vector<Event> events;
    const auto add = [&](Kind kind, std::string details) {
        events.push_back({time, after.pid, after.command, kind, std::move(details)});
    };
    if (after.command != before.command)
        add(Kind::exec, before.command + " -> " + after.command);
    if (after.state != before.state)
        add(Kind::state, state_text(before.state) + " -> " + state_text(after.state));
    if (after.ppid != before.ppid)
        add(Kind::parent, std::to_string(before.ppid) + " -> " + std::to_string(after.ppid) + " (adopted)");
    for (int signal = 1; signal <= last_signal; ++signal) {
        // Dispositions are compared, not the raw sets, so a change that leaves the outcome the
        // same tells nothing. After executed, a handler for SIGINT gives "SIGINT caught ->
        // default".
        const Disposition was = disposition(before, signal);
        const Disposition is = disposition(after, signal);
        if (was != is)
            add(Kind::signal, signal_name(signal) + " " + std::string(word(was)) + " -> " + std::string(word(is)));
    }
    return events;
}

Tracker::Tracker(std::vector<Target> targets) : targets_(std::move(targets)) {}

namespace {
// The kernel keeps this much of a program's file name as its command name.
constexpr std::size_t command_size = 15;
} // namespace

bool Tracker::matches(const Process& process) const
{
    // One matching target is enough. For names, "systemd-journald" is cut to "systemd-journal"
    // before it is compared.
    for (const Target& target : targets_) {
        // A longer name is the file name of a program whose command name is
        // its first 15 bytes: follow it all the same.
        if (const auto* name = std::get_if<std::string>(&target.what);
            name != nullptr && std::string_view(*name).substr(0, command_size) == process.command)
            return true;
        // A PID names the process that has it when procwatch starts, not a
        // later one that gets the same number.
        if (const auto* pid = std::get_if<pid_t>(&target.what); pid != nullptr && first_ && *pid == process.pid)
            return true;
    }
    return false;
}

std::vector<Event> Tracker::look(const std::vector<Process>& table, double time)
{
    // Holds pointers into table, so it serves this call alone; followed_ gets copies.
    std::map<pid_t, const Process*> now;
    for (const Process& process : table)
        if (!torn_down(process))
            now.emplace(process.pid, &process);

    std::vector<Event> events;
    for (auto it = followed_.begin(); it != followed_.end();) {
        Process& before = it->second;
        const auto found = now.find(before.pid);
        // The same PID with another start time is another process.
        if (found == now.end() || found->second->start != before.start) {
            // The event is made before the erase, which ends the life of what before refers to. If
            // the PID has a new owner, that one may still join below, in the same look.
            events.push_back({time, before.pid, before.command, Kind::gone, {}});
            it = followed_.erase(it);
            continue;
        }
        // Must come before the assignment below, which overwrites the old state.
        const auto changed = changes(before, *found->second, time);
        events.insert(events.end(), changed.begin(), changed.end());
        before = *found->second;
        ++it;
    }

    // New: what a target names, and every descendant of a followed process.
    // A child may come before its parent in PID order once PIDs wrap around,
    // so go round until nothing more joins.
    for (bool joined = true; joined;) {
        joined = false;
        for (const auto& [pid, process] : now) {
            // If 300 is a child of 32000, the first round passes over 300, then takes 32000 in;
            // the second round finds the parent followed and adds 300.
            if (followed_.contains(pid) || !(matches(*process) || followed_.contains(process->ppid)))
                continue;
            followed_.emplace(pid, *process);
            events.push_back({time, pid, process->command, first_ ? Kind::seen : Kind::created, description(*process)});
            joined = true;
        }
    }

    // Comes after the joining, which still needs first_ to match PIDs and to choose seen over
    // created. A PID that is not followed by now is noted as missing, as no later look can match
    // it.
    if (first_) {
        for (const Target& target : targets_)
            if (const auto* pid = std::get_if<pid_t>(&target.what); pid != nullptr && !followed_.contains(*pid))
                missing_.push_back(*pid);
        first_ = false;
    }
    // Stays true once set, even when the last followed process has gone.
    started_ = started_ || !followed_.empty();
    return events;
}

void Tracker::join(const Process& process)
{
    // Replaces an entry that has the same PID, and makes no event: telling it is up to the caller.
    followed_[process.pid] = process;
    started_ = true;
}

Process* Tracker::find(pid_t pid)
{
    const auto found = followed_.find(pid);
    // Points at the tracker's own entry, so that the caller can change it in place; it must not be
    // used once leave or a look has removed the process.
    return found == followed_.end() ? nullptr : &found->second;
}

void Tracker::leave(pid_t pid)
{
    // Without effect for a PID that is not followed. No event is made, so whoever needs the
    // command for one must read it first, as Follower::gone does.
    followed_.erase(pid);
}

} // namespace procwatch
