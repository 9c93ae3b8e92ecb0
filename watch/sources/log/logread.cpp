// SPDX-License-Identifier: MIT
#include "logread.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

namespace procwatch {

namespace {

// read_kind looks a word up only among these, so a line whose kind is not listed counts as no log
// line.
constexpr Kind all_kinds[] = {Kind::seen, Kind::created, Kind::exec, Kind::state, Kind::parent, Kind::signal,
    Kind::gone, Kind::fork, Kind::received, Kind::wait, Kind::exit, Kind::unwatched};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The text up to the next blank, taken off the front of rest.
std::string_view next_field(std::string_view& rest)
{
    // Without a blank, find gives npos; the size in its place makes the last field run to the end
    // and keeps remove_prefix in range.
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, end);
    // The blank itself stays in front, for blank() to take.
    rest.remove_prefix(end);
    return field;
}

// Takes the blank between two fields.
bool blank(std::string_view& rest)
{
    if (!rest.starts_with(' '))
        return false;
    rest.remove_prefix(1);
    return true;
}

// Seconds, as log_line writes them: digits, and a fraction after a point.
std::optional<double> read_time(std::string_view text)
{
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    // from_chars alone would also take "-1", "1e5" or "inf", so the digits are checked first; "5."
    // and ".5" are refused as well.
    if (whole.empty() || !std::ranges::all_of(whole, is_digit) ||
        (point != std::string_view::npos && (fraction.empty() || !std::ranges::all_of(fraction, is_digit))))
        return std::nullopt;
    double time = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), time);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return time;
}

std::optional<pid_t> read_pid(std::string_view text)
{
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The first character must be a digit because from_chars accepts a minus sign. "12x" fails as
    // end stops before the x, and a number too large for pid_t fails by its error.
    if (text.empty() || !is_digit(text.front()) || error != std::errc() || end != text.data() + text.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

std::optional<Kind> read_kind(std::string_view text)
{
    const auto* const kind = std::ranges::find_if(all_kinds, [&](Kind each) { return word(each) == text; });
    if (kind == std::end(all_kinds))
        return std::nullopt;
    return *kind;
}

bool octal(char c)
{
    return c >= '0' && c <= '7';
}

} // namespace

std::string unescaped(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three octal digits, at most \377: one byte.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && field[i + 1] <= '3' &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            // For \040 this gives 0 << 6 | 4 << 3 | 0 = 32, a blank: so a command can hold one and
            // still be a single field.
            text += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            // The loop's own step passes the fourth character.
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::optional<Event> read_log_line(std::string_view line)
{
    // log_line writes every control byte as an escape: binary is no log.
    if (std::ranges::any_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    std::string_view rest = line;
    const auto time = read_time(next_field(rest));
    if (!time || !blank(rest))
        return std::nullopt;
    const auto pid = read_pid(next_field(rest));
    if (!pid || !blank(rest))
        return std::nullopt;
    // The command may be empty: two blanks in a row after the PID give that.
    const std::string_view command = next_field(rest);
    if (!blank(rest))
        return std::nullopt;
    const auto kind = read_kind(next_field(rest));
    if (!kind)
        return std::nullopt;
    // Details, when there are any, follow after one blank.
    if (!rest.empty() && (!blank(rest) || rest.empty()))
        return std::nullopt;
    // Unescaped only now that the fields are split, as a blank from an escape must not end the
    // command.
    return Event{*time, *pid, unescaped(command), *kind, unescaped(rest)};
}

bool LogReader::take(std::string_view line)
{
    // Blank lines count too, so that bad_line_ is the line's number in the log.
    ++lines_;
    if (std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t'; }))
        return true;
    auto event = read_log_line(line);
    if (!event) {
        bad_line_ = lines_;
        return false;
    }
    events_.push_back(std::move(*event));
    // Kept in step with events_: the same index gives an event and its line.
    texts_.emplace_back(line);
    return true;
}

bool LogReader::feed(std::string_view bytes)
{
    while (bad_line_ == 0 && !bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // Checked before anything is appended, so partial_ never grows past longest_line.
        if (partial_.size() + piece.size() > longest_line) {
            // take() has not counted this line yet, hence the one more.
            bad_line_ = lines_ + 1;
            break;
        }
        if (end == std::string_view::npos) {
            partial_.append(piece);
            break;
        }
        if (partial_.empty()) {
            take(piece);
        } else {
            // Fed "ab" and then "c\nd", this completes "abc", and the next round keeps "d" in
            // partial_.
            partial_.append(piece);
            take(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
    return bad_line_ == 0;
}

bool LogReader::finish()
{
    if (bad_line_ == 0 && !partial_.empty()) {
        take(partial_);
        // Emptied so that a second finish() does not take the line again.
        partial_.clear();
    }
    return bad_line_ == 0;
}

std::vector<Event> LogReader::take()
{
    // Only events and their lines go: lines_, partial_ and bad_line_ stay, so the numbering and a
    // half-read line carry on over the next feed.
    texts_.clear();
    return std::exchange(events_, {});
}

} // namespace procwatch
