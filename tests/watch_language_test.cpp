// SPDX-License-Identifier: MIT
// procwatch in the user's language: help, messages, the screen and the
// picture in German under a German locale and in English under C, while
// the log keeps its English words and its decimal point in every locale.
#include <gtest/gtest.h>
#include <signal.h>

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
             "Protokollzeilen lauten ZEIT PID BEFEHL EREIGNIS DETAILS, in jeder Sprache\n", "Ausgabe fehlschlägt.\n",
             "  -v, --view           das Protokoll in DATEI (Standardeingabe mit -) auf dem\n"})
        EXPECT_NE(help.output.find(line), std::string::npos) << line;
    EXPECT_TRUE(help.output.ends_with("die keine Protokollzeile ist.\n"));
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
        {"Z (Zombie)", "S (schlafend)", "ZUSTAND", "BEFEHL", "EREIGNISSE", "Standard", "zombie gesehen Elternprozess",
            ", Zustand S (schlafend)", ", Zustand Z (Zombie)"}},
    {"english", "C", "looking every 100 ms, q quits;", "shorter lives may pass unseen: use --run",
        "(* blocked, ! pending)",
        {"Z (zombie)", "S (sleeping)", "STATE", "COMMAND", "EVENTS", "default", "zombie seen parent",
            ", state S (sleeping)", ", state Z (zombie)"}},
};

INSTANTIATE_TEST_SUITE_P(
    Languages, ProcwatchLanguageScreen, testing::ValuesIn(screen_languages), case_name<ScreenLanguage>);

std::string contents(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// LeakSanitizer cannot look at a process that is traced.
const std::vector<std::string> traced_as_shipped = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"};

// tower run under procwatch --run -o in a locale; the log's text.
std::string tower_log(const std::string& lang, const std::string& folder)
{
    const std::string log = folder + "/" + lang + ".log";
    std::vector<std::string> env = locale_env("", "", lang, "");
    env.insert(env.end(), traced_as_shipped.begin(), traced_as_shipped.end());
    Program procwatch(PROCWATCH, {.env = env, .args = {"--run", "-o", log, TOWER}});
    answer(procwatch, "", 5s);
    EXPECT_EQ(procwatch.wait_exit(0ms), exited(0));
    EXPECT_EQ(procwatch.errors(), "");
    return contents(log);
}

// A log's lines with each time as T and each PID as the order in which it
// first appears, P1, P2, ...: what two runs have alike. Sorted, since the
// parent's SIGCHLD and its wait come in the order the scheduler decides.
std::vector<std::string> masked(const std::string& log)
{
    std::map<std::string, std::string> pids;
    const auto pid = [&](const std::string& number) {
        return pids.emplace(number, std::string("P").append(std::to_string(pids.size() + 1))).first->second;
    };
    static const std::regex line_format(R"(([0-9]+\.[0-9]{3}) ([0-9]+) (.*))");
    static const std::regex named(R"(\b(parent|child|collected) ([0-9]+))");
    std::vector<std::string> lines;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
        std::smatch field;
        if (!std::regex_match(line, field, line_format)) {
            lines.push_back(line);
            continue;
        }
        std::string result = "T " + pid(field[2]) + " ";
        const std::string rest = field[3];
        auto last = rest.cbegin();
        for (std::sregex_iterator it(rest.begin(), rest.end(), named), end; it != end; ++it) {
            result.append(last, (*it)[2].first).append(pid((*it)[2].str()));
            last = (*it)[2].second;
        }
        lines.push_back(result.append(last, rest.cend()));
    }
    std::ranges::sort(lines);
    return lines;
}

// The shapes of a picture, without its texts and places: each element but
// text, tspan and title, with the attributes that tell what it is (class,
// fill, stroke, dashes), in the order drawn.
std::vector<std::string> shapes(const std::string& svg)
{
    static const std::regex element(R"(<(line|path|circle|rect|g|svg)\b([^>]*)>)");
    static const std::regex kept(R"re(\b(class|fill|stroke|stroke-dasharray|stroke-width|r)="[^"]*")re");
    std::vector<std::string> result;
    for (std::sregex_iterator it(svg.begin(), svg.end(), element), end; it != end; ++it) {
        std::string shape = (*it)[1].str();
        const std::string attributes = (*it)[2].str();
        for (std::sregex_iterator at(attributes.begin(), attributes.end(), kept), none; at != none; ++at)
            shape.append(" ").append(at->str());
        result.push_back(shape);
    }
    return result;
}

TEST(ProcwatchLanguageLog, TheLogIsTheSameInEveryLocaleAndEachPictureOfItSpeaksItsReadersLanguage)
{
    expect_german_locale();
    const TempDir folder;
    const std::string german_log = tower_log(de_locale, folder.path());
    const std::string c_log = tower_log("C", folder.path());
    // English words and a decimal point: the log's format, under German too.
    const auto lines = log_lines(german_log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(masked(german_log), masked(c_log)) << german_log << "\n" << c_log;

    const std::string file = folder.path() + "/tower.log";
    std::ofstream(file) << german_log;
    const Result german_picture =
        run(PROCWATCH, "", {.env = locale_env("", "", de_locale, ""), .args = {"--draw", file}});
    const Result english_picture = run(PROCWATCH, "", {.env = locale_env("", "", "C", ""), .args = {"--draw", file}});
    ASSERT_EQ(german_picture.ending, exited(0)) << german_picture.errors;
    ASSERT_EQ(english_picture.ending, exited(0)) << english_picture.errors;
    EXPECT_EQ(shapes(german_picture.output), shapes(english_picture.output));
    EXPECT_GT(shapes(german_picture.output).size(), 20U);

    // The child's wait, the legend and the times, each in its language.
    std::string child;
    for (const Line& line : lines)
        if (line.event == "fork")
            child = line.details.substr(line.details.find(' ') + 1);
    ASSERT_FALSE(child.empty()) << german_log;
    for (const std::string& text : {"abgeholt " + child + ": mit Code 0 beendet</text>",
             std::string(">mit Code 0 beendet</text>"), std::string(">wait: der Elternprozess holt ab</text>"),
             std::string(">fork: erzeugt einen Kindprozess</text>"), std::string(">ZEIT</text>"),
             "<title>Prozessgraph: " + file + "</title>"})
        EXPECT_NE(german_picture.output.find(text), std::string::npos) << text << "\n" << german_picture.output;
    for (const std::string& text : {"collected " + child + ": exit code 0</text>", std::string(">exit code 0</text>"),
             std::string(">wait: the parent collects it</text>"), std::string(">fork: a parent makes a child</text>"),
             std::string(">TIME</text>"), "<title>Process graph: " + file + "</title>"})
        EXPECT_NE(english_picture.output.find(text), std::string::npos) << text << "\n" << english_picture.output;
    // The tooltips quote the log as it is, in its own words.
    const std::string first_line = german_log.substr(0, german_log.find('\n'));
    EXPECT_NE(german_picture.output.find(first_line), std::string::npos) << first_line;
}

// A made-up log with every kind of label the picture makes of details: a
// signal's change and arrivals, a wait of a killed child, exits, a zombie
// open at the end, an adoption and the end of the story. Each label as
// English says it and as German does, drawn from the same log.
TEST(ProcwatchLanguagePicture, EachLabelOfTheDetailsInEitherLanguageWithTheSameShapes)
{
    expect_german_locale();
    const TempDir folder;
    const std::string log = folder.path() + "/made-up.log";
    std::ofstream(log) << "0.000 100 sh seen parent 1, state S (sleeping), SIGINT caught, SIGQUIT ignored\n"
                          "0.001 100 sh fork child 101\n"
                          "0.001 101 sh new parent 100, state R (running)\n"
                          "0.002 101 sleep exec sh -> sleep\n"
                          "0.003 101 sleep signal SIGINT default -> caught\n"
                          "0.004 101 sleep received SIGTERM, default action\n"
                          "0.004 101 sleep exit killed by SIGTERM, core dumped\n"
                          "0.005 100 sh received SIGCHLD, caught\n"
                          "0.006 100 sh wait collected 101, status 0x0086, killed by SIGTERM, core dumped\n"
                          "0.006 101 sleep gone\n"
                          "0.007 100 sh fork child 102\n"
                          "0.007 102 sh new parent 100, state R (running)\n"
                          "0.008 102 sh state R (running) -> Z (zombie)\n"
                          "0.009 100 sh exit code 3\n"
                          "0.010 100 sh gone\n"
                          "0.010 102 sh parent 100 -> 1 (adopted)\n"
                          "0.011 102 sh unwatched after SIGTERM to procwatch\n";
    const Result english = run(PROCWATCH, "", {.env = locale_env("", "", "C", ""), .args = {"--draw", log}});
    const Result german_picture =
        run(PROCWATCH, "", {.env = locale_env("", "", de_locale, ""), .args = {"--draw", log}});
    ASSERT_EQ(english.ending, exited(0)) << english.errors;
    ASSERT_EQ(german_picture.ending, exited(0)) << german_picture.errors;
    EXPECT_EQ(shapes(german_picture.output), shapes(english.output));
    const std::pair<std::string, std::string> labels[] = {
        {"SIGINT default \u2192 caught", "SIGINT Standard \u2192 abgefangen"},
        {"SIGTERM, default action", "SIGTERM, Standardaktion"},
        {"SIGCHLD, caught", "SIGCHLD, abgefangen"},
        {"killed by SIGTERM, core dumped", "durch SIGTERM beendet, mit Speicherabzug"},
        {"exit code 3", "mit Code 3 beendet"},
        {"zombie", "Zombie"},
        {"gone", "verschwunden"},
        {"adopted by 1", "adoptiert von 1"},
        {"unwatched after SIGTERM to procwatch", "nicht mehr verfolgt nach SIGTERM an procwatch"},
        {"still a zombie when the log ends", "noch Zombie bei Protokollende"},
        {"zombie: ended, not collected", "Zombie: beendet, nicht abgeholt"},
        {"a signal arrives: what it does", "Signal empfangen: was es tut"},
        {"gone from the process table", "aus Prozesstabelle verschwunden"},
    };
    // Each text of the legend within its column (270 pixels, its sample
    // and 31 characters of 12 pixels), in German too.
    const std::string legend = german_picture.output.substr(german_picture.output.find("<g class=\"legend\""));
    static const std::regex text(R"(<text x="[0-9.]+" y="[0-9.]+" fill="#222">([^<]*)</text>)");
    std::size_t texts = 0;
    for (std::sregex_iterator it(legend.begin(), legend.end(), text), end; it != end; ++it, ++texts)
        EXPECT_LE(characters((*it)[1].str()), 31U) << (*it)[1].str();
    EXPECT_GE(texts, 10U) << legend;
    for (const auto& [in_english, in_german] : labels) {
        EXPECT_NE(english.output.find(">" + in_english + "</text>"), std::string::npos) << in_english;
        EXPECT_NE(german_picture.output.find(">" + in_german + "</text>"), std::string::npos) << in_german;
        EXPECT_EQ(german_picture.output.find(">" + in_english + "</text>"), std::string::npos) << in_english;
    }
    // Longer in German than the arrow's room: shortened, whole in the tooltip.
    EXPECT_NE(english.output.find(">collected 101: killed by SIGTERM, core dumped</text>"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        german_picture.output, std::regex(">abgeholt 101: durch SIGTERM beendet, [^<]*\u2026</text>")))
        << german_picture.output;
}

// The notices on standard error, from the follow mode and from a trace that
// a signal to procwatch ends, are the catalogue's too.
TEST(ProcwatchLanguageNotices, TheFollowModeAndTheTraceSayTheirNoticesInGerman)
{
    expect_german_locale();
    const std::vector<std::string> env = locale_env("", "", de_locale, "");
    const Result missing = run(PROCWATCH, "", {.env = env, .args = {"--log", "2147483647"}});
    EXPECT_EQ(missing.errors, "procwatch: kein Prozess mit PID 2147483647\n");
    EXPECT_EQ(missing.ending, exited(1));

    const TempDir folder;
    const std::string log = folder.path() + "/run.log";
    std::vector<std::string> traced = env;
    traced.insert(traced.end(), traced_as_shipped.begin(), traced_as_shipped.end());
    Program procwatch(PROCWATCH, {.env = traced, .args = {"--run", "-o", log, "sleep", "5"}});
    ASSERT_TRUE(procwatch.read_until([&] { return contents(log).find(" sleep new parent ") != std::string::npos; }, 5s))
        << contents(log) << procwatch.errors();
    // As timeout does: procwatch first, then the group, so that sleep ends by its own signal.
    kill(procwatch.pid(), SIGTERM);
    killpg(procwatch.pid(), SIGTERM);
    EXPECT_EQ(procwatch.wait_exit(5s), exited(128 + SIGTERM));
    procwatch.read_to_end(3s);
    EXPECT_EQ(procwatch.errors(),
        "procwatch: SIGTERM: Beobachtung beendet; die verfolgten Prozesse laufen weiter wie ohne procwatch\n");
    EXPECT_NE(contents(log).find(" sleep unwatched after SIGTERM to procwatch\n"), std::string::npos) << contents(log);
}

} // namespace
