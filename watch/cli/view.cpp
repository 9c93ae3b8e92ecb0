// SPDX-License-Identifier: MIT
#include "view.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "language.h"
#include "logtail.h"
#include "screen.h"

namespace procwatch {

namespace {

using clock_type = std::chrono::steady_clock;

// How often the screen is drawn while nothing comes: a change's highlight
// fades and a gone process leaves on time.
constexpr int redraw_ms = 200;

std::vector<std::string> title(const std::string& shown, const LogTail& tail, const Story& story)
{
    const bool ended = tail.ended() || story.ended();
    std::vector<std::string> clauses{filled(ended ? _("%s, ended, q quits") : _("%s, following, q quits"), {shown})};
    if (!story.started() && !tail.ended())
        clauses.emplace_back(_("waiting for its first line ..."));
    return clauses;
}

// Says why the log cannot be shown, as --draw says it; false when it can.
bool failed(const LogTail& tail)
{
    if (tail.bad_line() != 0)
        std::fprintf(stderr, _("procwatch: %s:%zu: not a log line\n"), tail.name().c_str(), tail.bad_line());
    else if (tail.error() != 0)
        std::fprintf(stderr, "procwatch: %s: %s\n", tail.name().c_str(), std::strerror(tail.error()));
    return tail.bad_line() != 0 || tail.error() != 0;
}

} // namespace

int view_log(const std::string& file)
{
    // Asked before the log is opened: a FIFO would wait for its writer first.
    if (isatty(STDOUT_FILENO) == 0) {
        std::fputs(_("procwatch: --view shows the live screen, and standard output is not a terminal\n"), stderr);
        return 1;
    }
    LogTail tail(file);
    return view_log(tail, "procwatch --view " + file);
}

int view_log(LogTail& tail, const std::string& shown)
{
    if (isatty(STDOUT_FILENO) == 0) {
        std::fputs(_("procwatch: --view shows the live screen, and standard output is not a terminal\n"), stderr);
        return 1;
    }
    View view;
    // The screen runs on the story's clock: from its latest event on, as
    // time passes here.
    double told = 0;
    auto told_at = clock_type::now();
    const auto take = [&](LogTail::Read got) {
        if (got.anew)
            view = View{};
        if (got.events.empty())
            return;
        told = got.events.back().time;
        told_at = clock_type::now();
        view.record(got.events);
    };
    // What is there already: a file that is no log is said before the
    // screen takes the terminal.
    take(tail.read());
    if (failed(tail))
        return 1;

    catch_stop_signals();
    {
        const Screen screen;
        for (;;) {
            view.update(told + std::chrono::duration<double>(clock_type::now() - told_at).count());
            view.title = title(shown, tail, view.story);
            screen.draw(view);
            pollfd fds[] = {{screen.keys(), POLLIN, 0}, {tail.fd(), POLLIN, 0}};
            const int timeout = tail.timeout() < 0 ? redraw_ms : std::min(tail.timeout(), redraw_ms);
            poll(fds, std::size(fds), timeout);
            if (quit_asked(screen, view))
                break;
            take(tail.read());
            if (tail.bad_line() != 0 || tail.error() != 0)
                break;
        }
    }
    if (failed(tail))
        return 1;
    end_as_signalled();
    return 0;
}

} // namespace procwatch
