// SPDX-License-Identifier: MIT
// A picture too tall for a slide, cut between rows into several: each
// slide a layout of its own rows, its lanes where the whole picture has
// them, and what goes on across a cut told on both sides of it.
#pragma once

#include <cstddef>
#include <vector>

#include "core.h"
#include "layout.h"

namespace procwatch {

struct Slide {
    std::size_t from = 0; // its rows of the whole layout, to not included
    std::size_t to = 0;
    Layout layout;             // those rows alone, the first of them row 0
    std::vector<Mark> carried; // the heads of the lanes that come on from the slide before, repeated
    // For each segment of layout: the whole one it is part of, and whether
    // it comes from the slide before and goes on to the next.
    std::vector<std::size_t> whole;
    std::vector<bool> above;
    std::vector<bool> below;
};

// Whether a slide may begin at row: no fork arrow that goes down into a
// head and no bracket of repeated passes is cut there.
bool may_cut(const Layout& layout, std::size_t row);

// The rows from and to (not included) of layout, as a slide. A lane's head
// is repeated with the command it runs at the cut.
Slide slice(const std::vector<Event>& events, const Layout& layout, std::size_t from, std::size_t to);

} // namespace procwatch
