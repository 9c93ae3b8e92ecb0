// SPDX-License-Identifier: MIT
// procwatch: what a demonstration does to the process table, as it happens.
//
// Follows the processes a target names and all their descendants, and
// tells each change between two looks at /proc: a process seen or new, an
// exec, a state (Z for a zombie), an adoption, a signal disposition by name,
// a process gone. On a terminal as a live tree, elsewhere as log lines.
// With --run it starts the demonstration itself and traces it, and tells
// every fork, exec, signal, exit and wait as it happens. With --draw it
// draws such a log as a picture; with --view it shows one on the live
// screen as it is written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <variant>

#include "core.h"
#include "draw.h"
#include "language.h"
#include "logtail.h"
#include "options.h"
#include "proc.h"
#include "screen.h"
#include "trace.h"
#include "view.h"
#include "watcher.h"

using namespace procwatch;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string names_waited_for(const Options& options)
{
    std::string names;
    for (const Target& target : options.targets)
        if (const auto* name = std::get_if<std::string>(&target.what))
            names += (names.empty() ? "" : ", ") + *name;
    return names;
}

// Ends the run when standard output fails: a full disk or a closed file.
// A reader that went away ends it by SIGPIPE before this, as for any filter.
void check_output()
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return;
    std::fprintf(stderr, _("procwatch: write error: %s\n"), std::strerror(errno));
    std::exit(1);
}

int run_log(const Options& options, Watcher& watcher, const std::vector<Event>& first)
{
    // Each wait's lines go out at once, for a reader at the other end of a pipe.
    const auto print = [](const std::vector<Event>& events) {
        for (const Event& event : events)
            std::printf("%s\n", log_line(event).c_str());
        check_output();
    };
    const std::string caveat = watcher.caveat();
    if (caveat.empty())
        std::fprintf(stderr, _("procwatch: following %s\n"), watcher.sight().c_str());
    else
        std::fprintf(stderr, "procwatch: %s; %s\n", watcher.sight().c_str(), caveat.c_str());
    print(first);
    if (!watcher.tracker().started())
        std::fprintf(stderr, _("procwatch: waiting for %s ...\n"), names_waited_for(options).c_str());
    while (!watcher.tracker().all_gone()) {
        const Watcher::Step step = watcher.wait(-1);
        print(step.events);
        for (const std::string& notice : step.notices)
            std::fprintf(stderr, "procwatch: %s\n", notice.c_str());
    }
    return 0;
}

std::vector<std::string> title(const Options& options, Watcher& watcher)
{
    std::string targets;
    for (const Target& target : options.targets) {
        targets += targets.empty() ? "" : " ";
        if (const auto* pid = std::get_if<pid_t>(&target.what))
            targets += std::to_string(*pid);
        else
            targets += std::get<std::string>(target.what);
    }
    std::vector<std::string> clauses{filled(_("procwatch %s, %s, q quits"), {targets, watcher.sight()})};
    if (const std::string caveat = watcher.caveat(); !caveat.empty())
        clauses.push_back(caveat);
    if (!watcher.tracker().started())
        clauses.push_back(filled(_("waiting for %s ..."), {names_waited_for(options)}));
    else if (watcher.tracker().all_gone())
        clauses.push_back(_("all followed processes are gone"));
    return clauses;
}

int run_screen(const Options& options, Watcher& watcher, const std::vector<Event>& first)
{
    catch_stop_signals();

    const auto start = clock_type::now();
    View view;
    view.record(first);
    {
        const Screen screen;
        for (;;) {
            view.look(watcher.tracker().followed());
            view.update(seconds_since(start));
            view.title = title(options, watcher);
            screen.draw(view);
            const Watcher::Step step = watcher.wait(screen.keys());
            if (quit_asked(screen, view))
                break;
            view.record(step.events);
        }
    }
    end_as_signalled();
    return 0;
}

// The status of a --run whose log could not be written, whatever the
// program's own: as env and timeout tell a failure of their own.
constexpr int lost_log_status = 125;

// --run: the program's own output stays as it is; procwatch's lines go to
// standard error or a file, set apart on a terminal by being dim.
// --attach: the lines are procwatch's only output, on standard output
// as the follow mode's, or in a file.
int run_traced(const Options& options, const std::function<int(const TraceSink&)>& trace)
{
    FILE* out = options.run ? stderr : stdout;
    if (!options.output.empty()) {
        out = std::fopen(options.output.c_str(), "we");
        if (out == nullptr) {
            std::fprintf(stderr, "procwatch: %s: %s\n", options.output.c_str(), std::strerror(errno));
            return 1;
        }
    }
    const bool dim = options.run && isatty(fileno(out)) != 0 && colour_allowed();
    const auto start = clock_type::now();
    // A log that cannot be written is said once; the program runs on to its
    // end as it would without procwatch, and the run's status tells the loss.
    bool failed = false;
    const auto check = [&](bool written) {
        if (written || failed)
            return;
        failed = true;
        const char* standard = options.run ? _("standard error") : _("standard output");
        const char* name = options.output.empty() ? standard : options.output.c_str();
        std::fprintf(stderr, _("procwatch: write error: %s: %s\n"), name, std::strerror(errno));
    };
    // A file is closed as soon as its story ends, so that whoever reads it
    // has it all then, even while the traced processes run on.
    const auto close_file = [&] {
        if (out != stderr && out != stdout && out != nullptr)
            check(std::fclose(out) == 0);
        out = nullptr;
    };
    const TraceSink sink{
        [&](const Event& event) {
            if (failed)
                return;
            // One call, so that the line reaches the terminal in one piece.
            const std::string line = (dim ? "\x1b[2m" : "") + log_line(event) + (dim ? "\x1b[0m\n" : "\n");
            check(std::fputs(line.c_str(), out) >= 0 && std::fflush(out) == 0);
        },
        [&] { return seconds_since(start); },
        close_file,
    };
    const int status = trace(sink);
    close_file();
    return failed ? lost_log_status : status;
}

// --attach on a terminal: the tracer runs in a child of its own and writes
// its lines into a pipe, which the screen reads as it reads a log. The
// screen starts once the first line has come, so that a refusal is read on
// the terminal as it is, with its status; q, Ctrl-C or the end of the
// screen in any way make the tracer let go, by SIGTERM.
int attach_on_screen(const Options& options)
{
    int lines[2];
    if (pipe2(lines, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "procwatch: %s\n", std::strerror(errno));
        return 1;
    }
    const pid_t screen = getpid();
    const pid_t tracer = fork();
    if (tracer < 0) {
        std::fprintf(stderr, "procwatch: %s\n", std::strerror(errno));
        return 1;
    }
    if (tracer == 0) {
        close(lines[0]);
        // The screen may end by a signal or be killed: the tracer lets go then too.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != screen)
            _exit(1);
        if (dup2(lines[1], STDOUT_FILENO) < 0)
            _exit(1);
        _exit(run_traced(options, [&](const TraceSink& sink) { return trace_attach(options.attach, sink); }));
    }
    close(lines[1]);
    pollfd first{lines[0], POLLIN, 0};
    while (poll(&first, 1, -1) < 0 && errno == EINTR) {}
    int status = 0;
    if ((first.revents & POLLIN) == 0) {
        // Refused, or gone before its first line: the tracer has said why.
        close(lines[0]);
        while (waitpid(tracer, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    LogTail tail(lines[0], _("the trace"));
    const int shown = view_log(tail, "procwatch --attach " + std::to_string(options.attach));
    kill(tracer, SIGTERM);
    while (waitpid(tracer, &status, 0) < 0 && errno == EINTR) {}
    close(lines[0]);
    return shown;
}

int procwatch_main(int argc, char** argv)
{
    speak_the_users_language();
    const Command command = parse_options(argc, argv);
    if (const auto* error = std::get_if<UsageError>(&command)) {
        std::fprintf(
            stderr, _("procwatch: %s\nTry 'procwatch --help' for more information.\n"), error->message.c_str());
        return 2;
    }
    if (std::holds_alternative<ShowHelp>(command)) {
        std::fputs(_(usage_text), stdout);
        check_output();
        return 0;
    }
    if (std::holds_alternative<ShowVersion>(command)) {
        std::printf(_("procwatch (unixdemos) %s\n"), "1.0.0");
        check_output();
        return 0;
    }
    const Options& options = std::get<Options>(command);
    if (options.run)
        return run_traced(options, [&](const TraceSink& sink) { return trace_run(options.command, sink); });
    if (options.attach != 0 && !options.log && options.output.empty() && isatty(STDOUT_FILENO) != 0)
        return attach_on_screen(options);
    if (options.attach != 0)
        return run_traced(options, [&](const TraceSink& sink) { return trace_attach(options.attach, sink); });
    if (options.draw)
        return draw_log(options.log_file, options.every_event, options.slides);
    if (options.view)
        return view_log(options.log_file);

    // With standard output closed, the first file opened would take its
    // place and the log would go into it.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fputs(_("procwatch: standard output is closed\n"), stderr);
        return 1;
    }
    const bool log = options.log || isatty(STDOUT_FILENO) == 0;

    Watcher watcher(options);
    const std::vector<Event> first = watcher.first();
    if (!watcher.tracker().missing().empty()) {
        for (const pid_t pid : watcher.tracker().missing())
            std::fprintf(stderr, _("procwatch: no process with PID %d\n"), static_cast<int>(pid));
        return 1;
    }
    return log ? run_log(options, watcher, first) : run_screen(options, watcher, first);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return procwatch_main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "procwatch: %s\n", error.what());
        return 1;
    }
}
