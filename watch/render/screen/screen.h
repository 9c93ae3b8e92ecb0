// SPDX-License-Identifier: MIT
// The live screen: the followed processes as a tree, and the latest events
// below them, drawn with ncurses.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core.h"
#include "story.h"

namespace procwatch {

// What the screen shows, kept from draw to draw: the story of any source,
// told by its events alone.
struct View {
    // The first lines: what is followed and how, each clause kept whole on
    // a line where it fits, joined by "; ".
    std::vector<std::string> title;
    std::map<pid_t, Process> processes; // the live ones, and gone ones still shown
    std::map<pid_t, double> changed;    // when each process last changed
    std::map<pid_t, double> gone;       // when each gone process went
    std::deque<Event> log;              // the latest events, oldest first
    double now = 0;
    Story story;

    // Takes in the next events of the story: into the table and the log,
    // and marks what changed.
    void record(const std::vector<Event>& events);
    // What a look at the kernel found that no event tells: the signals
    // each process blocks and has pending, and a name set by prctl.
    void look(const std::map<pid_t, Process>& looked);
    // The table at time now, on the story's clock: a gone process stays
    // for a few seconds, dimmed, then leaves.
    void update(double time);

private:
    std::map<pid_t, Process> looked_; // as last looked at, gone ones too
};

// Whether the user allows colour and other highlighting: not when the
// environment variable NO_COLOR is set to anything but the empty string.
bool colour_allowed();

class Screen {
public:
    // Takes the terminal over; its keys come from the terminal even when
    // standard input is a log read from a pipe.
    Screen();
    ~Screen(); // gives it back as it was
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void draw(const View& view) const;
    // The next key typed within ms milliseconds; none when no key was,
    // resized when the terminal changed its size.
    static constexpr int none = -1;
    static constexpr int resized = -2;
    static int key(int ms);
    // Where the keys come from, to wait for them with poll.
    int keys() const;

private:
    std::FILE* terminal_ = nullptr; // the terminal opened for its keys
    bool colour_ = false;
};

// The ways out of a screen. Handlers of our own for SIGINT, SIGTERM and
// SIGHUP, set before ncurses starts, so that it leaves them alone and every
// way out goes through endwin.
void catch_stop_signals();
// Whether the screen ends now: q typed since the last wait, or one of those
// signals caught. Other keys are dropped; a resized terminal is drawn anew.
bool quit_asked(const Screen& screen, const View& view);
// Once the terminal is ours again: SIGTERM or SIGHUP from outside ends
// procwatch as it would have without the screen; Ctrl-C quits as q does.
void end_as_signalled();

} // namespace procwatch
