// SPDX-License-Identifier: MIT
#include "shapes.h"

namespace procwatch {

// Draws the marks of the process graph as SVG elements, with each function working out its
// coordinates from one anchor point and sending them straight to the SvgOut it is given. Nothing
// is kept between calls, so whatever is drawn later lies on top of what came before, and a filled
// shape hides the lane under it only when the lane is drawn first. Lanes and the adopted mark go
// through this plain line, and the adopted mark also borrows arrowhead.
void line(SvgOut& out, double x1, double y1, double x2, double y2, std::string_view colour, double width,
    std::string_view dashes)
{
    out.element("line",
        {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"stroke", colour}, {"stroke-width", width},
            {"stroke-dasharray", dashes}});
}

void lane_line(SvgOut& out, double x, double from, double to, Style style)
{
    const bool zombie = style == Style::zombie;
    // Collected the moment it ended: a thin join from the exit to the wait, no period.
    line(out, x, from, x, to, zombie ? zombie_red : ink, style == Style::reaped ? 1.2 : 2.5, zombie ? "5 4" : "none");
}

// A V of two strokes with its tip at y, so it sits on the lane's last point. The fill is turned
// off because SVG would otherwise fill the path as a triangle.
void open_end(SvgOut& out, double x, double y, Style style)
{
    out.element("path",
        {{"d", Path().to('M', x - 5, y - 6).to('L', x, y).to('L', x + 5, y - 6).data()}, {"fill", "none"},
            {"stroke", style == Style::zombie ? zombie_red : ink}, {"stroke-width", 2}});
}

// Steps 9 pixels back from the tip and 4.5 to each side. For dx 1, dy 0 the base corners are (x -
// 9, y + 4.5) and (x - 9, y - 4.5). Swapping dx and dy gives the sideways direction only while one
// of them is 0; with both set the triangle would collapse into a line.
void arrowhead(SvgOut& out, double x, double y, int dx, int dy, std::string_view colour)
{
    const double back_x = x - dx * 9.0;
    const double back_y = y - dy * 9.0;
    const double side_x = dy * 4.5;
    const double side_y = dx * 4.5;
    out.element("path",
        {{"d",
             Path()
                 .to('M', x, y)
                 .to('L', back_x + side_x, back_y + side_y)
                 .to('L', back_x - side_x, back_y - side_y)
                 .text("Z")
                 .data()},
            {"fill", colour}});
}

// Kinds other than fork and wait get no tail.
void arrow_tail(SvgOut& out, ArrowKind kind, double x, double y)
{
    if (kind == ArrowKind::fork)
        out.element("circle", {{"cx", x}, {"cy", y}, {"r", 3}, {"fill", ink}});
    if (kind == ArrowKind::wait)
        out.element("circle", {{"cx", x}, {"cy", y}, {"r", 3.5}, {"fill", "#fff"}, {"stroke", ink}});
}

void mark_shape(SvgOut& out, MarkKind kind, double x, double y)
{
    switch (kind) {
    case MarkKind::exec:
        // Starts at the top corner and goes round by relative steps, where a minus sign also
        // separates two numbers. The corners lie 6.5 from x, y on each side, so the diamond is
        // centred on the lane.
        out.element("path",
            {{"d", Path().to('M', x, y - 6.5).text("l6.5 6.5-6.5 6.5-6.5-6.5z").data()}, {"fill", change_fill},
                {"stroke", change_ink}});
        break;
    case MarkKind::received:
        // A signal comes in from the side.
        out.element("path",
            {{"d", Path().to('M', x - 3, y).text("l-10-6v12z").data()}, {"fill", change_fill}, {"stroke", change_ink}});
        break;
    case MarkKind::disposition:
        out.element("circle", {{"cx", x}, {"cy", y}, {"r", 3.5}, {"fill", "#fff"}, {"stroke", change_ink}});
        break;
    case MarkKind::state:
        out.element("path",
            {{"d", Path().to('M', x, y - 5).text("l5 5-5 5-5-5z").data()}, {"fill", "#fff"}, {"stroke", change_ink}});
        break;
    case MarkKind::exit:
        out.element("rect", {{"x", x - 5}, {"y", y - 5}, {"width", 10}, {"height", 10}, {"fill", ink}});
        break;
    case MarkKind::gone:
        out.element("rect", {{"x", x - 9}, {"y", y - 2}, {"width", 18}, {"height", 4}, {"fill", ink}});
        break;
    case MarkKind::adopted:
        // The dashes end at x + 14 and the arrowhead's base is at x + 13, so the two join without
        // a gap.
        line(out, x + 4, y, x + 14, y, grey, 1.6, "3 2");
        arrowhead(out, x + 22, y, 1, 0, grey);
        break;
    case MarkKind::note:
        out.element("circle", {{"cx", x}, {"cy", y}, {"r", 3}, {"fill", grey}});
        break;
    // Nothing is drawn here: a head needs its PID, command and width, which head_box takes.
    case MarkKind::head:
        break;
    }
}

void head_box(SvgOut& out, double x, double y, double half, std::string_view pid, std::string_view command)
{
    out.element("rect",
        {{"x", x - half}, {"y", y - head_height / 2}, {"width", half * 2}, {"height", head_height}, {"rx", 4},
            {"fill", head_fill}, {"stroke", ink}, {"stroke-width", 1.2}});
    // Text is placed by its baseline, so 4.5 below the middle of the box centres it by eye.
    out.open("text", {{"x", x}, {"y", y + 4.5}, {"text-anchor", "middle"}, {"fill", ink}});
    out.text_element("tspan", {{"font-weight", "bold"}}, pid);
    if (!command.empty()) {
        // The space stands outside the bold tspan and is left out without a command, which keeps a
        // lone PID centred. raw escapes nothing, hence xml_text for the command.
        out.raw(" ");
        out.raw(xml_text(command));
    }
    out.close("text");
}

} // namespace procwatch
