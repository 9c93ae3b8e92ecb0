// SPDX-License-Identifier: MIT
// The log's words as a reader reads them: the screen and the picture tell
// an event in the user's language, the log in its own English words. Each
// is made from the English a log line holds, so that a log written in one
// language reads in another; a word it does not know stays as it is.
#pragma once

#include <string>
#include <string_view>

#include "core.h"

namespace procwatch {

std::string spoken_state(char state);                 // "S (schlafend)"
std::string_view spoken(Disposition disposition);     // "abgefangen"
std::string_view spoken(Kind kind);                   // "verschwunden"
std::string spoken_details(const Event& event);       // "Elternprozess 4700, Zustand S (schlafend)"
std::string spoken_details(std::string_view details); // the same for details alone, not those of an exec
// A log line as the screen shows it: its event word and details spoken.
std::string spoken_line(const Event& event);

} // namespace procwatch
