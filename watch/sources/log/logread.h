// SPDX-License-Identifier: MIT
// procwatch's log read back: each line into the Event that log_line wrote
// it from, so that --draw is one more renderer of the same events. Bytes
// in, events out; the reading of a file is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"

namespace procwatch {

// The event of one log line, without its line break; none when the line
// is not one that log_line writes.
std::optional<Event> read_log_line(std::string_view line);

// A field of a log line with each \ooo turned back into its byte; a
// backslash that starts no such escape stays as it is.
std::string unescaped(std::string_view field);

// A whole log, fed in pieces of any size as they are read. Blank lines are
// left out; the first line that is not a log line ends the reading.
class LogReader {
public:
    // The longest line taken: far above any line procwatch writes, and a
    // bound on the memory a file without line breaks can take.
    static constexpr std::size_t longest_line = 64 * 1024;

    // False once a line was not a log line; the rest is not looked at.
    bool feed(std::string_view bytes);
    // The end of the log: a last line without its line break counts too.
    bool finish();

    // The number of the first line that was not a log line, from 1; 0 while
    // every line was one.
    std::size_t bad_line() const { return bad_line_; }
    std::vector<Event>& events() { return events_; }
    // The line each event was read from, as it was.
    const std::vector<std::string>& lines() const { return texts_; }
    // The events read since the last take, kept no more, nor their lines:
    // a log followed for hours is not held twice.
    std::vector<Event> take();

private:
    bool take(std::string_view line);

    std::string partial_; // a line whose line break has not come yet
    std::vector<Event> events_;
    std::vector<std::string> texts_;
    std::size_t lines_ = 0;
    std::size_t bad_line_ = 0;
};

} // namespace procwatch
