// SPDX-License-Identifier: MIT
// Nasty answers and a hostile environment: whatever arrives, each program
// ends within its bound, is not killed, writes nothing to standard error,
// starts only the command a number that was really read asks for, and shows
// no value it did not read. The exact bytes show all of that at once.
#include <gtest/gtest.h>

#include <string>

#include "answers.h"

using namespace session;

namespace {

const std::string no_number = "Keine Zahl eingegeben\n";
const std::string refused = "Fehlerhafte Eingabe\n";

// What a program shows for an answer, and how its run ends.
struct Outcome {
    std::string output;
    Ending ending;
};

// One answer, and what each of the three programs that read answers makes of it.
struct Answer {
    const char* name;
    std::string input;
    Outcome runcmd;
    Outcome cmdmenu;
    Outcome inputecho;
};

void PrintTo(const Answer& a, std::ostream* out)
{
    *out << a.name;
}

const Outcome runcmd_no_number{prompt + no_number, exited(1)};
const Outcome cmdmenu_no_number{menu + no_number, exited(1)};
const Outcome no_age{age_prompt + refused, exited(1)};
const Outcome no_decimal{age_prompt + number_prompt + refused, exited(1)};

const Answer answers[] = {
    {"empty", "", runcmd_no_number, cmdmenu_no_number, no_age},
    {"blanks_only", " \t \n  ", runcmd_no_number, cmdmenu_no_number, no_age},
    {"lone_sign", "-\n", runcmd_no_number, cmdmenu_no_number, no_age},
    {"two_minus", "--1\n", runcmd_no_number, cmdmenu_no_number, no_age},
    {"plus_minus", "+-1\n", runcmd_no_number, cmdmenu_no_number, no_age},
    // The number ends at the x: 0 is read, and "x1" is neither a number nor a decimal.
    {"hexadecimal", "0x1\n", {prompt + "fake-who\n", exited(0)}, {ran(menu + "fake-who\n", 0) + no_number, exited(1)},
        no_decimal},
    {"exponent", "1e3\n", {prompt + "fake-ls\n", exited(0)}, {ran(menu + "fake-ls\n", 0) + no_number, exited(1)},
        no_decimal},
    {"twenty_digits", "12345678901234567890\n", {prompt + refused, exited(0)}, {menu + refused, exited(1)}, no_age},
    {"long_line", std::string(10000, 'x') + "\n", runcmd_no_number, cmdmenu_no_number, no_age},
    {"nul_and_ff_bytes", std::string{'\0', '\xff', '1', '\n'}, runcmd_no_number, cmdmenu_no_number, no_age},
    {"nul_after_the_number", std::string{'1', '\0', '\n'}, {prompt + "fake-ls\n", exited(0)},
        {ran(menu + "fake-ls\n", 0) + no_number, exited(1)}, no_decimal},
    {"crlf_line_ends", "2\r\n4\r\nAnna\r\n", {prompt + "fake-date\n", exited(2)},
        {ran(menu + "fake-date\n", 2) + "Adios Amigo\n", exited(0)},
        {age_prompt + number_prompt + name_prompt +
                "Du bist so alt: 2\n Kommazahl lautet: 4.000000\n "
                "Der haesslichste Name auf der Welt ist: Anna \n ",
            exited(0)}},
    {"number_then_end_without_line_break", "4", {prompt + refused, exited(0)}, {menu + "Adios Amigo\n", exited(0)},
        no_decimal},
};

class NastyAnswer : public testing::TestWithParam<Answer> {};

TEST_P(NastyAnswer, OnAPipe)
{
    const Utilities utilities;
    const Answer& answer = GetParam();
    const session::Setup setup{.path = utilities.path()};
    expect_run(RUNCMD, answer.input, answer.runcmd.output, answer.runcmd.ending, setup);
    expect_run(CMDMENU, answer.input, answer.cmdmenu.output, answer.cmdmenu.ending, setup);
    expect_run(INPUTECHO, answer.input, answer.inputecho.output, answer.inputecho.ending, setup);
}

INSTANTIATE_TEST_SUITE_P(Answers, NastyAnswer, testing::ValuesIn(answers), case_name<Answer>);

// Standard output closed, or on a device that is always full: every write
// fails, and still nothing crashes or hangs, and each run ends as it would.
class BrokenOutput : public testing::TestWithParam<Screen> {};

TEST_P(BrokenOutput, TheRunsEndAsTheyWould)
{
    // Stand-ins that write nothing, so that what ends up on standard error
    // could only come from the programs.
    FakeUtilities utilities;
    utilities.add("ls", "exit 0");
    utilities.add("date", "exit 2");
    const session::Setup setup{.screen = GetParam(), .path = utilities.path(), .file = "/dev/full"};

    struct Run {
        std::string program;
        const char* input;
        Ending ending;
    };
    for (const Run& r : {
             Run{RUNCMD, "4\n", exited(0)},
             Run{RUNCMD, "2\n", exited(2)},
             Run{RUNCMD, "3\n", exited(127)},
             Run{CMDMENU, "1\n2\n4\n", exited(0)},
             Run{CMDMENU, "5\n", exited(1)},
             Run{TOWER, "", exited(0)},
             Run{INPUTECHO, "42 3.5 Anna\n", exited(0)},
             Run{INPUTECHO, "abc\n", exited(1)},
         }) {
        SCOPED_TRACE(r.program + " " + r.input);
        const Result result = run(r.program, r.input, setup, 5s);
        EXPECT_EQ(result.ending, r.ending);
        EXPECT_EQ(result.errors, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Output, BrokenOutput, testing::Values(Screen::closed, Screen::file),
    [](const testing::TestParamInfo<Screen>& screen) {
        return screen.param == Screen::closed ? std::string("closed") : std::string("dev_full");
    });

} // namespace
