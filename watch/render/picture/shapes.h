// SPDX-License-Identifier: MIT
// The marks of a process graph as shapes, shared by the picture and its
// legend so that the legend shows exactly what the picture draws.
#pragma once

#include <string_view>

#include "layout.h"
#include "svg.h"

namespace procwatch {

// Sizes in pixels, for a slide or a page as they are.
constexpr double margin = 24;
constexpr double head_height = 20;
constexpr double label_size = 13;
constexpr double small_size = 12;
constexpr double arrow_size = 12;
// The width a picture is shown at on a projector, which its text at 12
// pixels keeps where the picture is no wider.
constexpr double slide_width = 1400;

// The screen's colours on paper: red for a zombie, its yellow of a change
// darkened to be read on white, grey for what is over.
constexpr std::string_view ink = "#222";
constexpr std::string_view zombie_red = "#c62828";
constexpr std::string_view change_fill = "#e8b400";
constexpr std::string_view change_ink = "#6b5000";
constexpr std::string_view grey = "#6e6e6e";
constexpr std::string_view head_fill = "#eef1f5";

// A lane's stroke: solid while it runs, dashed and red while a zombie.
void lane_line(SvgOut& out, double x, double from, double to, Style style);
// The chevron at the end of a lane that the log leaves open.
void open_end(SvgOut& out, double x, double y, Style style);
// An arrowhead with its tip at x, y, pointing along dx, dy (one of them 0).
void arrowhead(SvgOut& out, double x, double y, int dx, int dy, std::string_view colour);
void line(SvgOut& out, double x1, double y1, double x2, double y2, std::string_view colour, double width,
    std::string_view dashes = "none");
// Where an arrow starts: a dot at a forking parent, a ring at a collected zombie.
void arrow_tail(SvgOut& out, ArrowKind kind, double x, double y);
// The shape of a mark on its lane at x, y.
void mark_shape(SvgOut& out, MarkKind kind, double x, double y);
// A lane's head: its PID in bold, then its command.
void head_box(SvgOut& out, double x, double y, double half, std::string_view pid, std::string_view command);

} // namespace procwatch
