// SPDX-License-Identifier: MIT
// What the tests of the three programs that read answers share: the menu
// lines of runcmd and cmdmenu, the report that follows a child, stand-ins
// for the three utilities, and the prompts of inputecho.
#pragma once

#include <string>

#include "session.h"

namespace session {

inline const std::string prompt = "Eingabe:  0=who, 1=ls, 2=date, 3=kein Befehl : ";
inline const std::string menu = "Eingabe:  0=who, 1=ls, 2=date, 3=kein Befehl, 4=ENDE : ";

inline const std::string age_prompt = "Wie alt bist du? : ";
inline const std::string number_prompt = "Gib Kommazahl ein :  ";
inline const std::string name_prompt = "Wie ist dein Name?:  ";

// What the menu shows after a child with this output ended with code: the
// report, and the menu again.
inline std::string ran(const std::string& output, int code)
{
    return output + "Kindprozess mit " + std::to_string(code) + " beendet\n" + menu;
}

// Stand-ins with a known output; date ends with status 2.
class Utilities : public FakeUtilities {
public:
    Utilities()
    {
        add("who", "echo fake-who");
        add("ls", "echo fake-ls");
        add("date", "echo fake-date; exit 2");
    }
};

} // namespace session
