// SPDX-License-Identifier: MIT
// runcmd and cmdmenu as a user meets them: a number typed, the utility's
// output and the program's messages read back byte for byte, and how the run ended.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "answers.h"

using namespace session;

namespace {

// Runs runcmd and cmdmenu as separate processes and compares their complete output and exit status
// with expectations spelled out here. Each Case row supplies one input with its expected result,
// and the two parameterised suites feed their tables to the programs over a pipe. The single tests
// cover what a table row cannot: missing or unstartable utilities, process ids, signals, a failing
// fork and a terminal. Where a test holds a Program itself, it types first, reads to the end and
// only then compares the output.
struct Case {
    const char* name;
    const char* input;
    std::string output;
    Ending ending;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it, failure messages would show the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// ---- runcmd ----

class Runcmd : public testing::TestWithParam<Case> {};

TEST_P(Runcmd, AnswerOnAPipe)
{
    const Utilities utilities;
    const Case& c = GetParam();
    expect_run(RUNCMD, c.input, c.output, c.ending, {.path = utilities.path()});
}

// These strings must stay above runcmd_answers: globals in one file are initialised from top to
// bottom, and the rows copy them.
const std::string refused = prompt + "Fehlerhafte Eingabe\n";
const std::string no_number = prompt + "Keine Zahl eingegeben\n";
const std::string not_there = prompt + "Fehler, hier ist kein Programm hinterlegt.\n";

// A refused number ends with 0, input without a number with 1. The large values catch a silent
// wrap: 4294967297 is 2^32 + 1 and 18446744073709551617 is 2^64 + 1, so cutting either to 32 bits
// gives 1 and would start ls.
const Case runcmd_answers[] = {
    Case{"who", "0\n", prompt + "fake-who\n", exited(0)},
    Case{"ls", "1\n", prompt + "fake-ls\n", exited(0)},
    Case{"date_status_passes_through", "2\n", prompt + "fake-date\n", exited(2)},
    Case{"three_starts_keinbefehl_which_is_not_there", "3\n", not_there, exited(127)},
    Case{"four_is_no_entry", "4\n", refused, exited(0)},
    Case{"minus_one", "-1\n", refused, exited(0)},
    Case{"int_max", "2147483647\n", refused, exited(0)},
    Case{"int_min", "-2147483648\n", refused, exited(0)},
    Case{"wraps_to_one_in_scanf", "4294967297\n", refused, exited(0)},
    Case{"just_beyond_int", "2147483648\n", refused, exited(0)},
    Case{"just_below_int", "-2147483649\n", refused, exited(0)},
    Case{"twenty_digits", "18446744073709551617\n", refused, exited(0)},
    Case{"blanks_and_empty_lines_first", " \n\n\t  1\n", prompt + "fake-ls\n", exited(0)},
    Case{"letters_after_the_number", "1abc\n", prompt + "fake-ls\n", exited(0)},
    Case{"plus_sign_and_leading_zeros", "+002", prompt + "fake-date\n", exited(2)},
    Case{"letters", "abc\n", no_number, exited(1)},
    Case{"lone_sign", "-\n", no_number, exited(1)},
    Case{"empty_input", "", no_number, exited(1)},
    Case{"blanks_only", "  \n\n", no_number, exited(1)},
};

INSTANTIATE_TEST_SUITE_P(Choices, Runcmd, testing::ValuesIn(runcmd_answers), case_name<Case>);

TEST(RuncmdStart, FindsNoneOfTheUtilitiesAlongAnEmptyPath)
{
    const TempDir empty;
    for (const char* choice : {"0\n", "1\n", "2\n"})
        expect_run(RUNCMD, choice, not_there, exited(127), {.path = empty.path()});
}

TEST(RuncmdStart, AProgramThatCannotBeStartedEndsWith126)
{
    // Mode 0644 has no execute bit, so the file is found but cannot be executed. That gives 126,
    // where a name that is not found gives 127; the message is the same for both.
    const FakeUtilities utilities;
    utilities.add("ls", "echo never", 0644);
    expect_run(RUNCMD, "1\n", not_there, exited(126), {.path = utilities.path()});
}

TEST(RuncmdStart, EntryThreeRunsWhereAKeinbefehlExists)
{
    const FakeUtilities utilities;
    utilities.add("keinbefehl", "echo doch einer");
    expect_run(RUNCMD, "3\n", prompt + "doch einer\n", exited(0), {.path = utilities.path()});
}

TEST(RuncmdStart, TheUtilityRunsUnderRuncmdsProcessId)
{
    const FakeUtilities utilities;
    // The shell expands $$ to its own process id. It equals runcmd's only if runcmd replaces
    // itself with the utility instead of starting a child.
    utilities.add("ls", "echo $$");
    Program runcmd(RUNCMD, {.path = utilities.path()});
    runcmd.type("1\n");
    ASSERT_TRUE(runcmd.read_to_end(5s));
    EXPECT_EQ(runcmd.output(), prompt + std::to_string(runcmd.pid()) + "\n");
    EXPECT_EQ(runcmd.wait_exit(5s), exited(0));
}

TEST(RuncmdStart, TheRealDateWritesItsLineAndNothingFollows)
{
    const Result result = run(RUNCMD, "2\n");
    // Has to stop the test on failure, because substr throws if the output is shorter than the
    // prompt.
    ASSERT_TRUE(result.output.starts_with(prompt));
    const std::string date = result.output.substr(prompt.size());
    EXPECT_GT(date.size(), 10U);
    // The first line break must also be the last character, so exactly one line was written. For
    // an empty string both sides wrap to the same huge value and match, so the length check above
    // is needed to catch that.
    EXPECT_EQ(date.find('\n'), date.size() - 1) << date;
    EXPECT_EQ(result.ending, exited(0));
}

TEST(RuncmdTerminal, ThePromptIsOnTheScreenBeforeTheAnswer)
{
    const Utilities utilities;
    Program runcmd(RUNCMD, {.screen = Screen::terminal, .path = utilities.path()});
    // Nothing has been typed yet, so a prompt still held in a buffer would run into the time limit
    // here.
    ASSERT_TRUE(runcmd.wait_for(prompt, 5s)) << runcmd.output();
    runcmd.type("1\n");
    ASSERT_TRUE(runcmd.read_to_end(5s));
    // The terminal echoes the typed 1 and turns each line break into \r\n, neither of which
    // happens on a pipe.
    EXPECT_EQ(runcmd.output(), prompt + "1\r\nfake-ls\r\n");
    EXPECT_EQ(runcmd.wait_exit(5s), exited(0));
}

// ---- cmdmenu ----

class Cmdmenu : public testing::TestWithParam<Case> {};

TEST_P(Cmdmenu, AnswersOnAPipe)
{
    Utilities utilities;
    // Present, so that a start of entry 3 would show.
    utilities.add("keinbefehl", "echo started");
    const Case& c = GetParam();
    expect_run(CMDMENU, c.input, c.output, c.ending, {.path = utilities.path()});
}

const std::string goodbye = "Adios Amigo\n";

// The text from ran already ends with the next menu, so calls can be nested. For "1 2 4" the inner
// call covers ls with status 0, the outer one adds fake-date with status 2, and the 4 then brings
// the goodbye.
const Case cmdmenu_answers[] = {
    Case{"four_ends", "4\n", menu + goodbye, exited(0)},
    Case{"three_starts_nothing", "3\n", menu + "Fehler, hier ist kein Programm hinterlegt.\n", exited(1)},
    Case{"five", "5\n", menu + "Fehlerhafte Eingabe\n", exited(1)},
    Case{"minus_one", "-1\n", menu + "Fehlerhafte Eingabe\n", exited(1)},
    Case{"wraps_to_one_in_scanf", "4294967297\n", menu + "Fehlerhafte Eingabe\n", exited(1)},
    Case{"ls_then_end", "1\n4\n", ran(menu + "fake-ls\n", 0) + goodbye, exited(0)},
    Case{"who_then_refused", "0\n7\n", ran(menu + "fake-who\n", 0) + "Fehlerhafte Eingabe\n", exited(1)},
    Case{"date_status_two_is_reported", "2\n4\n", ran(menu + "fake-date\n", 2) + goodbye, exited(0)},
    Case{"three_numbers_on_one_line", "1 2 4\n", ran(ran(menu + "fake-ls\n", 0) + "fake-date\n", 2) + goodbye,
        exited(0)},
    Case{"blanks_lines_and_letters", "\n  1xyz\n", ran(menu + "fake-ls\n", 0) + "Keine Zahl eingegeben\n", exited(1)},
    Case{"letters", "abc\n", menu + "Keine Zahl eingegeben\n", exited(1)},
    Case{"empty_input", "", menu + "Keine Zahl eingegeben\n", exited(1)},
    Case{"input_ends_after_a_choice", "1", ran(menu + "fake-ls\n", 0) + "Keine Zahl eingegeben\n", exited(1)},
};

INSTANTIATE_TEST_SUITE_P(Choices, Cmdmenu, testing::ValuesIn(cmdmenu_answers), case_name<Case>);

// The child writes the message itself and exits with 1, which the menu reports like any other
// status before it asks again.
TEST(CmdmenuChild, AFailedStartIsReportedByTheChildAndTheMenuGoesOn)
{
    const TempDir empty;
    const std::string output = ran(menu + "Kommando gibt es nicht!!!\n", 1) + goodbye;
    for (const char* choice : {"0\n4\n", "1\n4\n", "2\n4\n"})
        expect_run(CMDMENU, choice, output, exited(0), {.path = empty.path()});
}

TEST(CmdmenuChild, AProgramThatCannotBeStartedIsReportedWithOne)
{
    const FakeUtilities utilities;
    utilities.add("ls", "echo never", 0644);
    expect_run(CMDMENU, "1\n4\n", ran(menu + "Kommando gibt es nicht!!!\n", 1) + goodbye, exited(0),
        {.path = utilities.path()});
}

TEST(CmdmenuChild, AChildKilledByASignalIsReportedWithZero)
{
    const FakeUtilities utilities;
    // The shell kills itself before writing anything, so only the report follows the menu, and it
    // reads the same as after an exit with 0.
    utilities.add("who", "kill -KILL $$");
    expect_run(CMDMENU, "0\n4\n", ran(menu, 0) + goodbye, exited(0), {.path = utilities.path()});
}

TEST(CmdmenuChild, StartedWithSigchldIgnoredItStillReportsTheExitCode)
{
    // Ignoring SIGCHLD is inherited across exec, and with it the kernel
    // would throw the child's status away before wait could read it.
    const Utilities utilities;
    expect_run(CMDMENU, "2\n4\n", ran(menu + "fake-date\n", 2) + goodbye, exited(0),
        {.path = utilities.path(), .ignored = {SIGCHLD}});
}

TEST(CmdmenuChild, TheUtilityIsAChildOfTheMenu)
{
    const FakeUtilities utilities;
    // $PPID matches the menu's process id only if the utility is its direct child, with no other
    // process in between.
    utilities.add("ls", "echo $PPID");
    Program cmdmenu(CMDMENU, {.path = utilities.path()});
    cmdmenu.type("1\n4\n");
    ASSERT_TRUE(cmdmenu.read_to_end(5s));
    EXPECT_EQ(cmdmenu.output(), ran(menu + std::to_string(cmdmenu.pid()) + "\n", 0) + goodbye);
}

TEST(CmdmenuChild, NoChildNoReport)
{
    const Utilities utilities;
    // The preloaded library's fork takes precedence over the C library's and returns -1. The menu
    // then ends with 1, so the 4 is never answered. FAIL_FORK must be a string literal, as it is
    // joined to the text before it.
    expect_run(CMDMENU, "1\n4\n", menu + "Fehler, es konnte kein Kindprozess erzeugt werden.\n", exited(1),
        {.path = utilities.path(), .env = {"LD_PRELOAD=" FAIL_FORK}});
}

TEST(CmdmenuTerminal, TheMenuIsOnTheScreenBeforeEachAnswer)
{
    const Utilities utilities;
    Program cmdmenu(CMDMENU, {.screen = Screen::terminal, .path = utilities.path()});
    ASSERT_TRUE(cmdmenu.wait_for(menu, 5s)) << cmdmenu.output();
    cmdmenu.type("1\n");
    const std::string after_ls = menu + "1\r\nfake-ls\r\nKindprozess mit 0 beendet\r\n" + menu;
    // Waiting for the second menu keeps the echo of the 4 from landing in the middle of the output
    // of ls.
    ASSERT_TRUE(cmdmenu.wait_for(after_ls, 5s)) << cmdmenu.output();
    cmdmenu.type("4\n");
    ASSERT_TRUE(cmdmenu.read_to_end(5s));
    EXPECT_EQ(cmdmenu.output(), after_ls + "4\r\nAdios Amigo\r\n");
    EXPECT_EQ(cmdmenu.wait_exit(5s), exited(0));
}

} // namespace
