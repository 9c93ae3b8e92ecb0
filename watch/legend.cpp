// SPDX-License-Identifier: MIT
#include "legend.h"

#include <set>
#include <string_view>

#include "shapes.h"

namespace procwatch {

namespace {

// Works out which marks, lines and arrows a laid-out picture holds, then draws a small sample and
// a text for each. legend_of gathers the entries from the layout, turning marks into entries with
// entry_of; draw_legend sets them out in a grid and calls sample and legend_text for each one. The
// numeric value of an Entry is both the sort key and the index of its text, so the order of the
// enum fixes the order on the page and must agree with the texts.
Entry entry_of(MarkKind kind)
{
    switch (kind) {
    case MarkKind::head:
        return Entry::process;
    case MarkKind::exec:
        return Entry::exec;
    case MarkKind::received:
        return Entry::received;
    case MarkKind::disposition:
        return Entry::disposition;
    case MarkKind::state:
        return Entry::state;
    case MarkKind::exit:
        return Entry::exit;
    case MarkKind::gone:
        return Entry::gone;
    case MarkKind::adopted:
        return Entry::adoption;
    case MarkKind::note:
        break;
    }
    return Entry::note;
}

std::string_view legend_text(Entry entry)
{
    // One text for each Entry, in the enum's order: Entry::zombie is 7 and takes the eighth. A new
    // entry needs its text at the same position, or the ones after it get the wrong words and the
    // last reads past the end.
    constexpr std::string_view texts[] = {
        "a process: PID and command",
        "fork: a parent makes a child",
        "exec: a new program",
        "a signal arrives: what it does",
        "a signal's disposition changes",
        "state: as a look saw it",
        "exit: exit code or signal",
        "zombie: ended, not collected",
        "wait: the parent collects it",
        "adopted by a new parent",
        "gone from the process table",
        "still there when the log ends",
        "another event: see its tooltip",
    };
    return texts[static_cast<int>(entry)];
}

// The sample of one entry, its left end at left, its middle at y.
void sample(SvgOut& out, Entry entry, double left, double y)
{
    // Halfway along the 44 units that an arrow sample spans, so that lane marks and arrows line up
    // in a column.
    const double x = left + 22;
    const auto on_lane = [&](MarkKind kind) {
        // The piece of lane goes first: SVG paints in document order, and the mark has to lie on
        // top.
        line(out, x, y - 10, x, y + 10, ink, 2.5);
        mark_shape(out, kind, x, y);
    };
    switch (entry) {
    case Entry::process:
        head_box(out, x, y, 22, "PID", "");
        break;
    case Entry::fork:
    case Entry::wait:
        line(out, left, y, left + 36, y, ink, 1.6);
        arrowhead(out, left + 44, y, 1, 0, ink);
        // The tail alone tells a fork's sample from a wait's.
        arrow_tail(out, entry == Entry::fork ? ArrowKind::fork : ArrowKind::wait, left, y);
        break;
    case Entry::adoption:
        line(out, left, y, left + 36, y, grey, 1.6, "5 3");
        arrowhead(out, left + 44, y, 1, 0, grey);
        break;
    case Entry::zombie:
        lane_line(out, x, y - 10, y + 10, Style::zombie);
        break;
    case Entry::open:
        lane_line(out, x, y - 10, y + 6, Style::running);
        open_end(out, x, y + 6, Style::running);
        break;
    case Entry::gone:
        // The lane stops at the mark instead of running on below it as in on_lane: nothing follows
        // gone.
        line(out, x, y - 10, x, y, ink, 2.5);
        mark_shape(out, MarkKind::gone, x, y);
        break;
    case Entry::exec:
        on_lane(MarkKind::exec);
        break;
    case Entry::received:
        on_lane(MarkKind::received);
        break;
    case Entry::disposition:
        on_lane(MarkKind::disposition);
        break;
    case Entry::state:
        on_lane(MarkKind::state);
        break;
    case Entry::exit:
        on_lane(MarkKind::exit);
        break;
    case Entry::note:
        on_lane(MarkKind::note);
        break;
    }
}

} // namespace

std::vector<Entry> legend_of(const Layout& layout)
{
    // The set drops repeats and sorts by enum value, so a hundred exec marks give one entry, in
    // its fixed place.
    std::set<Entry> present;
    for (const Mark& mark : layout.marks)
        present.insert(entry_of(mark.kind));
    for (const Arrow& arrow : layout.arrows)
        present.insert(arrow.kind == ArrowKind::fork ? Entry::fork
                : arrow.kind == ArrowKind::wait      ? Entry::wait
                                                     : Entry::adoption);
    // One segment may add two entries: a zombie whose lane is still open is both.
    for (const Segment& segment : layout.segments) {
        if (segment.style == Style::zombie)
            present.insert(Entry::zombie);
        if (segment.open)
            present.insert(Entry::open);
    }
    return {present.begin(), present.end()};
}

void draw_legend(SvgOut& out, const std::vector<Entry>& entries, int columns, double top, double width)
{
    if (entries.empty())
        return;
    line(out, margin, top - 20, width - margin, top - 20, "#ccc", 1);
    out.open("g", {{"class", "legend"}, {"font-size", arrow_size}});
    // columns must be at least 1, as the position of each entry is found by dividing by it.
    const auto across = static_cast<std::size_t>(columns);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t column = i % across;
        const std::size_t row = i / across; // entries fill a row, then the next
        // With 3 columns, entry 4 falls in column 1 of row 1: 270 right of the margin and 24 below
        // top.
        const double left = margin + static_cast<double>(column) * legend_column;
        const double y = top + static_cast<double>(row) * legend_row;
        sample(out, entries[i], left, y);
        // The y of an SVG text is its baseline; 4 below the sample's middle makes the words look
        // centred on it.
        out.text_element("text", {{"x", left + 56}, {"y", y + 4}, {"fill", ink}}, legend_text(entries[i]));
    }
    out.close("g");
}

} // namespace procwatch
