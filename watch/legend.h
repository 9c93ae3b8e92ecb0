// SPDX-License-Identifier: MIT
// The legend under a process graph: one entry for each kind of mark, line
// and arrow the picture holds, and only for those.
#pragma once

#include <cstddef>
#include <vector>

#include "layout.h"
#include "svg.h"

namespace procwatch {

enum class Entry { process, fork, exec, received, disposition, state, exit, zombie, wait, adoption, gone, open, note };

// What the legend explains, in its order.
std::vector<Entry> legend_of(const Layout& layout);

constexpr double legend_row = 24;
constexpr double legend_column = 270;

// The entries in columns across width, from top down.
void draw_legend(SvgOut& out, const std::vector<Entry>& entries, int columns, double top, double width);

} // namespace procwatch
