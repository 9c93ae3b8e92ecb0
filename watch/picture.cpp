// SPDX-License-Identifier: MIT
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace procwatch {

namespace {

// Sizes in pixels, for a slide or a page as they are.
constexpr double margin = 24;
constexpr double time_right = margin + 72; // the times end here
constexpr double row_height = 26;
// Added above a row whose entry in the layout's gaps is greater than 0, on top of the usual row
// height.
constexpr double gap_height = 24;
constexpr double head_height = 20;
constexpr double label_size = 13;
constexpr double small_size = 11;
constexpr double arrow_size = 12;
constexpr double label_offset = 12; // from a lane to the labels of its marks
constexpr double legend_row = 24;
constexpr double legend_column = 270;

// The screen's colours on paper: red for a zombie, its yellow of a change
// darkened to be read on white, grey for what is over.
constexpr std::string_view ink = "#222";
constexpr std::string_view zombie_red = "#c62828";
constexpr std::string_view change_fill = "#e8b400";
constexpr std::string_view change_ink = "#6b5000";
constexpr std::string_view grey = "#6e6e6e";
constexpr std::string_view head_fill = "#eef1f5";

std::string head_text(const Event& event)
{
    return std::to_string(event.pid).append(" ").append(event.command);
}

// Half the width of a head's box, which is centred on its lane. The measured text is widened by 12
// percent, and 8 pixels are left on either side: a text measured at 100 gives (112 + 16) / 2 = 64.
double head_half(const Event& event)
{
    return (text_width(head_text(event), label_size) * 1.12 + 16) / 2;
}

// Must name the same kinds that mark_label writes in small_size, since the lane width is measured
// with this answer.
bool small(MarkKind kind)
{
    return kind == MarkKind::disposition || kind == MarkKind::state || kind == MarkKind::gone ||
        kind == MarkKind::note;
}

// What the legend explains, in its order; only what the picture holds.
enum class Entry { process, fork, exec, received, disposition, state, exit, zombie, wait, adoption, gone, open, note };

// Every position that depends on the layout as a whole, worked out once in the constructor before
// anything is drawn. Each row needs an entry in layout.gaps, and the row of a head must be a valid
// index into the events.
struct Geometry {
    Geometry(const std::vector<Event>& events, const Layout& layout);
    double x(int lane) const { return first_lane + lane * lane_width; }
    double y(std::size_t row) const { return ys[row]; }

    double lane_width = 150;
    double first_lane = 0;
    std::vector<double> ys;
    double bottom = 0; // where the open lanes end
    std::vector<Entry> legend;
    double legend_top = 0;
    int legend_columns = 1;
    double width = 0;
    double height = 0;
};

std::vector<Entry> legend_of(const Layout& layout)
{
    // The set drops repeated entries and sorts them by their value, so the legend follows the
    // order in which Entry declares them, not the order of the log.
    std::set<Entry> present;
    const auto mark_entry = [](MarkKind kind) {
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
        // Reached by a note, whose case only breaks out of the switch.
        return Entry::note;
    };
    for (const Mark& mark : layout.marks)
        present.insert(mark_entry(mark.kind));
    for (const Arrow& arrow : layout.arrows)
        present.insert(arrow.kind == ArrowKind::fork ? Entry::fork
                : arrow.kind == ArrowKind::wait      ? Entry::wait
                                                     : Entry::adoption);
    for (const Segment& segment : layout.segments) {
        if (segment.style == Style::zombie)
            present.insert(Entry::zombie);
        if (segment.open)
            present.insert(Entry::open);
    }
    return {present.begin(), present.end()};
}

Geometry::Geometry(const std::vector<Event>& events, const Layout& layout)
{
    double widest_half = 0;
    for (const Mark& mark : layout.marks) {
        if (mark.kind == MarkKind::head) {
            widest_half = std::max(widest_half, head_half(events[mark.row]));
            // A head lies half to the left and half to the right of its lane, so the full box has
            // to fit between two lanes, with 24 pixels to spare.
            lane_width = std::max(lane_width, head_half(events[mark.row]) * 2 + 24);
        } else {
            const double size = small(mark.kind) ? small_size : label_size;
            // A label starts beside its lane and runs right, so it needs the offset, its own width
            // and some room before the next lane.
            lane_width = std::max(lane_width, label_offset + text_width(mark.text, size) + 16);
        }
    }
    for (const Arrow& arrow : layout.arrows)
        lane_width = std::max(lane_width, text_width(arrow.text, arrow_size) + 34);
    // All lanes share one width, from the initial 150 up to 340 pixels; a single long label widens
    // every lane only as far as that limit.
    lane_width = std::min(std::round(lane_width), 340.0);
    // The first head reaches left towards the times, so its half width is added, up to 110. With a
    // widest half of 64 the first lane stands at 96 + 18 + 64 = 178.
    first_lane = std::round(time_right + 18 + std::min(widest_half, 110.0));

    // The first row without a gap is at 24 + 44 = 68 and the next at 94, or at 118 when a gap
    // comes before it.
    double y = margin + 44;
    for (std::size_t row = 0; row < layout.rows; ++row) {
        if (layout.gaps[row] > 0)
            y += gap_height;
        ys.push_back(y);
        y += row_height;
    }
    bottom = ys.empty() ? y : ys.back() + 34;

    legend = legend_of(layout);
    // The right edge takes in the labels of the last lane. With two lanes 150 apart and the first
    // at 178, it is 328 + 150 - 20 + 24 = 482. A layout without lanes is measured as if it had
    // one.
    const double lanes_right = x(std::max(layout.lanes, 1) - 1) + lane_width - 20 + margin;
    // At least one legend column must fit between the margins, even when the lanes need less.
    width = std::max(lanes_right, 2 * margin + legend_column);
    legend_columns = std::max(1, static_cast<int>((width - 2 * margin) / legend_column));
    // Rounds up, so that a last row only partly filled still gets its height: five entries in two
    // columns take (5 + 1) / 2 = 3 rows.
    const auto legend_rows = (legend.size() + static_cast<std::size_t>(legend_columns) - 1) /
        static_cast<std::size_t>(legend_columns);
    legend_top = bottom + 30;
    height = legend_top + static_cast<double>(legend_rows) * legend_row + margin;
}

// An arrowhead with its tip at x, y, pointing along dx, dy (one of them 0).
void arrowhead(SvgOut& out, double x, double y, int dx, int dy, std::string_view colour)
{
    const double back_x = x - dx * 9.0;
    const double back_y = y - dy * 9.0;
    // Swapping dx and dy turns the direction by a right angle, which gives the two corners of the
    // base. For an arrow to the right, dx 1 and dy 0, they lie at x - 9 and y plus or minus 4.5.
    const double side_x = dy * 4.5;
    const double side_y = dx * 4.5;
    out.element("path",
        {{"d", Path().to('M', x, y).to('L', back_x + side_x, back_y + side_y).to('L', back_x - side_x, back_y - side_y).text("Z").data()},
            {"fill", colour}});
}

void line(SvgOut& out, double x1, double y1, double x2, double y2, std::string_view colour, double width,
    std::string_view dashes = "none")
{
    out.element("line", {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"stroke", colour}, {"stroke-width", width},
                            {"stroke-dasharray", dashes}});
}

// The shape of a mark on its lane at x, y.
void mark_shape(SvgOut& out, MarkKind kind, double x, double y)
{
    switch (kind) {
    case MarkKind::exec:
        // Starts at the top corner and goes round by relative steps of 6.5, so the diamond is 13
        // pixels high and centred on the lane and the row.
        out.element(
            "path", {{"d", Path().to('M', x, y - 6.5).text("l6.5 6.5-6.5 6.5-6.5-6.5z").data()}, {"fill", change_fill},
                        {"stroke", change_ink}});
        break;
    case MarkKind::received:
        // A signal comes in from the side.
        out.element("path", {{"d", Path().to('M', x - 3, y).text("l-10-6v12z").data()}, {"fill", change_fill}, {"stroke", change_ink}});
        break;
    case MarkKind::disposition:
        out.element("circle", {{"cx", x}, {"cy", y}, {"r", 3.5}, {"fill", "#fff"}, {"stroke", change_ink}});
        break;
    case MarkKind::state:
        out.element("path", {{"d", Path().to('M', x, y - 5).text("l5 5-5 5-5-5z").data()}, {"fill", "#fff"}, {"stroke", change_ink}});
        break;
    case MarkKind::exit:
        out.element("rect", {{"x", x - 5}, {"y", y - 5}, {"width", 10}, {"height", 10}, {"fill", ink}});
        break;
    case MarkKind::gone:
        out.element("rect", {{"x", x - 9}, {"y", y - 2}, {"width", 18}, {"height", 4}, {"fill", ink}});
        break;
    case MarkKind::adopted:
        // The adopted process stays on its lane, so the mark is a short dashed arrow beside it
        // that leads to the label.
        line(out, x + 4, y, x + 14, y, grey, 1.6, "3 2");
        arrowhead(out, x + 22, y, 1, 0, grey);
        break;
    case MarkKind::note:
        out.element("circle", {{"cx", x}, {"cy", y}, {"r", 3}, {"fill", grey}});
        break;
    // A head has no shape here: Painter::mark and the legend draw it with head_box, which needs
    // its text as well.
    case MarkKind::head:
        break;
    }
}

// The y of an SVG text is its baseline, so each label is moved down by about 4 pixels to look
// centred on its row.
void mark_label(SvgOut& out, MarkKind kind, double x, double y, std::string_view text)
{
    switch (kind) {
    case MarkKind::disposition:
    case MarkKind::state:
        out.text_element("text",
            {{"x", x}, {"y", y + 4}, {"font-size", small_size}, {"font-style", "italic"}, {"fill", change_ink}}, text);
        break;
    case MarkKind::gone:
    case MarkKind::note:
        out.text_element("text", {{"x", x}, {"y", y + 4}, {"font-size", small_size}, {"fill", grey}}, text);
        break;
    case MarkKind::adopted:
        // x is usually 12 pixels right of the lane already; 16 more starts the text at 28, clear
        // of the arrow whose tip is at 22.
        out.text_element("text", {{"x", x + 16}, {"y", y + 4.5}, {"fill", ink}}, text);
        break;
    default:
        out.text_element("text", {{"x", x}, {"y", y + 4.5}, {"fill", ink}}, text);
    }
}

void head_box(SvgOut& out, double x, double y, double half, std::string_view pid, std::string_view command)
{
    out.element("rect", {{"x", x - half}, {"y", y - head_height / 2}, {"width", half * 2}, {"height", head_height},
                            {"rx", 4}, {"fill", head_fill}, {"stroke", ink}, {"stroke-width", 1.2}});
    // One text element holds both parts, so that the bold PID and the plain command are centred
    // together, whatever their widths.
    out.open("text", {{"x", x}, {"y", y + 4.5}, {"text-anchor", "middle"}, {"fill", ink}});
    out.text_element("tspan", {{"font-weight", "bold"}}, pid);
    // The legend's sample head passes no command and shows the PID part alone.
    if (!command.empty()) {
        out.raw(" ");
        out.raw(xml_text(command));
    }
    out.close("text");
}

std::string_view class_of(MarkKind kind)
{
    // Indexed by the value of the kind, so the names must keep the order of MarkKind, and a new
    // kind needs its name here, or the index runs past the end.
    constexpr std::string_view names[] = {
        "head", "exec", "received", "disposition", "state", "exit", "gone", "adopted", "note"};
    return names[static_cast<int>(kind)];
}

std::string_view class_of(ArrowKind kind)
{
    // Bound to the order of ArrowKind in the same way.
    constexpr std::string_view names[] = {"fork", "wait", "adoption"};
    return names[static_cast<int>(kind)];
}

// Draws one picture from positions that at_ holds ready. It keeps references to the events, the
// layout and the output, so all three must outlive it; draw_picture uses it within a single
// statement.
class Painter {
public:
    Painter(const std::vector<Event>& events, const Layout& layout, SvgOut& out)
        : events_(events), layout_(layout), out_(out), at_(events, layout)
    {
    }
    void paint(std::string_view title);

private:
    // A group for what one event tells, with its log line as the tooltip.
    void open_event(std::string_view kind, std::size_t row);
    void times();
    void lanes();
    void zombie_notes();
    void arrow(const Arrow& arrow);
    void mark(const Mark& mark, bool after_head);
    void legend();

    const std::vector<Event>& events_;
    const Layout& layout_;
    SvgOut& out_;
    const Geometry at_;
};

// Leaves the group open: the caller draws into it and must close the "g" itself, as arrow and mark
// do. Viewers show a title element inside a group as the tooltip of all that the group holds.
void Painter::open_event(std::string_view kind, std::size_t row)
{
    out_.open("g", {{"class", kind}});
    out_.text_element("title", {}, log_line(events_[row]));
}

void Painter::times()
{
    out_.text_element("text",
        {{"x", time_right}, {"y", margin + 14}, {"text-anchor", "end"}, {"font-size", small_size},
            {"font-weight", "bold"}, {"fill", grey}},
        "TIME");
    // The group carries what all times share; each text then sets only its position, and a gap its
    // italics.
    out_.open("g", {{"font-size", arrow_size}, {"text-anchor", "end"}, {"fill", grey}});
    char time[32];
    for (std::size_t row = 0; row < layout_.rows; ++row) {
        // The gap's text goes in the middle of the extra space above the row: half a row up is the
        // row's upper edge, half a gap more is the middle, and 8 down sets the baseline. For a row
        // at 118 that is 118 - 13 - 12 + 8 = 101.
        if (layout_.gaps[row] > 0)
            out_.text_element("text",
                {{"x", time_right}, {"y", at_.y(row) - row_height / 2 - gap_height / 2 + 8}, {"font-style", "italic"}},
                gap_text(layout_.gaps[row]));
        // Always three decimals, so 1.5 reads "1.500" and the points line up in the right-aligned
        // column. The size given to snprintf keeps even a huge time within the buffer.
        std::snprintf(time, sizeof time, "%.3f", events_[row].time);
        out_.text_element("text", {{"x", time_right}, {"y", at_.y(row) + 4}}, time);
    }
    out_.close("g");
}

void Painter::lanes()
{
    for (const Segment& segment : layout_.segments) {
        const bool zombie = segment.style == Style::zombie;
        const std::string_view colour = zombie ? zombie_red : ink;
        const double x = at_.x(segment.lane);
        // An open segment has no last row to stop at; it runs on below the last event, and the
        // arrow drawn at its end tells it from one that was closed.
        const double end = segment.open ? at_.bottom - 8 : at_.y(segment.to);
        line(out_, x, at_.y(segment.from), x, end, colour, 2.5, zombie ? "5 4" : "none");
        if (segment.open) {
            out_.open("g", {{"class", "open"}});
            out_.text_element("title", {}, zombie ? "still a zombie when the log ends" : "still there when the log ends");
            out_.element("path", {{"d", Path().to('M', x - 5, end - 6).to('L', x, end).to('L', x + 5, end - 6).data()},
                                     {"fill", "none"}, {"stroke", colour}, {"stroke-width", 2}});
            out_.close("g");
        }
    }
}

void Painter::zombie_notes()
{
    // The note goes between the zombie's first two rows, or lower where an
    // arrow's label takes that place.
    std::set<std::pair<std::size_t, int>> taken;
    // An arrow's label is written just above the row the arrow leaves from, beginning at the left
    // one of its two lanes, so that is the place a note there would overlap.
    for (const Arrow& arrow : layout_.arrows)
        taken.insert({arrow.from_row, std::min(arrow.from_lane, arrow.to_lane)});
    for (const Segment& segment : layout_.segments) {
        if (segment.style != Style::zombie)
            continue;
        const std::size_t last = segment.open ? layout_.rows : segment.to;
        // The note lies between row and row + 1, and the row where the zombie ends is not used. A
        // zombie from row 3 to row 5 can have its note only between 3 and 4; one from row 3 to row
        // 4 gets none. An open one may use all rows down to the last.
        for (std::size_t row = segment.from; row + 1 < last; ++row) {
            // The place below this row is where the label of an arrow from row + 1 would be, hence
            // the look-up one row further down.
            if (taken.contains({row + 1, segment.lane}))
                continue;
            const double y = (at_.y(row) + at_.y(row + 1)) / 2;
            out_.text_element("text",
                {{"x", at_.x(segment.lane) + 8}, {"y", y + 4}, {"font-size", small_size}, {"font-style", "italic"},
                    {"fill", zombie_red}},
                "zombie");
            // One note for each zombie segment is enough.
            break;
        }
    }
}

void Painter::arrow(const Arrow& arrow)
{
    const double from = at_.x(arrow.from_lane);
    const double to = at_.x(arrow.to_lane);
    // 1 when the arrow runs to the right and -1 to the left; multiplied into the offsets below, it
    // lets one formula serve both ways.
    const int direction = to > from ? 1 : -1;
    const double y = at_.y(arrow.from_row);
    const bool adoption = arrow.kind == ArrowKind::adoption;
    const std::string_view colour = adoption ? grey : ink;
    open_event(class_of(arrow.kind), arrow.event);
    bool head_at_left = direction < 0;
    // A fork whose child appears in a later row needs a bent line. In the same row the arrow can
    // go straight to the side of the child's head.
    if (arrow.kind == ArrowKind::fork && arrow.to_row != arrow.from_row) {
        // Into the top of the child's head, a row or more below.
        const double top = at_.y(arrow.to_row) - head_height / 2;
        // The line stops 8 pixels before the tip and the arrowhead is 9 long, so they overlap a
        // little and no seam shows, while the blunt end of the line stays hidden.
        out_.element("path", {{"d", Path().to('M', from, y).to('H', to).to('V', top - 8).data()}, {"fill", "none"},
                                 {"stroke", colour}, {"stroke-width", 1.6}});
        arrowhead(out_, to, top, 0, 1, colour);
        // The arrowhead now points down at the child, so the label need not make room for one at
        // its left end.
        head_at_left = false;
    } else {
        // A fork ends at the edge of the child's box, any other arrow 3 pixels short of the lane.
        // To a lane at 328 with a box half of 40, the tip is at 288; a wait going left to a lane
        // at 178 has its tip at 181.
        const double tip = to - direction * (arrow.kind == ArrowKind::fork ? head_half(events_[arrow.to_row]) : 3.0);
        line(out_, from, y, tip - direction * 8, y, colour, 1.6, adoption ? "5 3" : "none");
        arrowhead(out_, tip, y, direction, 0, colour);
    }
    // Where it comes from: a dot at the forking parent, a ring at the collected zombie's end.
    if (arrow.kind == ArrowKind::fork)
        out_.element("circle", {{"cx", from}, {"cy", y}, {"r", 3}, {"fill", colour}});
    // Drawn after the line, so that the white filling covers the line's beginning and the ring
    // looks empty.
    if (arrow.kind == ArrowKind::wait)
        out_.element("circle", {{"cx", from}, {"cy", y}, {"r", 3.5}, {"fill", "#fff"}, {"stroke", colour}});
    // The label starts at the left lane whichever way the arrow points, 6 pixels further in when
    // the arrowhead is at that end.
    out_.text_element("text",
        {{"x", std::min(from, to) + (head_at_left ? 16 : 10)}, {"y", y - 6}, {"font-size", arrow_size},
            {"fill", colour}},
        arrow.text);
    out_.close("g");
}

void Painter::mark(const Mark& mark, bool after_head)
{
    const double x = at_.x(mark.lane);
    const double y = at_.y(mark.row);
    open_event(class_of(mark.kind), mark.row);
    if (mark.kind == MarkKind::head) {
        const Event& event = events_[mark.row];
        head_box(out_, x, y, head_half(event), std::to_string(event.pid), mark.text);
    } else {
        mark_shape(out_, mark.kind, x, y);
        // The row is also that of the head just drawn, so head_half gives the width of that very
        // box, and the label starts 8 pixels beyond it.
        mark_label(out_, mark.kind, after_head ? x + head_half(events_[mark.row]) + 8 : x + label_offset, y, mark.text);
    }
    out_.close("g");
}

std::string_view legend_text(Entry entry)
{
    // Indexed by the value of the entry: the texts must stay in the order of Entry, one for each.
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

void Painter::legend()
{
    if (at_.legend.empty())
        return;
    out_.element("line", {{"x1", margin}, {"y1", at_.legend_top - 20}, {"x2", at_.width - margin},
                             {"y2", at_.legend_top - 20}, {"stroke", "#ccc"}});
    out_.open("g", {{"class", "legend"}, {"font-size", arrow_size}});
    for (std::size_t i = 0; i < at_.legend.size(); ++i) {
        const Entry entry = at_.legend[i];
        const auto columns = static_cast<std::size_t>(at_.legend_columns);
        // The entries fill the rows from left to right. With two columns, the entry with i = 3 is
        // in the second column of the second row: left is 24 + 270 = 294, and y is 24 below
        // legend_top.
        const double left = margin + static_cast<double>(i % columns) * legend_column;
        const double y = at_.legend_top + static_cast<double>(i / columns) * legend_row;
        // The middle of the sample, which is 44 pixels wide; the text begins at left + 56, so
        // samples of every kind leave it free.
        const double x = left + 22;
        // Shows a mark as it looks in the picture, on a short piece of lane, drawn by the same
        // mark_shape so that the legend cannot differ from it.
        const auto on_lane = [&](MarkKind kind) {
            line(out_, x, y - 10, x, y + 10, ink, 2.5);
            mark_shape(out_, kind, x, y);
        };
        switch (entry) {
        case Entry::process:
            // A half of 22 makes the box reach from left to left + 44, as wide as the sample
            // arrows.
            head_box(out_, x, y, 22, "PID", "");
            break;
        case Entry::fork:
        case Entry::wait:
        case Entry::adoption:
            line(out_, left, y, left + 36, y, entry == Entry::adoption ? grey : ink, 1.6,
                entry == Entry::adoption ? "5 3" : "none");
            arrowhead(out_, left + 44, y, 1, 0, entry == Entry::adoption ? grey : ink);
            if (entry == Entry::fork)
                out_.element("circle", {{"cx", left}, {"cy", y}, {"r", 3}, {"fill", ink}});
            if (entry == Entry::wait)
                out_.element("circle", {{"cx", left}, {"cy", y}, {"r", 3.5}, {"fill", "#fff"}, {"stroke", ink}});
            break;
        case Entry::zombie:
            line(out_, x, y - 10, x, y + 10, zombie_red, 2.5, "5 4");
            break;
        case Entry::open:
            line(out_, x, y - 10, x, y + 6, ink, 2.5);
            out_.element("path", {{"d", Path().to('M', x - 5, y).to('L', x, y + 6).to('L', x + 5, y).data()},
                                     {"fill", "none"}, {"stroke", ink}, {"stroke-width", 2}});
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
        case Entry::gone:
            // The lane stops at the mark instead of passing through it, because nothing follows
            // once a process is gone.
            line(out_, x, y - 10, x, y, ink, 2.5);
            mark_shape(out_, MarkKind::gone, x, y);
            break;
        case Entry::note:
            on_lane(MarkKind::note);
            break;
        }
        out_.text_element("text", {{"x", left + 56}, {"y", y + 4}, {"fill", ink}}, legend_text(entry));
    }
    out_.close("g");
}

void Painter::paint(std::string_view title)
{
    // The viewBox has the same size as the picture, so one unit in all the positions above is one
    // pixel at its natural size.
    const std::string size = std::string("0 0 ").append(number(at_.width)).append(" ").append(number(at_.height));
    out_.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"}, {"width", at_.width}, {"height", at_.height},
                         {"viewBox", size}, {"font-family", "sans-serif"}, {"font-size", label_size}});
    out_.raw("\n");
    out_.text_element("title", {}, title);
    // SVG paints in document order, later elements over earlier ones. The background therefore
    // comes first, then the lanes, and the arrows and marks after them, so that their white
    // fillings hide the lane beneath.
    out_.element("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#fff"}});
    times();
    lanes();
    zombie_notes();
    for (const Arrow& each : layout_.arrows)
        arrow(each);
    const auto& marks = layout_.marks;
    // Only the mark just before is looked at, so a label moves aside for a head only if the layout
    // lists that head directly before the mark of the same row and lane.
    for (std::size_t i = 0; i < marks.size(); ++i) {
        // A lane that begins at this very event has its head where the label would go.
        const bool after_head = i > 0 && marks[i - 1].kind == MarkKind::head && marks[i - 1].row == marks[i].row &&
            marks[i - 1].lane == marks[i].lane;
        mark(marks[i], after_head);
    }
    legend();
    out_.close("svg");
}

} // namespace

void draw_picture(const std::vector<Event>& events, const Layout& layout, std::string_view title, SvgOut& out)
{
    out.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    // An empty log has no lanes or rows to measure, so it gets a small picture of fixed size with
    // one sentence, and no Painter is made.
    if (layout.rows == 0) {
        out.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"}, {"width", 360}, {"height", 72},
                            {"viewBox", "0 0 360 72"}, {"font-family", "sans-serif"}, {"font-size", label_size}});
        out.text_element("title", {}, title);
        out.element("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#fff"}});
        out.text_element("text", {{"x", margin}, {"y", 40}, {"fill", grey}}, "The log holds no events.");
        out.close("svg");
    } else {
        Painter(events, layout, out).paint(title);
    }
    // Both branches end here, so the output is flushed for the empty picture too.
    out.flush();
}

} // namespace procwatch
