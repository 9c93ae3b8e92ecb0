// SPDX-License-Identifier: MIT
#include "slides.h"

#include <algorithm>
#include <set>

namespace procwatch {

// Decides where a layout may be divided and copies a range of its rows into a Slide that stands as
// a layout of its own. Rows in the copy are counted from the slide's first row, while lanes keep
// their numbers. The cuts handed to slice are expected to have passed may_cut, since slice itself
// checks none and leaves out a repeat that crosses one. Both ends of a segment, arrow or repeat
// are included rows, but a slide's to is not.
bool may_cut(const Layout& layout, std::size_t row)
{
    if (row == 0 || row >= layout.rows)
        return true;
    // A cut at row falls between row - 1 and row. An arrow from row 3 to row 5 therefore forbids 4
    // and 5, but allows 3 and 6.
    const bool forked_across = std::ranges::any_of(layout.arrows, [&](const Arrow& arrow) {
        return arrow.kind == ArrowKind::fork && arrow.from_row < row && row <= arrow.to_row;
    });
    const bool repeated_across = std::ranges::any_of(
        layout.repeats, [&](const Repeat& repeat) { return repeat.from < row && row <= repeat.to; });
    return !forked_across && !repeated_across;
}

namespace {

// The head of the life that has lane at row from of the whole layout, with
// the command of its latest exec before then.
Mark head_at(const std::vector<Event>& events, const Layout& layout, int lane, std::size_t from)
{
    // Stays without text if the lane has no head before from.
    Mark head{MarkKind::head, lane, 0, "", 0};
    for (const Mark& mark : layout.marks) {
        // Stopping here relies on the marks being sorted by row.
        if (mark.row >= from)
            break;
        if (mark.lane != lane)
            continue;
        // A later head in the same lane replaces the earlier one, so the latest life wins. An exec
        // changes the text alone; the event stays that of the head.
        if (mark.kind == MarkKind::head) {
            head.text = mark.text;
            head.event = mark.event;
        } else if (mark.kind == MarkKind::exec && mark.event < events.size()) {
            head.text = shortened(events[mark.event].command);
        }
    }
    return head;
}

} // namespace

// Needs from < to, with to no further than the ends of firsts and gaps, as the iterators are not
// checked.
Slide slice(const std::vector<Event>& events, const Layout& layout, std::size_t from, std::size_t to)
{
    Slide slide;
    slide.from = from;
    slide.to = to;
    Layout& part = slide.layout;
    const bool last = to >= layout.rows;
    part.lanes = layout.lanes;
    part.rows = to - from;
    part.firsts.assign(layout.firsts.begin() + static_cast<std::ptrdiff_t>(from),
        layout.firsts.begin() + static_cast<std::ptrdiff_t>(to));
    part.gaps.assign(
        layout.gaps.begin() + static_cast<std::ptrdiff_t>(from), layout.gaps.begin() + static_cast<std::ptrdiff_t>(to));
    // These belong after the last row, so earlier slides keep the defaults.
    if (last) {
        part.not_drawn = layout.not_drawn;
        part.resume = layout.resume;
    }
    // A set, so that a lane gets one repeated head however many of its segments cross the cut, in
    // lane order.
    std::set<int> carried;
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Segment& segment = layout.segments[i];
        if (segment.from >= to || (segment.to < from && !segment.open))
            continue;
        Segment piece = segment;
        // A closed segment over rows 2 to 9, cut to rows 5 up to 8, becomes rows 0 to 2 with above
        // and below both set.
        piece.from = std::max(segment.from, from) - from;
        const bool below = segment.to >= to || (segment.open && !last);
        piece.to = std::min(segment.to, to - 1) - from;
        // A piece that goes on below has not reached its open end yet.
        if (below)
            piece.open = false;
        const bool above = segment.from < from;
        if (above)
            carried.insert(segment.lane);
        part.segments.push_back(piece);
        slide.whole.push_back(i);
        slide.above.push_back(above);
        slide.below.push_back(below);
    }
    for (const int lane : carried)
        slide.carried.push_back(head_at(events, layout, lane, from));
    // The binary search needs the marks sorted by row too.
    const auto first = std::ranges::lower_bound(layout.marks, from, {}, &Mark::row);
    for (auto mark = first; mark != layout.marks.end() && mark->row < to; ++mark) {
        part.marks.push_back(*mark);
        part.marks.back().row -= from;
    }
    // An arrow goes with the slide its start is on; for a fork, may_cut keeps the end there as
    // well.
    for (const Arrow& arrow : layout.arrows)
        if (arrow.from_row >= from && arrow.from_row < to) {
            part.arrows.push_back(arrow);
            part.arrows.back().from_row -= from;
            part.arrows.back().to_row -= from;
        }
    for (const Repeat& repeat : layout.repeats)
        if (repeat.from >= from && repeat.to < to) {
            part.repeats.push_back(repeat);
            part.repeats.back().from -= from;
            part.repeats.back().to -= from;
        }
    return slide;
}

} // namespace procwatch
