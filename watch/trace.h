// SPDX-License-Identifier: MIT
// procwatch --run: a program started and traced with ptrace, so that every
// fork, exec, signal, exit and wait of it and of its descendants is seen
// when it happens, not only what a look at the process table finds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core.h"

namespace procwatch {

// Where the trace's events go, and the time for each, in seconds since
// procwatch started.
struct TraceSink {
    std::function<void(const Event&)> event;
    std::function<double()> now;
};

// Starts command (searched along PATH) with procwatch's own standard input,
// output and error, traces it until every process of it has ended, and
// returns its exit status as a shell reports it: the code, or 128 + N after
// signal N; 127 when it is not found, 126 when it cannot be run, 1 when it
// cannot be traced. Messages go to standard error.
int trace_run(const std::vector<std::string>& command, const TraceSink& sink);

} // namespace procwatch
