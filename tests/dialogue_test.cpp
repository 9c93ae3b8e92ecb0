// SPDX-License-Identifier: MIT
// inputecho as a user meets it: three answers typed, three reports read
// back byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "answers.h"

using namespace session;

namespace {

// On a pipe no typed answer is echoed, so the three prompts stand back to back in the output.
const std::string prompts = age_prompt + number_prompt + name_prompt;
const std::string refused = "Fehlerhafte Eingabe\n";

std::string reports(const std::string& age, const std::string& number, const std::string& name)
{
    return "Du bist so alt: " + age + "\n " + "Kommazahl lautet: " + number + "\n " +
        "Der haesslichste Name auf der Welt ist: " + name + " \n ";
}

struct Case {
    const char* name;
    const char* input;
    std::string output;
    Ending ending;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case
// instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Inputecho : public testing::TestWithParam<Case> {};

TEST_P(Inputecho, AnswersOnAPipe)
{
    const Case& c = GetParam();
    expect_run(INPUTECHO, c.input, c.output, c.ending);
}

// Must stay below prompts and above the table: these constants are initialised from top to bottom,
// and each copies the ones it uses.
const std::string anna = prompts + reports("42", "3.500000", "Anna");

// A refused answer ends the expected output after the prompts shown so far. 4294967338 is 2^32 +
// 42, so an age that wrapped would come back as 42 and look valid.
const Case inputecho_answers[] = {
    Case{"three_lines", "42\n3.5\nAnna\n", anna, exited(0)},
    Case{"one_line", "42 3.5 Anna\n", anna, exited(0)},
    Case{"no_line_break_at_the_end", "42 3.5 Anna", anna, exited(0)},
    Case{"decimal_comma_leaves_the_rest_for_the_name", "42\n3,5\n", prompts + reports("42", "3.000000", ",5"),
        exited(0)},
    Case{"whole_number_for_the_decimal", "42 7 Anna\n", prompts + reports("42", "7.000000", "Anna"), exited(0)},
    Case{"negative_answers", "-7 -0.25 X\n", prompts + reports("-7", "-0.250000", "X"), exited(0)},
    Case{"twenty_letters_keep_fifteen", "1 2 ABCDEFGHIJKLMNOPQRST\n",
        prompts + reports("1", "2.000000", "ABCDEFGHIJKLMNO"), exited(0)},
    Case{"fifteen_letters_stay_whole", "1 2 ABCDEFGHIJKLMNO\n", prompts + reports("1", "2.000000", "ABCDEFGHIJKLMNO"),
        exited(0)},
    Case{"two_words_keep_the_first", "42 3.5 Anna Lena\n", anna, exited(0)},
    Case{"letters_for_the_age", "abc 3.5 Anna\n", age_prompt + refused, exited(1)},
    Case{"age_beyond_int", "4294967338 3.5 Anna\n", age_prompt + refused, exited(1)},
    Case{"letters_for_the_number", "42 abc Anna\n", age_prompt + number_prompt + refused, exited(1)},
    Case{"empty_input", "", age_prompt + refused, exited(1)},
    Case{"ends_after_the_age", "42\n", age_prompt + number_prompt + refused, exited(1)},
    Case{"ends_before_the_name", "42 3.5\n", prompts + refused, exited(1)},
};

INSTANTIATE_TEST_SUITE_P(Answers, Inputecho, testing::ValuesIn(inputecho_answers), case_name<Case>);

// A German locale in the environment, where the decimal separator is a
// comma. The machine may have none installed, and a locale that is missing
// falls back to C, so the test compiles one of its own and first makes sure
// that it is in force.
TEST(InputechoGerman, TheDecimalPointStaysAPoint)
{
    const TempDir locales;
    // The slash in the output name makes localedef write the locale to that directory and not to
    // the system's locale archive.
    const Result made = run(
        TOOL_LOCALEDEF, "", {.args = {"--inputfile=de_DE", "--charmap=UTF-8", locales.path() + "/de_DE.UTF-8"}}, 60s);
    ASSERT_EQ(made.ending, exited(0)) << made.output << made.errors;
    const session::Setup german{.env = {"LOCPATH=" + locales.path(), "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"}};
    const Result separator = run(TOOL_LOCALE, "", {.env = german.env, .args = {"decimal_point"}});
    // In the C locale this would be a point, and the runs below would then pass without having
    // tried a decimal comma at all.
    ASSERT_EQ(separator.output, ",\n") << separator.errors;
    ASSERT_EQ(separator.errors, "");

    expect_run(INPUTECHO, "42 3.5 Anna\n", anna, exited(0), german);
    expect_run(INPUTECHO, "42\n3,5\n", prompts + reports("42", "3.000000", ",5"), exited(0), german);
}

TEST(InputechoTerminal, EachPromptIsOnTheScreenBeforeItsAnswer)
{
    // The prompts end without a line break, and each answer is typed only after its prompt was
    // seen, so a prompt held back in a buffer fails the test.
    Program inputecho(INPUTECHO, {.screen = Screen::terminal});
    std::string screen;
    for (const auto& [prompt, answer] :
        {std::pair{age_prompt, "42\n"}, {number_prompt, "3.5\n"}, {name_prompt, "Anna\n"}}) {
        screen += prompt;
        ASSERT_TRUE(inputecho.wait_for(screen, 3s)) << inputecho.output();
        inputecho.type(answer);
        // The terminal echoes the typed line break as "\r\n": "42\n" loses its last character and
        // becomes "42\r\n" on the screen.
        screen += std::string(answer, std::string_view(answer).size() - 1) + "\r\n"; // the echo
    }
    ASSERT_TRUE(inputecho.read_to_end(3s));
    // By now screen holds the three prompts and echoes; the terminal also turns each line break of
    // the reports into "\r\n".
    EXPECT_EQ(inputecho.output(),
        screen +
            "Du bist so alt: 42\r\n Kommazahl lautet: 3.500000\r\n "
            "Der haesslichste Name auf der Welt ist: Anna \r\n ");
    EXPECT_EQ(inputecho.wait_exit(3s), exited(0));
}

} // namespace
