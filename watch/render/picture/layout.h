// SPDX-License-Identifier: MIT
// The process graph of a log, before any drawing: events in, lanes, rows,
// marks and arrows out. Time goes down in the order of the events, so that
// a child that lives a millisecond and a parent that waits for seconds are
// both readable: events of one moment (the same TIME in the log) share a
// row where their marks and arrows keep clear of each other, and each
// other moment begins a row. One lane for each process alive at once, a
// freed lane taken again by the next new process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"

namespace procwatch {

// How a stretch of a lane goes on: running, ended and not yet collected,
// or ended and collected at the same moment, without a zombie period.
enum class Style { running, zombie, reaped };

// A stretch of one lane, from the row of one event to the row of another.
struct Segment {
    int lane = 0;
    std::size_t from = 0;
    std::size_t to = 0;
    Style style = Style::running;
    bool open = false;    // the log ends while it goes on
    std::string why = {}; // why it is open, unless a note on its lane says so
    friend bool operator==(const Segment&, const Segment&) = default;
};

enum class MarkKind {
    head,        // a lane begins: PID and command
    exec,        // a new program
    received,    // a signal arrives, and what its disposition does
    disposition, // a signal's disposition changes
    state,       // a new state, as a look found it
    exit,        // the process ends: exit code or signal
    gone,        // out of the process table
    adopted,     // a new parent that is not in the picture
    note,        // an event the graph has no arrow for
};

// A mark on a lane at the row of its event, with its label.
struct Mark {
    MarkKind kind = MarkKind::note;
    int lane = 0;
    std::size_t row = 0;
    std::string text;
    std::size_t event = 0; // the first event it tells
    std::size_t told = 1;  // how many events of its process it tells, from event on
    friend bool operator==(const Mark&, const Mark&) = default;
};

enum class ArrowKind {
    fork,     // parent to child, into the child's head
    wait,     // the collected child to its parent
    adoption, // the adopted child to its new parent
};

struct Arrow {
    ArrowKind kind = ArrowKind::fork;
    int from_lane = 0;
    std::size_t from_row = 0;
    int to_lane = 0;
    std::size_t to_row = 0;
    std::string text;
    std::size_t event = 0; // the event the arrow tells
    friend bool operator==(const Arrow&, const Arrow&) = default;
};

// Rows drawn once for a run of identical passes.
struct Repeat {
    std::size_t from = 0; // the rows of the pass drawn
    std::size_t to = 0;
    std::size_t count = 0; // the passes it stands for
    std::size_t first = 0; // the run's first event and its last
    std::size_t last = 0;
    friend bool operator==(const Repeat&, const Repeat&) = default;
};

struct Layout {
    int lanes = 0; // the most processes alive at once
    std::size_t rows = 0;
    std::vector<std::size_t> firsts; // for each row, its first event
    std::vector<double> gaps;        // for each row, the seconds since the row above when that is long, else 0
    std::vector<Segment> segments;
    std::vector<Mark> marks;   // in the order of their rows
    std::vector<Arrow> arrows; // in the order of their events
    std::vector<Repeat> repeats;
    // The events after the last row drawn, for a log too long for one
    // picture, and the first of them.
    std::size_t not_drawn = 0;
    std::size_t resume = 0;
    std::size_t crowded = 0; // the first event whose process finds no lane but beyond most_lanes, or 0
};

// The most rows a picture holds, a gap counting as a row: as many as
// renderers take, which refuse pictures of more than 32767 pixels a side.
constexpr std::size_t most_rows = 1000;
// And the most lanes, each up to 340 pixels wide.
constexpr int most_lanes = 80;

// The seconds between two rows from which the gap says so.
constexpr double long_gap = 1.0;

// A run of identical passes is drawn once, unless every_event.
Layout lay_out(const std::vector<Event>& events, bool every_event = false);

// A command for a label: at most longest_name characters, the rest an ellipsis.
constexpr std::size_t longest_name = 24;
std::string shortened(std::string_view command);

// "2.5 s", "42 s", "12 min", "3.5 h".
std::string duration_text(double seconds);
// "2.5 s later", ...
std::string gap_text(double seconds);

} // namespace procwatch
