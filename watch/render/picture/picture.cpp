// SPDX-License-Identifier: MIT
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "language.h"
#include "legend.h"
#include "shapes.h"
#include "slides.h"

namespace procwatch {

namespace {

constexpr double row_height = 26;
constexpr double gap_height = 24;
constexpr double label_offset = 12; // from a lane to the labels of its marks
constexpr double narrowest_lane = 120;

std::string head_text(const Event& event)
{
    return std::to_string(event.pid).append(" ").append(shortened(event.command));
}

// A row's time as its first log line gives it, within a column of times
// that leaves room for the lanes.
std::string time_text(const std::vector<Event>& events, const std::vector<std::string>& lines, std::size_t event)
{
    constexpr std::size_t longest_time = 64;
    if (!lines.empty()) {
        const std::string time = lines[event].substr(0, lines[event].find(' '));
        return time.size() > longest_time ? time.substr(0, longest_time - 1) + "\u2026" : time;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", events[event].time);
    return time;
}

// What a picture of a long log leaves out, and how to draw the rest.
std::string rest_text(const std::vector<Event>& events, const std::vector<std::string>& lines, const Layout& layout)
{
    const std::string time = time_text(events, lines, layout.resume);
    return filled(_("%s more events, from %s on, not drawn: draw a part of the log, as sed -n '/^%s /,$p' LOG | "
                    "procwatch --draw does"),
        {std::to_string(layout.not_drawn), time, time});
}

// "from 0.003 to 12.805": when a run of repeated passes went on.
std::string span_text(const std::vector<Event>& events, const std::vector<std::string>& lines, const Repeat& repeat)
{
    return filled(_("from %s to %s"), {time_text(events, lines, repeat.first), time_text(events, lines, repeat.last)});
}

double head_half(const Event& event)
{
    return (text_width(head_text(event), label_size) * 1.12 + 16) / 2;
}

// A folded note of disposition changes with its signals counted, for a
// lane too narrow for their names: "SIGHUP, SIGINT, SIGQUIT caught →
// default; SIG32 default → ignored" is "3 signals caught → default; SIG32
// default → ignored".
std::string counted_changes(std::string_view text)
{
    std::string counted;
    for (bool more = true; more;) {
        const auto end = text.find("; ");
        more = end != std::string_view::npos;
        const std::string_view way = text.substr(0, end);
        const auto last = way.rfind(", ");
        const auto space = way.find(' ', last == std::string_view::npos ? 0 : last + 2);
        counted.append(counted.empty() ? "" : "; ");
        if (last == std::string_view::npos || space == std::string_view::npos)
            counted.append(way);
        else
            // Two or more, as a comma came before the change.
            counted.append(filled(_("%s signals"), {std::to_string(std::ranges::count(way.substr(0, space), ',') + 1)}))
                .append(way.substr(space));
        text.remove_prefix(more ? end + 2 : text.size());
    }
    return counted;
}

// From a lane to where the label of a mark begins: an adoption's after its arrow.
double label_start(MarkKind kind)
{
    return label_offset + (kind == MarkKind::adopted ? 16 : 0);
}

bool small(MarkKind kind)
{
    return kind == MarkKind::disposition || kind == MarkKind::state || kind == MarkKind::gone || kind == MarkKind::note;
}

// Where each lane and row goes, and how big the picture is: lanes as wide
// as their widest label, within bounds, and a row for each event. A
// slide's lanes and times are where the whole picture has them, its rows
// its own, below the repeated heads of the lanes that come on to it.
struct Geometry {
    Geometry(const std::vector<Event>& events, const Layout& layout, const std::vector<std::string>& lines)
        : Geometry(events, layout, layout, lines, nullptr)
    {
    }
    Geometry(const std::vector<Event>& events, const Layout& whole, const Slide& slide,
        const std::vector<std::string>& lines)
        : Geometry(events, whole, slide.layout, lines, &slide)
    {
        // As wide as 16:9 of its height, so that a slide is no taller than that.
        within = height <= std::max(width, slide_width) * 9 / 16;
        width = std::max(width, std::ceil(height * 16 / 9));
    }
    double x(int lane) const { return first_lane + lane * lane_width; }
    double y(std::size_t row) const { return ys[row]; }
    // A label that begins offset right of its lane, within the lane.
    std::string fit(std::string_view text, double size, double offset) const
    {
        return fitted(text, size, lane_width - offset - 16);
    }

    double lane_width = 150;
    double time_right = margin + 72; // the times end here, however long
    double first_lane = 0;
    std::vector<double> ys;
    double head_row = margin + 44; // where the heads of lanes carried on from a slide before go
    double bottom = 0;             // where the open lanes end
    double edge = 0;               // where a lane that goes on to the next slide ends
    double repeats = 0;            // where the brackets of repeated passes go
    double rest = 0;               // where the note on the events not drawn goes
    std::vector<Entry> legend;
    LegendPlace legend_place;
    double width = 0;
    double height = 0;
    bool within = true; // a slide no taller than 16:9 of the width it is shown at

private:
    Geometry(const std::vector<Event>& events, const Layout& whole, const Layout& layout,
        const std::vector<std::string>& lines, const Slide* slide);
};

Geometry::Geometry(const std::vector<Event>& events, const Layout& whole, const Layout& layout,
    const std::vector<std::string>& lines, const Slide* slide)
{
    const bool carried = slide != nullptr && !slide->carried.empty();
    double widest_time = 0;
    for (const std::size_t first : whole.firsts)
        widest_time = std::max(widest_time, text_width(time_text(events, lines, first), arrow_size));
    time_right = std::round(margin + std::max(72.0, widest_time + 8));
    double widest_half = 0;
    double widest_head = 0;
    for (const Mark& mark : whole.marks) {
        if (mark.kind == MarkKind::head) {
            widest_half = std::max(widest_half, head_half(events[mark.event]));
            widest_head = std::max(widest_head, std::round(head_half(events[mark.event]) * 2 + 24));
            lane_width = std::max(lane_width, widest_head);
        } else {
            const double size = small(mark.kind) ? small_size : label_size;
            lane_width = std::max(lane_width, label_start(mark.kind) + text_width(mark.text, size) + 16);
        }
    }
    for (const Arrow& arrow : whole.arrows)
        lane_width = std::max(lane_width, text_width(arrow.text, arrow_size) + 34);
    for (const Segment& segment : whole.segments)
        lane_width = std::max(lane_width, label_offset + text_width(segment.why, small_size) + 16);
    first_lane = std::round(time_right + 18 + std::min(widest_half, 110.0));
    double widest_repeat = 0;
    for (const Repeat& repeat : whole.repeats)
        widest_repeat = std::max(widest_repeat, text_width(span_text(events, lines, repeat), small_size) + 24);
    // Within a slide's width, where the heads leave room: a label wider
    // than its lane is shortened then.
    const int across = std::max(whole.lanes, 1);
    const double fitting = std::floor((slide_width - first_lane + 20 - margin - widest_repeat) / across);
    lane_width = std::max(std::min({std::ceil(lane_width), 340.0, fitting}), std::max(narrowest_lane, widest_head));

    double top = margin + 44 + (carried ? row_height + 6 : 0);
    ys.reserve(layout.rows);
    for (std::size_t row = 0; row < layout.rows; ++row) {
        if (layout.gaps[row] > 0)
            top += gap_height;
        ys.push_back(top);
        top += row_height;
    }
    bottom = ys.empty() ? top : ys.back() + 48;
    if (layout.not_drawn > 0) {
        rest = bottom + 14;
        bottom += 30;
    }

    legend = legend_of(layout);
    if (carried && (legend.empty() || legend.front() != Entry::process))
        legend = [&] {
            std::vector<Entry> headed{Entry::process};
            headed.insert(headed.end(), legend.begin(), legend.end());
            return headed;
        }();
    double lanes_right = x(across - 1) + lane_width - 20 + margin;
    repeats = lanes_right - margin + 8;
    lanes_right += widest_repeat;
    if (layout.not_drawn > 0)
        lanes_right = std::max(lanes_right, 2 * margin + text_width(rest_text(events, lines, layout), label_size));
    legend_place = place_legend(legend.size(), lanes_right, bottom);
    // A slide's legend keeps within the slide's width, under the lanes in as many columns as fit.
    if (slide != nullptr && legend_place.width > std::max(lanes_right, slide_width))
        legend_place = legend_under(legend.size(), lanes_right, bottom,
            std::max(1, static_cast<int>((std::max(lanes_right, slide_width) - 2 * margin) / legend_column)));
    width = legend_place.width;
    height = legend_place.height;
    edge = legend_place.beside ? height : bottom;
}

void mark_label(SvgOut& out, MarkKind kind, const std::string& text, double x, double y)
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
        out.text_element("text", {{"x", x + 16}, {"y", y + 4.5}, {"fill", ink}}, text);
        break;
    case MarkKind::exec:
        // The new command heads the lane from here on, in bold as in a head.
        out.open("text", {{"x", x}, {"y", y + 4.5}, {"fill", ink}});
        out.raw("exec ");
        out.text_element("tspan", {{"font-weight", "bold"}}, std::string_view(text).substr(5));
        out.close("text");
        break;
    default:
        out.text_element("text", {{"x", x}, {"y", y + 4.5}, {"fill", ink}}, text);
    }
}

std::string_view class_of(MarkKind kind)
{
    constexpr std::string_view names[] = {
        "head", "exec", "received", "disposition", "state", "exit", "gone", "adopted", "note"};
    return names[static_cast<int>(kind)];
}

std::string_view class_of(ArrowKind kind)
{
    constexpr std::string_view names[] = {"fork", "wait", "adoption"};
    return names[static_cast<int>(kind)];
}

// The column of times at the left, with the gaps where much time passed.
void draw_times(SvgOut& out, const std::vector<Event>& events, const std::vector<std::string>& lines,
    const Layout& layout, const Geometry& at)
{
    const double time_right = at.time_right;
    out.text_element("text",
        {{"x", time_right}, {"y", margin + 14}, {"text-anchor", "end"}, {"font-size", small_size},
            {"font-weight", "bold"}, {"fill", grey}},
        _("TIME"));
    out.open("g", {{"font-size", arrow_size}, {"text-anchor", "end"}, {"fill", grey}});
    for (std::size_t row = 0; row < layout.rows; ++row) {
        if (layout.gaps[row] > 0)
            out.text_element("text",
                {{"x", time_right}, {"y", at.y(row) - row_height / 2 - gap_height / 2 + 8}, {"font-style", "italic"}},
                gap_text(layout.gaps[row]));
        out.text_element(
            "text", {{"x", time_right}, {"y", at.y(row) + 4}}, time_text(events, lines, layout.firsts[row]));
    }
    out.close("g");
}

// A bracket beside the rows of each pass drawn once for a run of them.
void draw_repeats(SvgOut& out, const std::vector<Event>& events, const std::vector<std::string>& lines,
    const Layout& layout, const Geometry& at)
{
    for (const Repeat& repeat : layout.repeats) {
        const double x = at.repeats;
        const double top = at.y(repeat.from) - 12;
        const double below = at.y(repeat.to) + 12;
        out.open("g", {{"class", "repeat"}});
        out.text_element("title", {}, filled(_("%s identical passes, drawn once"), {std::to_string(repeat.count)}));
        out.element("path",
            {{"d", Path().to('M', x - 6, top).to('H', x).to('V', below).to('H', x - 6).data()}, {"fill", "none"},
                {"stroke", grey}, {"stroke-width", 1.6}});
        const double middle = (top + below) / 2;
        out.text_element("text", {{"x", x + 8}, {"y", middle}, {"font-weight", "bold"}, {"fill", ink}},
            "\u00d7 " + std::to_string(repeat.count));
        out.text_element("text", {{"x", x + 8}, {"y", middle + 15}, {"font-size", small_size}, {"fill", grey}},
            span_text(events, lines, repeat));
        out.close("g");
    }
}

// Whether the segment of a slide comes from the slide before, and goes on to the next.
bool from_above(const Slide* slide, std::size_t segment)
{
    return slide != nullptr && slide->above[segment];
}

bool on_below(const Slide* slide, std::size_t segment)
{
    return slide != nullptr && slide->below[segment];
}

// Each lane's stretches, and at an open end why it goes on; on a slide,
// one that goes on across a cut from its repeated head or to the edge.
void draw_lanes(SvgOut& out, const Layout& layout, const Geometry& at, const Slide* slide)
{
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Segment& segment = layout.segments[i];
        const double x = at.x(segment.lane);
        const double end = segment.open ? at.bottom - 8 : on_below(slide, i) ? at.edge : at.y(segment.to);
        lane_line(out, x, from_above(slide, i) ? at.head_row : at.y(segment.from), end, segment.style);
        if (segment.open) {
            out.open("g", {{"class", "open"}});
            out.text_element("title", {},
                !segment.why.empty()                 ? segment.why
                    : segment.style == Style::zombie ? _("still a zombie when the log ends")
                                                     : _("still there when the log ends"));
            open_end(out, x, end, segment.style);
            if (!segment.why.empty())
                out.text_element("text",
                    {{"x", x + label_offset}, {"y", end - 2}, {"font-size", small_size}, {"font-style", "italic"},
                        {"fill", segment.style == Style::zombie ? zombie_red : grey}},
                    at.fit(segment.why, small_size, label_offset));
            out.close("g");
        }
    }
}

// "zombie", and how long where that is a tenth of a second or more.
std::string zombie_text(const std::vector<Event>& events, const Layout& layout, const Segment& segment)
{
    const double until = segment.open ? events.back().time : events[layout.firsts[segment.to]].time;
    const double seconds = until - events[layout.firsts[segment.from]].time;
    return seconds >= 0.1 ? filled(_("zombie %s"), {duration_text(seconds)}) : gettext("zombie");
}

// On a slide, the note of a zombie period goes where the period begins,
// and says how long the whole of it was.
void draw_zombie_notes(SvgOut& out, const std::vector<Event>& events, const Layout& layout, const Geometry& at,
    const Layout& whole, const Slide* slide)
{
    // The note goes just below the exit, on the right of the lane, or on
    // its left where a wait's label takes that place.
    std::set<std::pair<std::size_t, int>> taken;
    for (const Arrow& arrow : layout.arrows)
        if (arrow.to_lane > arrow.from_lane)
            taken.insert({arrow.from_row, arrow.from_lane});
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Segment& segment = layout.segments[i];
        if (segment.style != Style::zombie || from_above(slide, i))
            continue;
        const double top = at.y(segment.from);
        const double below = segment.open || on_below(slide, i) ? at.bottom : at.y(segment.to);
        if (below <= top)
            continue;
        const bool left = below - top < 2 * row_height && taken.contains({segment.to, segment.lane});
        const double x = at.x(segment.lane) + (left ? -8 : 8);
        out.text_element("text",
            {{"x", x}, {"y", top + row_height / 2 + 4}, {"font-size", small_size}, {"font-style", "italic"},
                {"text-anchor", left ? "end" : "start"}, {"fill", zombie_red}},
            slide == nullptr ? zombie_text(events, layout, segment)
                             : zombie_text(events, whole, whole.segments[slide->whole[i]]));
    }
}

// The marks and arrows, each in a group with its log lines as a tooltip,
// over the lanes, the times and the legend.
class Painter {
public:
    Painter(const std::vector<Event>& events, const Layout& layout, SvgOut& out, const std::vector<std::string>& lines)
        : events_(events), lines_(lines), layout_(layout), whole_(layout), out_(out), at_(events, layout, lines)
    {
    }
    Painter(const std::vector<Event>& events, const Layout& whole, const Slide& slide, SvgOut& out,
        const std::vector<std::string>& lines)
        : events_(events), lines_(lines), layout_(slide.layout), whole_(whole), slide_(&slide), out_(out),
          at_(events, whole, slide, lines)
    {
    }
    // page: which slide of how many, at the top on the right, where one is drawn.
    void paint(std::string_view title, std::string_view page = {});

private:
    // A group for what events tell, with their log lines as the tooltip.
    void open_event(std::string_view kind, std::size_t event, std::size_t told = 1);
    // The event of the head at a lane and row, which a fork arrow points into.
    std::size_t head_event(int lane, std::size_t row) const;
    void paint_arrow(const Arrow& arrow);
    void paint_mark(const Mark& mark, bool after_head);
    // The head of a lane that comes on from the slide before, with the command it runs.
    void paint_carried(const Mark& head);

    const std::vector<Event>& events_;
    const std::vector<std::string>& lines_;
    const Layout& layout_;
    const Layout& whole_;
    const Slide* slide_ = nullptr;
    SvgOut& out_;
    const Geometry at_;
};

void Painter::open_event(std::string_view kind, std::size_t event, std::size_t told)
{
    out_.open("g", {{"class", kind}});
    // A line break between the lines: one the log's own text never holds.
    out_.open("title");
    // The events it tells are its process's from event on.
    for (std::size_t told_of = event, left = told; left > 0 && told_of < events_.size(); ++told_of) {
        if (events_[told_of].pid != events_[event].pid)
            continue;
        if (told_of != event)
            out_.raw("\n");
        out_.raw(xml_text(lines_.empty() ? log_line(events_[told_of]) : lines_[told_of]));
        --left;
    }
    out_.close("title");
}

std::size_t Painter::head_event(int lane, std::size_t row) const
{
    const auto at = std::ranges::lower_bound(layout_.marks, row, {}, &Mark::row);
    const auto head = std::find_if(at, layout_.marks.end(),
        [&](const Mark& mark) { return mark.row != row || (mark.kind == MarkKind::head && mark.lane == lane); });
    return head != layout_.marks.end() && head->row == row ? head->event : 0;
}

void Painter::paint_arrow(const Arrow& arrow)
{
    const double from = at_.x(arrow.from_lane);
    const double to = at_.x(arrow.to_lane);
    const int direction = to > from ? 1 : -1;
    const double y = at_.y(arrow.from_row);
    const bool adoption = arrow.kind == ArrowKind::adoption;
    const std::string_view colour = adoption ? grey : ink;
    open_event(class_of(arrow.kind), arrow.event);
    bool head_at_left = direction < 0;
    if (arrow.kind == ArrowKind::fork && arrow.to_row != arrow.from_row) {
        // Into the top of the child's head, a row or more below.
        const double top = at_.y(arrow.to_row) - head_height / 2;
        out_.element("path",
            {{"d", Path().to('M', from, y).to('H', to).to('V', top - 8).data()}, {"fill", "none"}, {"stroke", colour},
                {"stroke-width", 1.6}});
        arrowhead(out_, to, top, 0, 1, colour);
        head_at_left = false;
    } else {
        const double tip = to -
            direction *
                (arrow.kind == ArrowKind::fork ? head_half(events_[head_event(arrow.to_lane, arrow.to_row)]) : 3.0);
        line(out_, from, y, tip - direction * 8, y, colour, 1.6, adoption ? "5 3" : "none");
        arrowhead(out_, tip, y, direction, 0, colour);
    }
    arrow_tail(out_, arrow.kind, from, y);
    out_.text_element("text",
        {{"x", std::min(from, to) + (head_at_left ? 16 : 10)}, {"y", y - 6}, {"font-size", arrow_size},
            {"fill", colour}},
        fitted(arrow.text, arrow_size, std::abs(to - from) - 34));
    out_.close("g");
}

void Painter::paint_mark(const Mark& mark, bool after_head)
{
    const double x = at_.x(mark.lane);
    const double y = at_.y(mark.row);
    open_event(class_of(mark.kind), mark.event, mark.told);
    if (mark.kind == MarkKind::head) {
        const Event& event = events_[mark.event];
        head_box(out_, x, y, head_half(event), std::to_string(event.pid), mark.text);
    } else if (mark.text.empty()) {
        // A collected child's gone: the end of its lane, under the wait's ring.
        mark_shape(out_, mark.kind, x, y + 7);
    } else {
        mark_shape(out_, mark.kind, x, y);
        const double offset = after_head ? head_half(events_[mark.event]) + 8 : label_offset;
        const double size = small(mark.kind) ? small_size : label_size;
        const double start = offset - label_offset + label_start(mark.kind);
        const bool counted = mark.kind == MarkKind::disposition && at_.fit(mark.text, size, start) != mark.text;
        // An exec's command is shortened, never its word.
        const std::string text = mark.kind == MarkKind::exec
            ? "exec " + at_.fit(std::string_view(mark.text).substr(5), size, start + text_width("exec ", size))
            : at_.fit(counted ? counted_changes(mark.text) : mark.text, size, start);
        mark_label(out_, mark.kind, text, x + offset, y);
    }
    out_.close("g");
}

void Painter::paint_carried(const Mark& head)
{
    const std::string pid = std::to_string(events_[head.event].pid);
    const double room = at_.lane_width - 24 - text_width(pid + " ", label_size) * 1.12 - 16;
    const std::string command = fitted(head.text, label_size * 1.12, std::max(room, 0.0));
    const double half = (text_width(pid + " " + command, label_size) * 1.12 + 16) / 2;
    open_event(class_of(MarkKind::head), head.event);
    head_box(out_, at_.x(head.lane), at_.head_row, half, pid, command);
    out_.close("g");
}

void Painter::paint(std::string_view title, std::string_view page)
{
    const std::string size = std::string("0 0 ").append(number(at_.width)).append(" ").append(number(at_.height));
    out_.open("svg",
        {{"xmlns", "http://www.w3.org/2000/svg"}, {"width", at_.width}, {"height", at_.height}, {"viewBox", size},
            {"font-family", "sans-serif"}, {"font-size", label_size}});
    out_.raw("\n");
    out_.text_element("title", {}, title);
    out_.element("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#fff"}});
    draw_times(out_, events_, lines_, layout_, at_);
    if (!page.empty())
        out_.text_element("text",
            {{"x", at_.width - margin}, {"y", margin + 14}, {"text-anchor", "end"}, {"font-size", small_size},
                {"font-weight", "bold"}, {"fill", grey}},
            page);
    draw_lanes(out_, layout_, at_, slide_);
    draw_zombie_notes(out_, events_, layout_, at_, whole_, slide_);
    draw_repeats(out_, events_, lines_, layout_, at_);
    if (layout_.not_drawn > 0)
        out_.text_element("text", {{"x", margin}, {"y", at_.rest}, {"font-style", "italic"}, {"fill", ink}},
            rest_text(events_, lines_, layout_));
    for (const Arrow& each : layout_.arrows)
        paint_arrow(each);
    const auto& marks = layout_.marks;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        // A lane that begins at this very event has its head where the label would go.
        const bool after_head = i > 0 && marks[i - 1].kind == MarkKind::head && marks[i - 1].event == marks[i].event;
        paint_mark(marks[i], after_head);
    }
    if (slide_ != nullptr)
        for (const Mark& head : slide_->carried)
            paint_carried(head);
    draw_legend(out_, at_.legend, at_.legend_place, waits_point_left(layout_));
    out_.close("svg");
}

// The picture, empty of events, that says so.
void draw_empty(std::string_view title, SvgOut& out)
{
    out.open("svg",
        {{"xmlns", "http://www.w3.org/2000/svg"}, {"width", 360}, {"height", 72}, {"viewBox", "0 0 360 72"},
            {"font-family", "sans-serif"}, {"font-size", label_size}});
    out.text_element("title", {}, title);
    out.element("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#fff"}});
    out.text_element("text", {{"x", margin}, {"y", 40}, {"fill", grey}}, _("The log holds no events."));
    out.close("svg");
}

} // namespace

namespace {

// Slides of as many rows as keep within a slide, at most about even of
// those left for the slides left where slides is more than 0, and at least
// those up to the first row where a slide may begin.
std::vector<Slide> cut(
    const std::vector<Event>& events, const Layout& layout, const std::vector<std::string>& lines, std::size_t slides)
{
    std::vector<Slide> made;
    for (std::size_t from = 0; from < layout.rows;) {
        const std::size_t left = slides > made.size() ? slides - made.size() : 1;
        const std::size_t most = slides == 0 ? layout.rows : (layout.rows - from + left - 1) / left;
        std::size_t to = from + 1;
        while (!may_cut(layout, to))
            ++to;
        Slide taken = slice(events, layout, from, to);
        if (Geometry(events, layout, taken, lines).within)
            for (++to; to <= layout.rows && to - from <= most; ++to) {
                if (!may_cut(layout, to))
                    continue;
                Slide longer = slice(events, layout, from, to);
                if (!Geometry(events, layout, longer, lines).within)
                    break;
                taken = std::move(longer);
            }
        from = taken.to;
        made.push_back(std::move(taken));
    }
    return made;
}

} // namespace

std::vector<Slide> slides_of(
    const std::vector<Event>& events, const Layout& layout, const std::vector<std::string>& lines)
{
    // As few slides as hold the rows, then about as many rows on each, so
    // that no last slide holds a row or two.
    std::vector<Slide> fewest = cut(events, layout, lines, 0);
    if (fewest.size() < 2)
        return fewest;
    std::vector<Slide> even = cut(events, layout, lines, fewest.size());
    return even.size() == fewest.size() ? even : fewest;
}

void draw_slide(const std::vector<Event>& events, const Layout& layout, const std::vector<Slide>& slides,
    std::size_t slide, std::string_view title, SvgOut& out, const std::vector<std::string>& lines)
{
    out.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    if (slides.empty()) {
        draw_empty(title, out);
    } else if (slides.size() == 1) {
        Painter(events, layout, slides[slide], out, lines).paint(title);
    } else {
        const std::string which = std::to_string(slide + 1);
        const std::string count = std::to_string(slides.size());
        Painter(events, layout, slides[slide], out, lines)
            .paint(filled(_("%s, slide %s/%s"), {title, which, count}), filled(_("slide %s/%s"), {which, count}));
    }
    out.flush();
}

void draw_picture(const std::vector<Event>& events, const Layout& layout, std::string_view title, SvgOut& out,
    const std::vector<std::string>& lines)
{
    out.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    if (layout.rows == 0) {
        draw_empty(title, out);
    } else {
        Painter(events, layout, out, lines).paint(title);
    }
    out.flush();
}

} // namespace procwatch
