// SPDX-License-Identifier: MIT
// Runs of identical passes in a log: a program that does the same thing
// over and over (a menu's 200 runs of ls) is the same few events each
// time but for its new PIDs and the times. Found here so that the picture
// draws such a run once.
#pragma once

#include <cstddef>
#include <vector>

#include "core.h"

namespace procwatch {

// count passes of length events each, the first at first.
struct Passes {
    std::size_t first = 0;
    std::size_t length = 0;
    std::size_t count = 0;
    friend bool operator==(const Passes&, const Passes&) = default;
};

// The runs of two or more identical passes, in the order of the log. A
// pass begins at a fork and ends before its process's next fork; two are
// identical when their events are the same kinds with the same commands
// and details on the same processes, but for the PIDs of the processes
// each makes and ends, and the times.
std::vector<Passes> identical_passes(const std::vector<Event>& events);

} // namespace procwatch
