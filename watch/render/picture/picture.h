// SPDX-License-Identifier: MIT
// The process graph drawn: a layout turned into one self-contained SVG
// picture. Real text in generic font families, no scripts, no external
// files; shapes and line styles tell the kinds of marks apart, colour only
// repeats them; each mark carries its log line as a tooltip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core.h"
#include "layout.h"
#include "slides.h"
#include "svg.h"

namespace procwatch {

// The picture of events, laid out as layout says; title names it for a
// reader or a browser's tab. Its times and tooltips are the lines the
// events were read from, or log_line's of them without lines.
void draw_picture(const std::vector<Event>& events, const Layout& layout, std::string_view title, SvgOut& out,
    const std::vector<std::string>& lines = {});

// The picture cut between rows into slides, each no taller than 16:9 of
// the width it is shown at (slide_width, or its own where wider), unless
// rows that may not be cut are taller; none for a log without events.
std::vector<Slide> slides_of(
    const std::vector<Event>& events, const Layout& layout, const std::vector<std::string>& lines = {});

// The slide of slides at index, its number of their count in its title
// and at its top where there are several; the empty picture without slides.
void draw_slide(const std::vector<Event>& events, const Layout& layout, const std::vector<Slide>& slides,
    std::size_t slide, std::string_view title, SvgOut& out, const std::vector<std::string>& lines = {});

} // namespace procwatch
