// SPDX-License-Identifier: MIT
// procwatch --view: a log joined to the live screen, read as it grows.
#pragma once

#include <string>

namespace procwatch {

class LogTail;

// Shows the log in file ("-" for standard input) on the live screen until
// q, Ctrl-C, SIGTERM or SIGHUP, and returns the exit status: 0 after q or
// Ctrl-C; 1 when standard output is not a terminal, the log cannot be
// read, or it holds a line that is not a log line. Messages go to
// standard error, once the terminal is given back.
int view_log(const std::string& file);
// The same for a log read from tail, such as a pipe that a tracer in a
// child process writes its lines into. The title opens with shown
// ("procwatch --attach 4711"), then says whether the story goes on.
int view_log(LogTail& tail, const std::string& shown);

} // namespace procwatch
