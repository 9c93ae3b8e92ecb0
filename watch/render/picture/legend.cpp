// SPDX-License-Identifier: MIT
#include "legend.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "language.h"
#include "shapes.h"

namespace procwatch {

namespace {

// Turns the kind of a mark into its legend entry. The switch has no default, so that a compiler
// that warns about missing cases can point at a new MarkKind; a note, or a value outside the enum,
// takes the return at the end. An adopted mark shares its entry with the adoption arrow.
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

// Each text in the user's language, in a column of its own that leaves it
// about 210 pixels.
std::string_view legend_text(Entry entry)
{
    // The value of an Entry is the index here, so the order must stay that of the enum in
    // legend.h: Entry::exit is 6 and picks the seventh text. A new Entry needs its text at the
    // same place. N_ only marks a text for the translators.
    constexpr const char* texts[] = {
        // TRANSLATORS: each text of the legend at most 31 characters
        N_("a process: PID and command"),
        N_("fork: a parent makes a child"),
        N_("exec: a new program"),
        N_("a signal arrives: what it does"),
        N_("a signal's disposition changes"),
        N_("state: as a look saw it"),
        N_("exit: exit code or signal"),
        N_("zombie: ended, not collected"),
        N_("wait: the parent collects it"),
        N_("adopted by a new parent"),
        N_("gone from the process table"),
        N_("still there when the log ends"),
        N_("still a zombie when the log ends"),
        N_("another event: see its tooltip"),
    };
    // Translated at each call, not when the table is built, so that the language in force by then
    // counts.
    return gettext(texts[static_cast<int>(entry)]);
}

// The sample of one entry, its left end at left, its middle at y.
void sample(SvgOut& out, Entry entry, double left, double y, bool waits_left)
{
    // The middle of a sample 44 pixels wide, the length of the arrows below.
    const double x = left + 22;
    // A mark on a short piece of lane. The line comes first, as SVG paints later shapes over
    // earlier ones and the mark must lie on top.
    const auto on_lane = [&](MarkKind kind) {
        line(out, x, y - 10, x, y + 10, ink, 2.5);
        mark_shape(out, kind, x, y);
    };
    switch (entry) {
    case Entry::process:
        head_box(out, x, y, 22, "PID", "");
        break;
    case Entry::fork:
        // The line stops 8 pixels short of the tip at 44, where the arrowhead takes over.
        line(out, left, y, left + 36, y, ink, 1.6);
        arrowhead(out, left + 44, y, 1, 0, ink);
        arrow_tail(out, ArrowKind::fork, left, y);
        break;
    case Entry::wait:
        // Pointing left, the line runs from 8 to 44 with the tip at 0 and the tail at 44; pointing
        // right, from 0 to 36 with the tip at 44 and the tail at 0.
        line(out, left + (waits_left ? 8 : 0), y, left + 44 - (waits_left ? 0 : 8), y, ink, 1.6);
        arrowhead(out, waits_left ? left : left + 44, y, waits_left ? -1 : 1, 0, ink);
        arrow_tail(out, ArrowKind::wait, waits_left ? left + 44 : left, y);
        break;
    case Entry::adoption:
        line(out, left, y, left + 36, y, grey, 1.6, "5 3");
        arrowhead(out, left + 44, y, 1, 0, grey);
        break;
    case Entry::zombie:
        lane_line(out, x, y - 10, y + 10, Style::zombie);
        break;
    case Entry::open:
    case Entry::open_zombie: {
        const Style style = entry == Entry::open ? Style::running : Style::zombie;
        // The lane stops at y + 6, and the sign of an open end goes on from there.
        lane_line(out, x, y - 10, y + 6, style);
        open_end(out, x, y + 6, style);
        break;
    }
    case Entry::gone:
        // Only the upper half of the lane, as it ends at this mark.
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
    // A set keeps each entry once and sorts by enum value, which gives the legend the order of
    // Entry whatever the order of the events.
    std::set<Entry> present;
    for (const Mark& mark : layout.marks)
        present.insert(entry_of(mark.kind));
    for (const Arrow& arrow : layout.arrows)
        present.insert(arrow.kind == ArrowKind::fork ? Entry::fork
                : arrow.kind == ArrowKind::wait      ? Entry::wait
                                                     : Entry::adoption);
    for (const Segment& segment : layout.segments) {
        if (segment.style == Style::zombie)
            present.insert(Entry::zombie);
        // An open zombie stretch adds two entries, zombie and open_zombie. A reaped stretch that
        // is not open adds none.
        if (segment.open)
            present.insert(segment.style == Style::zombie ? Entry::open_zombie : Entry::open);
    }
    return {present.begin(), present.end()};
}

bool waits_point_left(const Layout& layout)
{
    const auto left = std::ranges::count_if(layout.arrows,
        [](const Arrow& arrow) { return arrow.kind == ArrowKind::wait && arrow.to_lane < arrow.from_lane; });
    const auto waits = std::ranges::count(layout.arrows, ArrowKind::wait, &Arrow::kind);
    // Doubled rather than halved, to keep to whole numbers: 1 of 2 points left, 1 of 3 does not. A
    // tie counts as left, and so does a picture without wait arrows.
    return 2 * left >= waits;
}

std::size_t legend_rows(std::size_t entries, int columns)
{
    // Less than one column counts as one, which keeps the division below from a zero. It rounds
    // up: 5 entries in 2 columns make 3 rows, and no entries make none.
    const auto across = static_cast<std::size_t>(std::max(columns, 1));
    return (entries + across - 1) / across;
}

LegendPlace legend_under(std::size_t entries, double width, double height, int columns)
{
    LegendPlace place;
    // Kept as given, and draw_legend divides by it, so callers must pass at least 1.
    place.columns = columns;
    place.left = margin;
    place.top = height + 30;
    place.width = std::max(width, 2 * margin + columns * legend_column);
    place.height = place.top + static_cast<double>(legend_rows(entries, columns)) * legend_row + margin;
    return place;
}

LegendPlace place_legend(std::size_t entries, double width, double height)
{
    const auto rows = [&](int columns) { return static_cast<double>(legend_rows(entries, columns)); };
    const auto under = [&](int columns) { return legend_under(entries, width, height, columns); };
    const auto beside = [&](int columns) {
        // The values follow the order of LegendPlace's fields; width and height are set next, as
        // they depend on left and top.
        LegendPlace place{true, columns, width + margin, margin + 44, 0, 0};
        place.width = place.left + columns * legend_column;
        place.height = std::max(height + margin, place.top + rows(columns) * legend_row + margin);
        return place;
    };
    // With nothing to explain there are no places to weigh, and draw_legend will draw nothing.
    if (entries == 0)
        return under(1);
    // The nearer to 16:9, as a factor either way, of the places where the
    // legend takes at most a fifth of the height; one that widens the
    // picture past a slide's width only where none else keeps within it.
    const auto off = [](const LegendPlace& place) {
        // The logarithm makes twice too wide as bad as twice too narrow: 32:9 and 8:9 are both log
        // 2 off.
        return std::abs(std::log(place.width / place.height / (16.0 / 9.0)));
    };
    // Keeping within the width comes before the shape. Equal places give false, so the one found
    // earlier stays.
    const auto better = [&](const LegendPlace& place, const LegendPlace& than) {
        const bool fits = place.width <= std::max(width, slide_width);
        const bool fitted = than.width <= std::max(width, slide_width);
        return fits != fitted ? fits : off(place) < off(than);
    };
    // One column beside the graph if its rows fit in the graph's height less the margins, else
    // two: 10 entries need 240 pixels. This is the place the others have to beat.
    LegendPlace best = beside(rows(1) * legend_row <= height - 2 * margin ? 1 : 2);
    if (const LegendPlace two = beside(2); two.height < best.height && better(two, best))
        best = two;
    const int most = std::max(2, static_cast<int>(entries));
    // Starts from as many columns as the graph's width holds, but at least two, and goes no
    // further than one column for each entry.
    for (int columns = std::max(2, static_cast<int>((width - 2 * margin) / legend_column)); columns <= most;
         ++columns) {
        const LegendPlace place = under(columns);
        // The legend's part is measured against the whole height: under a graph 400 high it may
        // add 100, a fifth of 500.
        if ((place.height - height) <= place.height / 5 && better(place, best))
            best = place;
        // Tested after the comparison, so that the first place wider than the graph still gets its
        // chance.
        if (place.width > width)
            break; // more columns only widen it further
    }
    return best;
}

void draw_legend(SvgOut& out, const std::vector<Entry>& entries, const LegendPlace& place, bool waits_left)
{
    if (entries.empty())
        return;
    const auto across = static_cast<std::size_t>(place.columns);
    const auto rows = static_cast<double>(legend_rows(entries.size(), place.columns));
    // The rule beside the legend reaches 16 pixels above the middle of the first row and 16 below
    // that of the last: with 3 rows the last is at top + 48 and the rule ends at top + 64.
    if (place.beside)
        line(out, place.left - 14, place.top - 16, place.left - 14, place.top + rows * legend_row - 8, "#ccc", 1);
    else
        line(out, margin, place.top - 20, place.width - margin, place.top - 20, "#ccc", 1);
    out.open("g", {{"class", "legend"}, {"font-size", arrow_size}});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // With 2 columns, entry 3 goes to column 1 of row 1.
        const std::size_t column = i % across;
        const std::size_t row = i / across; // entries fill a row, then the next
        const double left = place.left + static_cast<double>(column) * legend_column;
        const double y = place.top + static_cast<double>(row) * legend_row;
        sample(out, entries[i], left, y, waits_left);
        // The text begins 12 pixels after the sample's end, its baseline 4 below the middle so
        // that it looks centred on it.
        out.text_element("text", {{"x", left + 56}, {"y", y + 4}, {"fill", ink}}, legend_text(entries[i]));
    }
    out.close("g");
}

} // namespace procwatch
