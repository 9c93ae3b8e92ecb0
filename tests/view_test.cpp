// SPDX-License-Identifier: MIT
// procwatch --view as a user meets it in the second terminal: a log that
// another procwatch writes, or that the test writes piece by piece, and a
// finished one, each shown on the live screen in a pseudo-terminal and read
// back row by row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"
#include "watch_log.h"

using namespace session;
using namespace watch_log;

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned short rows = 30;
constexpr unsigned short columns = 120;

// A terminal that can only place the cursor and clear: ncurses draws on it
// with these alone, so that the bytes it writes give the screen exactly.
constexpr const char* plain_terminfo = "pwplain|a terminal that places the cursor and clears,\n"
                                       "\tcols#80, lines#24,\n"
                                       "\tbel=^G, clear=\\E[H\\E[2J, cr=\\r, cup=\\E[%i%p1%d;%p2%dH, cud1=\\n,\n"
                                       "\tel=\\E[K,\n";

// The terminal type, compiled once with tic into a folder of its own.
class PlainTerminal {
public:
    PlainTerminal()
    {
        const std::string source = dir_.path() + "/pwplain.src";
        std::ofstream(source) << plain_terminfo;
        const Result tic = run(TOOL_TIC, "", {.args = {"-o", dir_.path(), source}});
        compiled_ = tic.ending == exited(0);
        errors_ = tic.errors;
    }
    std::vector<std::string> env() const { return {"TERM=pwplain", "TERMINFO=" + dir_.path(), as_shipped.front()}; }
    bool compiled() const { return compiled_; }
    const std::string& errors() const { return errors_; }

private:
    TempDir dir_;
    bool compiled_ = false;
    std::string errors_;
};

const PlainTerminal& plain_terminal()
{
    static const PlainTerminal terminal;
    return terminal;
}

// What the bytes written to a PlainTerminal show, each row without the
// blanks at its end.
Lines screen_of(std::string_view bytes)
{
    Lines grid(rows, std::string(columns, ' '));
    std::size_t row = 0;
    std::size_t column = 0;
    const auto blank = [&](std::size_t y, std::size_t from) {
        grid[y].replace(from, columns - from, columns - from, ' ');
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::vector<std::size_t> numbers{0};
            std::size_t j = i + 2;
            for (; j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';'); ++j) {
                if (bytes[j] == ';')
                    numbers.push_back(0);
                else
                    numbers.back() = numbers.back() * 10 + static_cast<std::size_t>(bytes[j] - '0');
            }
            if (j == bytes.size())
                break;
            i = j;
            if (bytes[j] == 'H') {
                row = std::clamp<std::size_t>(numbers[0], 1, rows) - 1;
                column = numbers.size() > 1 ? std::clamp<std::size_t>(numbers[1], 1, columns) - 1 : 0;
            } else if (bytes[j] == 'J') {
                for (std::size_t y = numbers[0] == 2 ? 0 : row + 1; y < rows; ++y)
                    blank(y, 0);
                if (numbers[0] != 2)
                    blank(row, column);
            } else if (bytes[j] == 'K') {
                blank(row, column);
            }
            continue;
        }
        if (c == '\x1b') {
            ++i; // an escape of one letter, which moves nothing
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (row + 1 < rows) {
                ++row;
            } else {
                grid.erase(grid.begin());
                grid.emplace_back(columns, ' ');
            }
        } else if (c == '\b') {
            column = column == 0 ? 0 : column - 1;
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            grid[row][column] = c;
            column = std::min<std::size_t>(column + 1, columns - 1);
        }
    }
    for (std::string& line : grid)
        line.erase(line.find_last_not_of(' ') + 1);
    return grid;
}

// The screen's parts: the title over the table's heading, the table's rows
// down to EVENTS, and the events under it.
struct Shown {
    Lines title;
    Lines tree;
    Lines events;
};

Shown parts(const Lines& grid)
{
    Shown shown;
    const auto heading = std::ranges::find_if(grid, [](const std::string& line) { return line.starts_with("PID "); });
    const auto events = std::find(heading, grid.end(), "EVENTS");
    if (heading == grid.end() || events == grid.end())
        return shown;
    shown.title.assign(grid.begin(), heading);
    std::copy_if(heading + 1, events, std::back_inserter(shown.tree), [](const std::string& l) { return !l.empty(); });
    std::copy_if(
        events + 1, grid.end(), std::back_inserter(shown.events), [](const std::string& l) { return !l.empty(); });
    return shown;
}

Shown shown_by(const Program& program)
{
    return parts(screen_of(program.output()));
}

std::string dump(const Program& program)
{
    std::string text;
    for (const std::string& line : screen_of(program.output()))
        text += "|" + line + "\n";
    return text + program.errors();
}

bool wait_until(Program& program, const std::function<bool(const Shown&)>& condition, milliseconds limit = 5s)
{
    return program.read_until([&] { return condition(shown_by(program)); }, limit);
}

Program viewer(const std::vector<std::string>& args, const std::string& file = PROCWATCH)
{
    return Program(file,
        {.screen = Screen::terminal, .env = plain_terminal().env(), .args = args, .rows = rows, .columns = columns});
}

Lines lines_of(const std::string& file)
{
    Lines lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_file(const std::string& file, const std::string& text, std::ios::openmode mode = std::ios::app)
{
    std::ofstream(file, std::ios::binary | mode) << text;
}

std::string title_of(const std::string& file, const char* how)
{
    return "procwatch --view " + file + ", " + how + ", q quits   (* blocked, ! pending)";
}

// A row of the table as the screen lays it out: a child two places in
// from its parent.
std::string tree_row(pid_t pid, pid_t ppid, const std::string& state, const std::string& command, std::size_t depth,
    const Lines& signals)
{
    const auto padded = [](std::string text, std::size_t width) {
        return text.size() < width ? text.append(width - text.size(), ' ') : text;
    };
    std::string row = padded(std::to_string(pid), 8) + padded(std::to_string(ppid), 8) + padded(state, 18) +
        padded(std::string(2 * depth, ' ') + command, std::max<std::size_t>(19, 2 * depth + 16));
    for (const std::string& signal : signals)
        row += padded(signal, 10);
    return row.erase(row.find_last_not_of(' ') + 1);
}

// Each process's row without its STATE, which a trace does not tell.
Lines without_states(Lines tree)
{
    for (std::string& row : tree)
        row.erase(16, 18);
    return tree;
}

class ProcwatchView : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plain_terminal().compiled()) << plain_terminal().errors(); }
};

TEST_F(ProcwatchView, FollowsALogAsItGrowsAndTakesALineOnlyWithItsBreak)
{
    const TempDir dir;
    const std::string log = dir.path() + "/story.log";
    const Lines told = {
        "0.000 4711 cmdmenu seen parent 4700, state S (sleeping), SIGINT caught",
        "0.250 4712 cmdmenu new parent 4711, state R (running)",
        "0.300 4712 ls exec cmdmenu -> ls",
        "0.400 4712 ls exit code 2",
        "0.400 4711 cmdmenu signal SIGQUIT default -> ignored",
    };
    write_file(log, told[0] + "\n");
    Program procwatch = viewer({"--view", log});
    ASSERT_TRUE(wait_until(procwatch, [&](const Shown& s) { return s.events == Lines{told[0]}; })) << dump(procwatch);
    EXPECT_EQ(shown_by(procwatch).title, Lines{title_of(log, "following")});
    EXPECT_EQ(shown_by(procwatch).tree,
        Lines{tree_row(4711, 4700, "S (sleeping)", "cmdmenu", 0, {"caught", "default", "default"})});

    // The exec's line comes in two writes: until its break it is not shown.
    write_file(log, told[1] + "\n" + told[2].substr(0, 14));
    ASSERT_TRUE(wait_until(procwatch, [&](const Shown& s) { return s.events.size() == 2; })) << dump(procwatch);
    procwatch.read_for(500ms);
    EXPECT_EQ(shown_by(procwatch).events, (Lines{told[0], told[1]})) << dump(procwatch);
    write_file(log, told[2].substr(14) + "\n" + told[3] + "\n" + told[4] + "\n");
    ASSERT_TRUE(wait_until(procwatch, [&](const Shown& s) { return s.events.size() >= told.size(); }))
        << dump(procwatch);
    procwatch.read_for(300ms);
    // Each line once, whole, in its order.
    EXPECT_EQ(shown_by(procwatch).events, told) << dump(procwatch);
    EXPECT_EQ(shown_by(procwatch).tree,
        (Lines{tree_row(4711, 4700, "S (sleeping)", "cmdmenu", 0, {"caught", "ignored", "default"}),
            tree_row(4712, 4711, "Z (zombie)", "ls", 1, {"default", "default", "default"})}))
        << dump(procwatch);

    // A new run writes the log anew: its story alone, from its start.
    const Lines again = {
        "0.000 5000 tower new parent 4700, state R (running)", "0.100 5000 tower exit code 0", "0.100 5000 tower gone"};
    write_file(log, again[0] + "\n", std::ios::trunc);
    ASSERT_TRUE(wait_until(procwatch, [&](const Shown& s) { return s.events == Lines{again[0]}; })) << dump(procwatch);
    EXPECT_EQ(shown_by(procwatch).tree,
        Lines{tree_row(5000, 4700, "R (running)", "tower", 0, {"default", "default", "default"})});
    write_file(log, again[1] + "\n" + again[2] + "\n");
    // Drawn from the top down: the title may be out before the events are.
    EXPECT_TRUE(wait_until(procwatch, [&](const Shown& s) {
        return s.title == Lines{title_of(log, "ended")} && s.events == again;
    })) << dump(procwatch);

    procwatch.type("q");
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
    EXPECT_EQ(procwatch.errors(), "");
    const termios after = procwatch.terminal_modes();
    EXPECT_EQ(after.c_lflag, procwatch.terminal_modes_at_start().c_lflag);
}

// The student's case: --run writes the log in the first terminal, --view
// shows it in the second; the follow mode on the same menu beside it.
TEST_F(ProcwatchView, ARunOfCmdmenuShowsTheTreeOfTheFollowModeAndEveryLineOfItsLog)
{
    const TempDir dir;
    const std::string log = dir.path() + "/menu.log";
    FakeUtilities utilities;
    // ls waits on the terminal for a line: the menu's child stays a while.
    utilities.add("ls", "read answer\nexit 2");
    Program run(PROCWATCH,
        {.screen = Screen::terminal,
            .path = utilities.path() + ":/usr/bin:/bin",
            .env = {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"},
            .args = {"--run", "-o", log, CMDMENU}});
    ASSERT_TRUE(run.wait_for("Eingabe", 5s)) << run.output() << run.errors();
    ASSERT_TRUE(eventually([&] { return !lines_of(log).empty(); }, 3s));
    const pid_t menu = log_lines(lines_of(log).front() + "\n").front().pid;

    Program view = viewer({"--view", log});
    Program follow = viewer({std::to_string(menu)});
    ASSERT_TRUE(wait_until(follow, [](const Shown& s) { return s.tree.size() == 1; })) << dump(follow);
    run.type("1\n");
    // Both screens, read in turns, until each shows the menu and its ls.
    const auto both_show_ls = [&] {
        const auto has_ls = [](const Shown& s) {
            return s.tree.size() == 2 && s.tree.back().find(" ls ") != std::string::npos;
        };
        return view.read_until(
            [&] {
                follow.read_for(50ms);
                return has_ls(shown_by(view)) && has_ls(shown_by(follow)) &&
                    without_states(shown_by(view).tree) == without_states(shown_by(follow).tree);
            },
            10s);
    };
    EXPECT_TRUE(both_show_ls()) << dump(view) << dump(follow);
    EXPECT_TRUE(wait_until(view, [&](const Shown& s) { return s.events == lines_of(log); }))
        << dump(view) << testing::PrintToString(lines_of(log));

    run.type("weiter\n");
    ASSERT_TRUE(run.wait_for("Kindprozess mit 2 beendet", 5s)) << run.output();
    run.type("4\n");
    EXPECT_EQ(run.wait_exit(5s), exited(0));
    const Lines whole = lines_of(log);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(log_lines(whole.back() + "\n").front().event, "gone");
    EXPECT_TRUE(
        wait_until(view, [&](const Shown& s) { return s.title == Lines{title_of(log, "ended")} && s.events == whole; }))
        << dump(view) << testing::PrintToString(whole);

    // The finished log, shown anew: the same lines, ended at once.
    Program later = viewer({"--view", log});
    EXPECT_TRUE(wait_until(
        later, [&](const Shown& s) { return s.title == Lines{title_of(log, "ended")} && s.events == whole; }))
        << dump(later) << testing::PrintToString(whole);
    for (Program* screen : {&view, &follow, &later}) {
        screen->type("q");
        EXPECT_EQ(screen->wait_exit(3s), exited(0)) << dump(*screen);
    }
}

// The follow mode's own log: the same tree as its screen, state and
// dispositions too, before and after a change, the masks aside.
TEST_F(ProcwatchView, TheFollowModesLogShowsTheTreeOfItsScreen)
{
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
    Program sigtoggle(SIGTOGGLE, {.env = as_shipped});
    ASSERT_TRUE(eventually([&] { return in_mask(proc_status(sigtoggle.pid(), "SigCgt"), SIGQUIT); }, 3s));

    const TempDir dir;
    const std::string log = dir.path() + "/follow.log";
    const std::vector<std::string> targets = {std::to_string(zombie.pid()), std::to_string(sigtoggle.pid())};
    std::vector<std::string> logging = targets;
    logging.insert(logging.begin(), "--log");
    Program logger(PROCWATCH, {.screen = Screen::file, .env = as_shipped, .file = log, .args = logging});
    ASSERT_TRUE(eventually([&] { return lines_of(log).size() >= 3; }, 5s)) << testing::PrintToString(lines_of(log));
    Program follow = viewer(targets);
    Program view = viewer({"--view", log});
    // Read in turns until both show the same table.
    const auto same_tree = [&](const std::string& shows) {
        return view.read_until(
            [&] {
                follow.read_for(50ms);
                const Lines tree = shown_by(view).tree;
                return tree.size() == 3 && tree == shown_by(follow).tree &&
                    std::ranges::any_of(
                        tree, [&](const std::string& row) { return row.find(shows) != std::string::npos; });
            },
            5s);
    };
    EXPECT_TRUE(same_tree("caught    caught")) << dump(view) << dump(follow);
    EXPECT_TRUE(same_tree("Z (zombie)")) << dump(view) << dump(follow);
    sigtoggle.send(SIGINT);
    EXPECT_TRUE(same_tree("ignored   caught")) << dump(view) << dump(follow);
    EXPECT_TRUE(wait_until(view, [&](const Shown& s) { return s.events == lines_of(log); }))
        << dump(view) << testing::PrintToString(lines_of(log));
    for (Program* screen : {&view, &follow}) {
        screen->type("q");
        EXPECT_EQ(screen->wait_exit(3s), exited(0)) << dump(*screen);
    }
}

// A log read from a pipe is read to its end, a last line without its break
// counting there as it does for --draw; then the screen holds until q.
struct Piped {
    const char* name;
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    bool standard_input; // --view - with standard input on the FIFO, or --view FIFO
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    const char* quit; // typed on the terminal, whatever standard input is
};

void PrintTo(const Piped& p, std::ostream* out)
{
    *out << p.name;
}

class ProcwatchViewPipe : public testing::TestWithParam<Piped> {};

TEST_P(ProcwatchViewPipe, IsReadToItsEndAndHeld)
{
    ASSERT_TRUE(plain_terminal().compiled()) << plain_terminal().errors();
    const TempDir dir;
    const std::string fifo = dir.path() + "/log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Program procwatch = GetParam().standard_input
        ? viewer({"-c", "exec \"$0\" --view - < \"$1\"", PROCWATCH, fifo}, "/bin/sh")
        : viewer({"--view", fifo});
    int writer = -1;
    ASSERT_TRUE(eventually(
        [&] {
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        },
        3s));
    const Lines told = {"0.000 4711 tower new parent 4700, state R (running)", "0.001 4711 tower exit code 0"};
    const std::string first = told[0] + "\n";
    ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    const std::string shown = GetParam().standard_input ? "-" : fifo;
    EXPECT_TRUE(wait_until(procwatch, [&](const Shown& s) {
        return s.events == Lines{told[0]} && s.title == Lines{title_of(shown, "following")};
    })) << dump(procwatch);
    ASSERT_EQ(write(writer, told[1].data(), told[1].size()), static_cast<ssize_t>(told[1].size()));
    close(writer);
    EXPECT_TRUE(wait_until(procwatch, [&](const Shown& s) {
        return s.events == told && s.title == Lines{title_of(shown, "ended")};
    })) << dump(procwatch);
    procwatch.read_for(300ms);
    EXPECT_EQ(procwatch.wait_exit(0ms), std::nullopt);
    procwatch.type(GetParam().quit);
    EXPECT_EQ(procwatch.wait_exit(3s), exited(0));
    EXPECT_EQ(procwatch.errors(), "");
}

const Piped pipes[] = {{"standard_input", true, "q"}, {"fifo", false, "\x03"}};

INSTANTIATE_TEST_SUITE_P(Pipes, ProcwatchViewPipe, testing::ValuesIn(pipes), case_name<Piped>);

// A line that is not a log line: the message and status of --draw for the
// same file, whether it was there at the start or came while the screen
// showed the log.
struct BadLog {
    const char* name;
    std::string before; // in the file when procwatch starts
    std::string after;  // appended once the screen shows it
};

void PrintTo(const BadLog& b, std::ostream* out)
{
    *out << b.name;
}

class ProcwatchViewBadLine : public testing::TestWithParam<BadLog> {};

TEST_P(ProcwatchViewBadLine, EndsAsDrawDoes)
{
    ASSERT_TRUE(plain_terminal().compiled()) << plain_terminal().errors();
    const BadLog& bad = GetParam();
    const TempDir dir;
    const std::string log = dir.path() + "/bad.log";
    write_file(log, bad.before);
    Program procwatch = viewer({"--view", log});
    if (!bad.after.empty()) {
        ASSERT_TRUE(wait_until(procwatch, [](const Shown& s) { return !s.events.empty(); })) << dump(procwatch);
        write_file(log, bad.after);
    }
    const auto ending = procwatch.wait_exit(5s);
    const Result draw = run(PROCWATCH, "", {.args = {"--draw", log}});
    EXPECT_EQ(draw.ending, exited(1));
    EXPECT_EQ(ending, draw.ending) << dump(procwatch);
    EXPECT_EQ(procwatch.errors(), draw.errors);
    EXPECT_NE(draw.errors.find("not a log line"), std::string::npos) << draw.errors;
    EXPECT_EQ(procwatch.terminal_modes().c_lflag, procwatch.terminal_modes_at_start().c_lflag);
}

const std::string good = "0.000 4711 tower new parent 4700, state R (running)\n0.001 4711 tower fork child 4712\n";

const BadLog bad_logs[] = {
    {"first_line", "Eingabe: 1\n", ""},
    {"third_line", good + "0.002 4711 tower forked child 4712\n", ""},
    {"appended_later", good, "\n0.002 4711 tower\n"},
};

INSTANTIATE_TEST_SUITE_P(Logs, ProcwatchViewBadLine, testing::ValuesIn(bad_logs), case_name<BadLog>);

// What cannot be viewed: one line and a status, and no screen.
struct Refused {
    const char* name;
    std::vector<std::string> args;
    Screen screen;
    std::string message;
    Ending ending;
};

void PrintTo(const Refused& r, std::ostream* out)
{
    *out << r.name;
}

class ProcwatchViewRefused : public testing::TestWithParam<Refused> {};

TEST_P(ProcwatchViewRefused, SaysWhyInOneLine)
{
    const Refused& refused = GetParam();
    const TempDir dir;
    const std::string log = dir.path() + "/a.log";
    write_file(log, good);
    std::vector<std::string> args = refused.args;
    std::ranges::replace(args, std::string("LOG"), log);
    const Result result = run(PROCWATCH, "", {.screen = refused.screen, .env = {"TERM=xterm"}, .args = args});
    std::string message = refused.message;
    if (const auto at = message.find("LOG"); at != std::string::npos)
        message.replace(at, 3, log);
    EXPECT_EQ(result.errors, message);
    EXPECT_EQ(result.ending, refused.ending);
    EXPECT_EQ(result.output, "");
}

const std::string hint = "Try 'procwatch --help' for more information.\n";

const Refused refusals[] = {
    {"no_terminal", {"--view", "LOG"}, Screen::pipe,
        "procwatch: --view shows the live screen, and standard output is not a terminal\n", exited(1)},
    {"no_file", {"-v", "/nonexistent/a.log"}, Screen::terminal,
        "procwatch: /nonexistent/a.log: No such file or directory\n", exited(1)},
    {"missing", {"--view"}, Screen::pipe,
        "procwatch: missing log to view: give its FILE, or - for standard input\n" + hint, exited(2)},
    {"two_logs", {"--view", "LOG", "other"}, Screen::pipe, "procwatch: extra operand 'other'\n" + hint, exited(2)},
    {"with_run", {"--view", "--run", "LOG"}, Screen::pipe,
        "procwatch: options '--view' and '--run' do not go together\n" + hint, exited(2)},
    {"with_draw", {"-d", "-v", "LOG"}, Screen::pipe,
        "procwatch: options '--view' and '--draw' do not go together\n" + hint, exited(2)},
    {"with_log", {"--log", "--view", "LOG"}, Screen::pipe,
        "procwatch: option '--log' does not go with '--view'\n" + hint, exited(2)},
    {"with_poll", {"--view", "-p", "LOG"}, Screen::pipe,
        "procwatch: option '--poll' does not go with '--view'\n" + hint, exited(2)},
    {"with_output", {"--view", "-o", "x", "LOG"}, Screen::pipe,
        "procwatch: option '--output' goes with '--run' or '--attach'\n" + hint, exited(2)},
};

INSTANTIATE_TEST_SUITE_P(Uses, ProcwatchViewRefused, testing::ValuesIn(refusals), case_name<Refused>);

} // namespace

// --attach on a terminal: the story of a process that ran already, on the
// screen, as the lines of a trace; q lets go of it, and it runs on untraced.
TEST_F(ProcwatchView, AttachShowsItsStoryOnTheScreenAndLetsGoAtQ)
{
    Program shell("/bin/sh", {.args = {"-c", "sleep 0.5; exec sleep 30"}});
    ASSERT_TRUE(eventually([&] { return !children_of(shell.pid()).empty(); }, 3s));
    const std::string pid = std::to_string(shell.pid());
    Program attach = viewer({"--attach", pid});
    EXPECT_TRUE(wait_until(attach, [&](const Shown& s) {
        return !s.title.empty() && s.title.front().starts_with("procwatch --attach " + pid + ", ") &&
            std::ranges::any_of(s.events, [](const std::string& line) { return line.ends_with(" exec sh -> sleep"); });
    })) << dump(attach);
    attach.type("q");
    EXPECT_EQ(attach.wait_exit(3s), exited(0)) << dump(attach);
    EXPECT_EQ(proc_status(shell.pid(), "TracerPid"), "0");
    EXPECT_EQ(proc_status(shell.pid(), "Name"), "sleep");
    // Let go, it goes back to its sleep.
    EXPECT_TRUE(eventually([&] { return proc_state(shell.pid()) == 'S'; }, 3s)) << proc_state(shell.pid());
    shell.send(SIGTERM);
    EXPECT_EQ(shell.wait_exit(3s), killed_by(SIGTERM));
}

// A refusal is said on the terminal as it is, before any screen, with its status.
TEST_F(ProcwatchView, AttachRefusedOnATerminalSaysWhyWithItsStatus)
{
    Program attach = viewer({"--attach", "2"});
    EXPECT_EQ(attach.wait_exit(3s), exited(6)) << dump(attach);
    EXPECT_TRUE(attach.errors().starts_with("procwatch: cannot attach to 2 (kthreadd): it is a kernel thread"))
        << dump(attach);
    EXPECT_EQ(attach.output(), "") << dump(attach);
}
