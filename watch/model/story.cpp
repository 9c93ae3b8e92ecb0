// SPDX-License-Identifier: MIT
#include "story.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace procwatch {

namespace {

// The whole text must be one non-negative decimal number that fits a pid_t: "4700" gives 4700,
// while "", "-1", "4700x" and a number too large give nothing.
std::optional<pid_t> number(std::string_view text)
{
    pid_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// What comes after the arrow of a change, "S (sleeping) -> Z (zombie)".
std::optional<std::string_view> after_arrow(std::string_view details)
{
    const auto arrow = details.find(" -> ");
    if (arrow == std::string_view::npos)
        return std::nullopt;
    return details.substr(arrow + 4);
}

// Keeps caught and ignored exclusive: setting the bit in one mask clears it in the other, and the
// default clears both. SIGINT, signal 2, is bit 0x2. Any other word leaves the process as it was.
// The signal must be from 1 to 64 for the shift to be valid, which holds for whatever
// signal_number returns.
void set_disposition(Process& process, int signal, std::string_view disposition)
{
    const SignalSet bit = SignalSet{1} << (signal - 1);
    if (disposition == word(Disposition::caught)) {
        process.caught |= bit;
        process.ignored &= ~bit;
    } else if (disposition == word(Disposition::ignored)) {
        process.ignored |= bit;
        process.caught &= ~bit;
    } else if (disposition == word(Disposition::standard)) {
        process.caught &= ~bit;
        process.ignored &= ~bit;
    }
}

// "SIGINT caught": a signal and its disposition, false for anything else.
bool read_disposition(Process& process, std::string_view text)
{
    const auto blank = text.find(' ');
    const auto signal = signal_number(text.substr(0, blank));
    // Without a blank the name searched for is the whole text, so a bare "SIGINT" does give a
    // signal; it is the test for npos that turns it down.
    if (blank == std::string_view::npos || !signal)
        return false;
    set_disposition(process, *signal, text.substr(blank + 1));
    return true;
}

// "S (sleeping)": the letter, when the words are there too.
std::optional<char> read_state(std::string_view text)
{
    if (text.size() < 4 || text[1] != ' ' || text[2] != '(' || !text.ends_with(')'))
        return std::nullopt;
    return text.front();
}

} // namespace

std::optional<int> signal_number(std::string_view name)
{
    // Searches through signal_name itself instead of keeping a second table, so that reading and
    // writing names cannot drift apart.
    for (int signal = 1; signal <= last_signal; ++signal)
        if (signal_name(signal) == name)
            return signal;
    return std::nullopt;
}

Process described(pid_t pid, const std::string& command, std::string_view details)
{
    Process process{.pid = pid, .command = command};
    // Takes one part off the front in each round: "parent 4700, state S (sleeping), SIGINT caught"
    // sets ppid to 4700, then state to S, then the caught bit of SIGINT.
    for (std::string_view rest = details; !rest.empty();) {
        const auto comma = rest.find(", ");
        const std::string_view part = rest.substr(0, comma);
        // The last part has no comma and must empty the rest explicitly: npos + 2 wraps round to
        // 1, and the loop would go on with the same text less its first character.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
        if (part.starts_with("parent ")) {
            process.ppid = number(part.substr(7)).value_or(process.ppid);
        } else if (part.starts_with("state ")) {
            process.state = read_state(part.substr(6)).value_or(process.state);
        } else {
            read_disposition(process, part);
        }
    }
    return process;
}

void Story::tell(const Event& event)
{
    if (event.kind == Kind::seen || event.kind == Kind::created) {
        // A PID told of anew is another process, whatever had it before.
        processes_[event.pid] = described(event.pid, event.command, event.details);
        gone_.erase(event.pid);
        unwatched_.erase(event.pid);
        started_ = true;
        return;
    }
    const auto found = processes_.find(event.pid);
    // Only a seen or new event brings a process in. Other events for an unknown PID are dropped,
    // and a gone process stays as it was last told.
    if (found == processes_.end() || gone_.contains(event.pid))
        return;
    Process& process = found->second;
    const auto changed = after_arrow(event.details);
    switch (event.kind) {
    case Kind::exec:
        process.command = event.command;
        break;
    case Kind::state:
        if (changed)
            process.state = read_state(*changed).value_or(process.state);
        break;
    case Kind::parent:
        if (changed)
            process.ppid = number(changed->substr(0, changed->find(' '))).value_or(process.ppid);
        break;
    case Kind::signal:
        // "SIGINT default -> caught"
        if (const auto signal = signal_number(event.details.substr(0, event.details.find(' '))); signal && changed)
            set_disposition(process, *signal, *changed);
        break;
    case Kind::exit:
        // Ended, and not yet collected: a zombie until its gone is told.
        process.state = 'Z';
        break;
    case Kind::gone:
        // The entry in processes_ stays, so that a gone process can still be shown until forget
        // removes it.
        gone_[event.pid] = event.time;
        unwatched_.erase(event.pid);
        break;
    case Kind::unwatched:
        unwatched_.insert(event.pid);
        break;
    case Kind::seen:
    case Kind::created:
    case Kind::fork: // the child's own new event follows
    case Kind::received:
    case Kind::wait: // the collected child's gone follows
        break;
    }
}

void Story::forget(pid_t pid)
{
    // A PID that is not marked gone is left alone, so a live process cannot be forgotten by
    // mistake.
    if (gone_.erase(pid) != 0)
        processes_.erase(pid);
}

bool Story::ended() const
{
    // all_of is true for an empty map, so a story whose processes were all forgotten has still
    // ended; started_ keeps one that has not begun from counting as ended.
    return started_ && std::ranges::all_of(processes_, [this](const auto& entry) {
        return gone_.contains(entry.first) || unwatched_.contains(entry.first);
    });
}

} // namespace procwatch
