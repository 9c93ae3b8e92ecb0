// SPDX-License-Identifier: MIT
// procwatch --run: a program started and traced with ptrace, so that every
// fork, exec, signal, exit and wait of it and of its descendants is seen
// when it happens, not only what a look at the process table finds.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "core.h"

namespace procwatch {

// Where the trace's events go, and the time for each, in seconds since
// procwatch started; end comes once the story has ended before the trace,
// after its last event.
struct TraceSink {
    std::function<void(const Event&)> event;
    std::function<double()> now;
    std::function<void()> end;
};

// Starts command (searched along PATH) with procwatch's own standard input,
// output and error, traces it until every process of it has ended, and
// returns its exit status as a shell reports it: the code, or 128 + N after
// signal N; 127 when it is not found, 126 when it cannot be run, 1 when it
// cannot be traced. Messages go to standard error.
//
// A signal that would end procwatch by default (SIGTERM, SIGHUP, ...) ends
// the story instead: an unwatched event for each traced process that still
// runs, then end, and a message; the trace goes on untold to the same end,
// since the traced processes' filter needs their tracer. From the start on,
// SIGPIPE is ignored, so that a log whose reader left fails as a write,
// and those signals stay blocked after the trace, so that one that comes
// then does not change the status.
int trace_run(const std::vector<std::string>& command, const TraceSink& sink);

// Traces the process pid (a thread's ID stands for its process) with all
// its threads, and every process it makes from here on, until each has
// ended; returns 0 then. A signal that would end procwatch by default,
// Ctrl-C and Ctrl-\ among them, ends the story as for trace_run, and lets
// go of every traced process, which goes on as if it had never been
// traced; so does procwatch's own end, even by SIGKILL. When procwatch may
// not trace the process, a line on standard error says why, and the status
// is one of attach_status (attach_refusal.h), or 1 for any other failure.
int trace_attach(pid_t pid, const TraceSink& sink);

} // namespace procwatch
