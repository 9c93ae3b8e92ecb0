// SPDX-License-Identifier: MIT
// procwatch in the user's language: help, messages, the screen and the
// picture in German under a German locale and in English under C, while
// the log keeps its English words and its decimal point in every locale.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "watch_log.h"

using namespace session;
using namespace watch_log;

namespace {

// A German locale of the tests' own, compiled once: the machine may have
// none installed, and a missing locale falls back to C, which would make
// every German expectation an English one.
const std::string& german_locales()
{
    static const TempDir folder;
    static const bool made = [] {
        const Result compiled = run(TOOL_LOCALEDEF, "",
            {.args = {"--inputfile=de_DE", "--charmap=UTF-8", folder.path() + "/de_DE.UTF-8"}}, 60s);
        return compiled.ending == exited(0);
    }();
    static const std::string none;
    return made ? folder.path() : none;
}

// Every variable that chooses the language, set: an empty one counts as unset.
std::vector<std::string> locale_env(
    const std::string& lc_all, const std::string& lc_messages, const std::string& lang, const std::string& language)
{
    return {"LOCPATH=" + german_locales(), "LC_ALL=" + lc_all, "LC_MESSAGES=" + lc_messages, "LANG=" + lang,
        "LANGUAGE=" + language, "TERM=xterm"};
}

const std::string de_locale = "de_DE.UTF-8";

// The locale is in force: its decimal separator is a comma.
void expect_german_locale()
{
    ASSERT_FALSE(german_locales().empty()) << "localedef could not make " << de_locale;
    const Result separator =
        run(TOOL_LOCALE, "", {.env = locale_env("", "", de_locale, ""), .args = {"decimal_point"}});
    ASSERT_EQ(separator.output, ",\n") << separator.errors;
}

// The characters of a UTF-8 text, which a terminal shows as as many columns.
std::size_t characters(const std::string& text)
{
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0U) != 0x80; }));
}

enum class Speaks { english, german, german_in_ascii };

std::string usage_error(Speaks speaks)
{
    switch (speaks) {
    case Speaks::german:
        return "procwatch: ungültige Option -- 'x'\nMehr dazu mit 'procwatch --help'.\n";
    case Speaks::german_in_ascii:
        return "procwatch: ung?ltige Option -- 'x'\nMehr dazu mit 'procwatch --help'.\n";
    case Speaks::english:
        break;
    }
    return "procwatch: invalid option -- 'x'\nTry 'procwatch --help' for more information.\n";
}

// The usual order: LC_ALL, then LC_MESSAGES, then LANG choose the locale;
// within a locale other than C, LANGUAGE lists the languages to try; a
// language without a catalogue, and the C locale, speak English. The
// German catalogue is in UTF-8, and gettext writes it in the characters
// of LC_CTYPE: in ASCII, "ü" is a "?".
struct Choice {
    const char* name;
    std::string lc_all;
    std::string lc_messages;
    std::string lang;
    std::string language;
    Speaks speaks;
};

void PrintTo(const Choice& c, std::ostream* out)
{
    *out << c.name;
}

class ProcwatchLanguage : public testing::TestWithParam<Choice> {};

TEST_P(ProcwatchLanguage, TheLocaleChoosesTheLanguageOfHelpAndUsageErrors)
{
    expect_german_locale();
    const Choice& choice = GetParam();
    const session::Setup setup{.env = locale_env(choice.lc_all, choice.lc_messages, choice.lang, choice.language)};
    session::Setup wrong = setup;
    wrong.args = {"-x"};
    const Result error = run(PROCWATCH, "", wrong);
    EXPECT_EQ(error.errors, usage_error(choice.speaks));
    EXPECT_EQ(error.output, "");
    EXPECT_EQ(error.ending, exited(2));

    session::Setup help = setup;
    help.args = {"--help"};
    const Result shown = run(PROCWATCH, "", help);
    EXPECT_TRUE(shown.output.starts_with(choice.speaks == Speaks::english ? "Usage: procwatch [OPTION]... TARGET...\n"
                                                                          : "Aufruf: procwatch [OPTION]... ZIEL...\n"))
        << shown.output;
    EXPECT_EQ(shown.errors, "");
    EXPECT_EQ(shown.ending, exited(0));
}

const Choice choices[] = {
    {"lang_german", "", "", de_locale, "", Speaks::german},
    {"lang_c", "", "", "C", "", Speaks::english},
    {"nothing_set", "", "", "", "", Speaks::english},
    {"lc_all_before_lang", "C", "", de_locale, "", Speaks::english},
    {"lc_all_before_lc_messages", de_locale, "C", "C", "", Speaks::german},
    {"lc_messages_before_lang", "", de_locale, "C", "", Speaks::german_in_ascii},
    {"a_locale_not_there_is_c", "", "", "xx_XX.UTF-8", "", Speaks::english},
    {"language_without_catalogue", "", "", de_locale, "fr", Speaks::english},
    {"language_list_up_to_german", "", "", de_locale, "fr:de", Speaks::german},
    {"language_unheard_under_c", "", "", "C", "de", Speaks::english},
};

INSTANTIATE_TEST_SUITE_P(Choices, ProcwatchLanguage, testing::ValuesIn(choices), case_name<Choice>);

TEST(ProcwatchLanguageHelp, TheGermanHelpIsWholeAndFitsAnEightyColumnTerminal)
{
    expect_german_locale();
    const Result help = run(PROCWATCH, "", {.env = locale_env("", "", de_locale, ""), .args = {"--help"}});
    ASSERT_EQ(help.ending, exited(0));
    for (const char* line : {"  -d, --draw           das Protokoll in DATEI lesen (Standardeingabe ohne\n",
             "  -V, --version        Versionsinformation ausgeben und beenden\n",
             "Protokollzeilen lauten ZEIT PID KOMMANDO EREIGNIS DETAILS, in jeder Sprache\n", "Ausgabe fehlschlägt.\n"})
        EXPECT_NE(help.output.find(line), std::string::npos) << line;
    EXPECT_TRUE(help.output.ends_with("Ausgabe fehlschlägt.\n"));
    std::istringstream lines(help.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(characters(line), 79U) << line;
    const Result version = run(PROCWATCH, "", {.env = locale_env("", "", de_locale, ""), .args = {"-V"}});
    EXPECT_EQ(version.output, "procwatch (unixdemos) 1.0.0\n");
}

// The live screen of zombie's parent and its child, looked at with --poll
// so that the title holds the same clauses with or without root. The
// terminal is as wide as the caveat and the legend of the marks together:
// counted in characters they share a line, counted in bytes ("ü" is two)
// they would not.
struct ScreenLanguage {
    const char* name;
    std::string lang;
    std::string sight;  // the first clause after "procwatch PID, "
    std::string caveat; // the second clause
    std::string legend;
    std::vector<std::string> texts; // elsewhere on the screen
};

void PrintTo(const ScreenLanguage& s, std::ostream* out)
{
    *out << s.name;
}

class ProcwatchLanguageScreen : public testing::TestWithParam<ScreenLanguage> {};

TEST_P(ProcwatchLanguageScreen, TitleHeadingsStatesMarksAndEvents)
{
    expect_german_locale();
    const ScreenLanguage& screen = GetParam();
    become_subreaper();
    Program zombie(ZOMBIE, {.env = as_shipped});
    ASSERT_TRUE(zombie.wait_for("Ich bin das Kind", 3s));
    ASSERT_TRUE(asleep(zombie, "zombie")) << proc_state(zombie.pid());
    ASSERT_TRUE(eventually(
        [&] {
            const auto children = children_of(zombie.pid());
            return children.size() == 1 && proc_state(children.front()) == 'Z';
        },
        3s));
    const std::string second_line = screen.caveat + "   " + screen.legend;
    Program procwatch(PROCWATCH,
        {.screen = Screen::terminal,
            .env = locale_env("", "", screen.lang, ""),
            .args = {"--poll", std::to_string(zombie.pid())},
            .rows = 30,
            .columns = static_cast<unsigned short>(characters(second_line))});
    const std::string zombie_state = screen.texts.front();
    ASSERT_TRUE(procwatch.wait_for(zombie_state, 5s)) << procwatch.output();
    procwatch.read_for(300ms);
    for (const std::string& text :
        std::vector<std::string>{"procwatch " + std::to_string(zombie.pid()) + ", " + screen.sight, second_line})
        EXPECT_NE(procwatch.output().find(text), std::string::npos) << text << "\n" << procwatch.output();
    for (const std::string& text : screen.texts)
        EXPECT_NE(procwatch.output().find(text), std::string::npos) << text << "\n" << procwatch.output();
    procwatch.type("q");
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
}

const ScreenLanguage screen_languages[] = {
    {"german", de_locale, "ein Blick alle 100 ms, q beendet;", "kürzere Leben können ungesehen bleiben: --run nehmen",
        "(* blockiert, ! anstehend)",
        {"Z (Zombie)", "S (schlafend)", "ZUSTAND", "KOMMANDO", "EREIGNISSE", "Standard", "zombie gesehen Elternprozess",
            ", Zustand S (schlafend)", ", Zustand Z (Zombie)"}},
    {"english", "C", "looking every 100 ms, q quits;", "shorter lives may pass unseen: use --run",
        "(* blocked, ! pending)",
        {"Z (zombie)", "S (sleeping)", "STATE", "COMMAND", "EVENTS", "default", "zombie seen parent",
            ", state S (sleeping)", ", state Z (zombie)"}},
};

INSTANTIATE_TEST_SUITE_P(
    Languages, ProcwatchLanguageScreen, testing::ValuesIn(screen_languages), case_name<ScreenLanguage>);

} // namespace
