// SPDX-License-Identifier: MIT
// procwatch's command line, GNU style.
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

#include "core.h"

namespace procwatch {

// How the follow mode hears of what happens, from the most it tells down:
// each way falls back to the next where the kernel refuses it.
enum class Hearing { programs, events, pidfds, looks };

struct Options {
    bool log = false;                 // log lines even on a terminal
    int interval = 100;               // milliseconds between two looks
    bool poll = false;                // the looks alone, without the kernel's events or pidfds
    Hearing hear = Hearing::programs; // the first way tried
    int ring_kib = 4096;              // the kernel programs' ring buffer
    std::vector<Target> targets;
    // With --run: the program to start and trace, with its arguments, and
    // where the log lines go (standard error when empty).
    bool run = false;
    std::vector<std::string> command;
    std::string output;
    // With --attach: the process to trace, running already; 0 for none.
    pid_t attach = 0;
    // With --draw: the log to draw, "-" for standard input; with --view,
    // the log to show on the screen as it grows.
    bool draw = false;
    bool view = false;
    std::string log_file;
    bool every_event = false; // every pass drawn, even where passes repeat
    std::string slides;       // with --draw: the slides' files begin so, instead of one picture
};

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
    std::string message; // one line, without "procwatch: " and the line break
};

using Command = std::variant<Options, ShowHelp, ShowVersion, UsageError>;

Command parse_options(int argc, char** argv);

extern const char* const usage_text;

} // namespace procwatch
