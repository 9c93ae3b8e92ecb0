// SPDX-License-Identifier: MIT
// The legend of a process graph: one entry for each kind of mark, line and
// arrow the picture holds, and only for those, beside the graph or under it
// in columns, wherever the whole comes closer to a slide's 16:9.
#pragma once

#include <cstddef>
#include <vector>

#include "layout.h"
#include "svg.h"

namespace procwatch {

enum class Entry {
    process,
    fork,
    exec,
    received,
    disposition,
    state,
    exit,
    zombie,
    wait,
    adoption,
    gone,
    open,
    open_zombie,
    note
};

// What the legend explains, in its order.
std::vector<Entry> legend_of(const Layout& layout);

// Whether most wait arrows point left, to a parent on an earlier lane: the
// legend's sample points the same way.
bool waits_point_left(const Layout& layout);

constexpr double legend_row = 24;
constexpr double legend_column = 270;

struct LegendPlace {
    bool beside = false;
    int columns = 1;
    double left = 0;  // of its first column
    double top = 0;   // the middle of its first row
    double width = 0; // of the whole picture
    double height = 0;
};

// The rows that entries take in columns.
std::size_t legend_rows(std::size_t entries, int columns);

// Where the legend goes for a graph of width by height (to the end of its
// lanes): beside it or under it in at least two columns.
LegendPlace place_legend(std::size_t entries, double width, double height);
// Under it in columns, whatever share of the height that takes.
LegendPlace legend_under(std::size_t entries, double width, double height, int columns);

// The entries in columns from place's left and top, a row at a time.
void draw_legend(SvgOut& out, const std::vector<Entry>& entries, const LegendPlace& place, bool waits_left);

} // namespace procwatch
