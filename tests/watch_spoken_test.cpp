// SPDX-License-Identifier: MIT
// The screen and the picture speak the log's words in the user's language;
// in the C locale, as these tests run, that is the log's own English, to
// the byte, whatever the details hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core.h"
#include "spoken.h"

using namespace procwatch;

namespace {

TEST(Spoken, InTheCLocaleEveryLineIsTheLogLine)
{
    const Event events[] = {
        {0.004, 4712, "tower", Kind::seen, "parent 4700, state S (sleeping), SIGINT caught, SIGQUIT ignored"},
        {1.5, 4712, "tower", Kind::created, "parent 4700, state t (tracing stop)"},
        {0, 4712, "a b\tc", Kind::exec, "cmd, menu -> a b\tc"},
        {0, 4712, "?", Kind::exec, unnamed_exec_details("cmdmenu")},
        {0, 4712, "tower", Kind::state, "S (sleeping) -> Z (zombie)"},
        {0, 4712, "tower", Kind::parent, "4700 -> 1 (adopted)"},
        {0, 4712, "tower", Kind::signal, "SIGINT default -> caught"},
        {0, 4712, "tower", Kind::gone, ""},
        {0, 4712, "tower", Kind::fork, "child 4713"},
        {0, 4712, "tower", Kind::received, received_details(SIGINT, Disposition::standard)},
        {0, 4712, "tower", Kind::received, received_details(SIGCHLD, Disposition::caught)},
        {0, 4712, "tower", Kind::wait, wait_details(4713, 0x0200)},
        {0, 4712, "tower", Kind::wait, wait_details(4713, 0x0086)},
        {0, 4712, "tower", Kind::exit, exit_details(0x0200)},
        {0, 4712, "tower", Kind::exit, exit_details(0x0009)},
        {0, 4712, "tower", Kind::unwatched, unwatched_details(SIGTERM)},
        // What a made-up log may hold: empty pieces, a piece the model
        // never writes, a word in parentheses that is no state.
        {0, 4712, "tower", Kind::received, "SIGINT, , caught, "},
        {0, 4712, "tower", Kind::signal, ", state X (), (), x (y) -> "},
    };
    for (const Event& event : events) {
        EXPECT_EQ(spoken_line(event), log_line(event));
        EXPECT_EQ(spoken_details(event), event.details);
    }
    for (const char state : {'R', 'S', 'D', 'T', 't', 'Z', 'X', 'P', 'I', '?'})
        EXPECT_EQ(spoken_state(state), state_text(state));
}

} // namespace
