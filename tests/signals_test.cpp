// SPDX-License-Identifier: MIT
// sigtoggle as a user meets it: signals sent one after another, each report
// line read before the next signal, the dispositions /proc shows after every
// step, and the signal that finally ends it.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

using namespace session;

namespace {

enum class Disposition { handler, ignored, standard };

struct Dispositions {
    Disposition sigint;
    Disposition sigquit;
    friend bool operator==(const Dispositions&, const Dispositions&) = default;
};

void PrintTo(Disposition d, std::ostream* out)
{
    *out << (d == Disposition::handler ? "handler" : d == Disposition::ignored ? "ignored" : "default");
}

void PrintTo(const Dispositions& d, std::ostream* out)
{
    *out << "SIGINT ";
    PrintTo(d.sigint, out);
    *out << ", SIGQUIT ";
    PrintTo(d.sigquit, out);
}

Dispositions dispositions_of(pid_t pid)
{
    const std::string caught_mask = proc_status(pid, "SigCgt");
    const std::string ignored_mask = proc_status(pid, "SigIgn");
    const auto of = [&](int signal) {
        if (in_mask(caught_mask, signal))
            return Disposition::handler;
        return in_mask(ignored_mask, signal) ? Disposition::ignored : Disposition::standard;
    };
    return {of(SIGINT), of(SIGQUIT)};
}

constexpr Disposition handler = Disposition::handler;
constexpr Disposition ignored = Disposition::ignored;
constexpr Disposition standard = Disposition::standard;

const std::string caught_int = "Signal 2 abgefangen\n";
const std::string caught_quit = "Signal 3 abgefangen\n";
const std::string int_restored = "Funktion von SIGINT wieder hergestellt...\n";
const std::string quit_restored = "Funktion von SIGQUIT wieder hergestellt...\n";

// One signal and what follows it: the line it writes (none when it is ignored
// or ends the program), and the dispositions afterwards, unless it ends the program.
struct Step {
    int signal;
    std::string line;
    std::optional<Dispositions> after;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::optional<Ending> ending; // empty: still running after the last step
};

void PrintTo(const Sequence& s, std::ostream* out)
{
    *out << s.name;
}

// Starts sigtoggle and waits until both handlers are installed.
void expect_start(Program& sigtoggle)
{
    ASSERT_TRUE(eventually(
        [&] {
            return dispositions_of(sigtoggle.pid()) == Dispositions{handler, handler};
        },
        3s))
        << testing::PrintToString(dispositions_of(sigtoggle.pid()));
    sigtoggle.read_for(100ms);
    EXPECT_EQ(sigtoggle.output(), "");
}

class SignalSequence : public testing::TestWithParam<Sequence> {};

TEST_P(SignalSequence, OnAPipe)
{
    const Sequence& sequence = GetParam();
    Program sigtoggle(SIGTOGGLE);
    expect_start(sigtoggle);

    std::string screen;
    for (const Step& step : sequence.steps) {
        SCOPED_TRACE(sigabbrev_np(step.signal));
        sigtoggle.send(step.signal);
        screen += step.line;
        if (!step.after) // this one ends it
            break;
        if (step.line.empty())
            sigtoggle.read_for(100ms);
        else
            ASSERT_TRUE(sigtoggle.wait_for(screen, 3s)) << sigtoggle.output();
        EXPECT_EQ(sigtoggle.output(), screen);
        // The handler writes its line first and changes the dispositions after it.
        EXPECT_TRUE(eventually([&] { return dispositions_of(sigtoggle.pid()) == *step.after; }, 3s))
            << testing::PrintToString(dispositions_of(sigtoggle.pid()));
    }

    if (sequence.ending) {
        EXPECT_EQ(sigtoggle.wait_exit(3s), sequence.ending);
    } else {
        sigtoggle.read_for(100ms);
        EXPECT_EQ(sigtoggle.wait_exit(0ms), std::nullopt);
    }
    EXPECT_EQ(sigtoggle.output(), screen);
    EXPECT_EQ(sigtoggle.errors(), "");
}

const Sequence sequences[] = {
    {"int_int",
        {
            {SIGINT, caught_int, {{ignored, handler}}},
            {SIGINT, "", {{ignored, handler}}},
        },
        std::nullopt},
    {"int_quit_int",
        {
            {SIGINT, caught_int, {{ignored, handler}}},
            {SIGQUIT, int_restored, {{standard, handler}}},
            {SIGINT, "", std::nullopt},
        },
        killed_by(SIGINT)},
    {"int_quit_quit_int",
        {
            {SIGINT, caught_int, {{ignored, handler}}},
            {SIGQUIT, int_restored, {{standard, handler}}},
            {SIGQUIT, int_restored, {{standard, handler}}},
            {SIGINT, "", std::nullopt},
        },
        killed_by(SIGINT)},
    {"quit_int_int_quit",
        {
            {SIGQUIT, caught_quit, {{handler, ignored}}},
            {SIGINT, quit_restored, {{handler, standard}}},
            {SIGINT, quit_restored, {{handler, standard}}},
            {SIGQUIT, "", std::nullopt},
        },
        killed_by(SIGQUIT)},
    {"quit_quit",
        {
            {SIGQUIT, caught_quit, {{handler, ignored}}},
            {SIGQUIT, "", {{handler, ignored}}},
        },
        std::nullopt},
    {"term_at_start",
        {
            {SIGTERM, "", std::nullopt},
        },
        killed_by(SIGTERM)},
    {"term_after_int",
        {
            {SIGINT, caught_int, {{ignored, handler}}},
            {SIGTERM, "", std::nullopt},
        },
        killed_by(SIGTERM)},
};

INSTANTIATE_TEST_SUITE_P(Toggle, SignalSequence, testing::ValuesIn(sequences), case_name<Sequence>);

TEST(Sigtoggle, TheKeyboardGivesTheSameLines)
{
    Program sigtoggle(SIGTOGGLE, {.screen = Screen::terminal});
    expect_start(sigtoggle);

    // The terminal echoes ^C and ^\ on its own, before or after the line.
    const auto lines = [&] {
        std::string screen = sigtoggle.output();
        for (const std::string echo : {"^C", "^\\"})
            for (auto at = screen.find(echo); at != std::string::npos; at = screen.find(echo))
                screen.erase(at, echo.size());
        return screen;
    };
    sigtoggle.type("\x03"); // Ctrl-C
    ASSERT_TRUE(sigtoggle.read_until([&] { return lines() == "Signal 2 abgefangen\r\n"; }, 3s)) << lines();
    sigtoggle.type("\x1c"); // Ctrl-Backslash
    ASSERT_TRUE(sigtoggle.read_until([&] { return lines().ends_with("hergestellt...\r\n"); }, 3s)) << lines();
    sigtoggle.type("\x03");
    EXPECT_EQ(sigtoggle.wait_exit(3s), killed_by(SIGINT));
    sigtoggle.read_to_end(1s);
    EXPECT_EQ(lines(), "Signal 2 abgefangen\r\nFunktion von SIGINT wieder hergestellt...\r\n");
}

TEST(Sigtoggle, ABurstOfQuitsLeavesItRunningWithWholeLines)
{
    Program sigtoggle(SIGTOGGLE);
    expect_start(sigtoggle);
    sigtoggle.send(SIGINT);
    ASSERT_TRUE(sigtoggle.wait_for(caught_int, 3s));

    for (int i = 0; i < 300; ++i)
        sigtoggle.send(SIGQUIT);
    ASSERT_TRUE(sigtoggle.wait_for(int_restored, 3s));
    sigtoggle.read_for(300ms);

    // Signals of one kind that arrive while one is pending merge into it,
    // so there may be fewer lines than signals, but never a broken one.
    std::string rest = sigtoggle.output().substr(caught_int.size());
    int lines = 0;
    for (; rest.starts_with(int_restored); rest.erase(0, int_restored.size()))
        ++lines;
    EXPECT_EQ(rest, "");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 300);
    EXPECT_EQ(sigtoggle.wait_exit(0ms), std::nullopt);
    // The handler writes its line first and changes the dispositions after it.
    EXPECT_TRUE(eventually(
        [&] {
            return dispositions_of(sigtoggle.pid()) == Dispositions{standard, handler};
        },
        10s))
        << testing::PrintToString(dispositions_of(sigtoggle.pid()));
}

TEST(Sigtoggle, WithItsOutputClosedOrFullItStillTogglesAndEnds)
{
    for (const Screen screen : {Screen::closed, Screen::file}) {
        SCOPED_TRACE(testing::PrintToString(screen));
        Program sigtoggle(SIGTOGGLE, {.screen = screen, .file = "/dev/full"});
        expect_start(sigtoggle);
        const auto now = [&](Dispositions expected) {
            return eventually([&] { return dispositions_of(sigtoggle.pid()) == expected; }, 3s);
        };
        sigtoggle.send(SIGINT);
        ASSERT_TRUE(now({ignored, handler}));
        sigtoggle.send(SIGQUIT);
        ASSERT_TRUE(now({standard, handler}));
        sigtoggle.send(SIGINT);
        EXPECT_EQ(sigtoggle.wait_exit(3s), killed_by(SIGINT));
        EXPECT_EQ(sigtoggle.errors(), "");
    }
}

TEST(Sigtoggle, ItSpinsOnAProcessorWhileItWaits)
{
    Program sigtoggle(SIGTOGGLE);
    expect_start(sigtoggle);
    const double before = cpu_seconds(sigtoggle.pid());
    // A program that slept or waited would be seen in state S. A busy one is
    // always R, running or ready to run, however busy the machine is; and it
    // uses processor time whenever it gets a processor, which on a busy
    // machine may be a small share of the time that passes.
    int samples = 0;
    char state = 'R';
    sigtoggle.read_until(
        [&] {
            state = proc_state(sigtoggle.pid());
            return state != 'R' || (++samples >= 150 && cpu_seconds(sigtoggle.pid()) - before > 0.1);
        },
        20s);
    EXPECT_EQ(state, 'R') << "sample " << samples;
    EXPECT_GT(cpu_seconds(sigtoggle.pid()) - before, 0.1) << samples << " samples";
    EXPECT_EQ(sigtoggle.wait_exit(0ms), std::nullopt);
}

} // namespace

// A handler held inside its write(2): standard output is a pipe that is
// already full, so the write blocks until the test reads. Meanwhile /proc
// shows both keyboard signals blocked, the other one sent stays pending, and
// its line comes only after the first line is complete.
TEST(Sigtoggle, WhileOneHandlerRunsBothKeyboardSignalsWait)
{
    struct Order {
        int first;
        int second;
        std::string lines;
    };
    for (const Order& order :
        {Order{SIGINT, SIGQUIT, caught_int + int_restored}, Order{SIGQUIT, SIGINT, caught_quit + quit_restored}}) {
        SCOPED_TRACE(sigabbrev_np(order.first));
        FullPipe screen;
        Program sigtoggle(SIGTOGGLE, {.screen = Screen::file, .file = screen.path()});
        expect_start(sigtoggle);
        sigtoggle.send(order.first);
        // Spinning, it is always R; held in its write, it sleeps.
        ASSERT_TRUE(eventually([&] { return proc_state(sigtoggle.pid()) == 'S'; }, 3s));
        const std::string blocked = proc_status(sigtoggle.pid(), "SigBlk");
        EXPECT_TRUE(in_mask(blocked, SIGINT)) << "SigBlk " << blocked;
        EXPECT_TRUE(in_mask(blocked, SIGQUIT)) << "SigBlk " << blocked;

        sigtoggle.send(order.second);
        EXPECT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "ShdPnd"), order.second); }, 3s))
            << "ShdPnd " << proc_status(sigtoggle.pid(), "ShdPnd");
        EXPECT_EQ(proc_state(sigtoggle.pid()), 'S');

        // Let the writes through: the first line whole, then the second.
        EXPECT_EQ(screen.drain(order.lines.size(), 3s), order.lines);
        EXPECT_EQ(sigtoggle.wait_exit(0ms), std::nullopt);
    }
}
