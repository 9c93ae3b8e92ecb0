// SPDX-License-Identifier: MIT
// procwatch --draw: a log read from a file or standard input, drawn as one
// SVG picture on standard output.
#pragma once

#include <string>

namespace procwatch {

// Draws the log in file ("-" for standard input) and returns the exit
// status: 0 when the picture is out, 1 when the log cannot be read, holds a
// line that is not a log line, or the output fails. Messages go to
// standard error.
// Every pass is drawn with every_event, else a run of identical ones once.
// With a prefix of slides, the picture goes as slides into the files
// PREFIX-1.svg, PREFIX-2.svg, ... instead.
int draw_log(const std::string& file, bool every_event = false, const std::string& slides = "");

} // namespace procwatch
