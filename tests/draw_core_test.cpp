// SPDX-License-Identifier: MIT
// procwatch --draw without a process: log lines read back into events, the
// layout of made-up events, and text made fit for XML.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core.h"
#include "layout.h"
#include "legend.h"
#include "logread.h"
#include "picture.h"
#include "session.h"
#include "svg.h"
#include "text_boxes.h"

using namespace procwatch;

namespace {

struct LineCase {
    const char* name;
    std::string line;
    Event event;
};

void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << c.name;
}

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, ReadsBackIntoTheEventItWasWrittenFrom)
{
    const LineCase& c = GetParam();
    EXPECT_EQ(read_log_line(c.line), c.event);
    EXPECT_EQ(log_line(c.event), c.line);
}

const LineCase every_kind[] = {
    {"seen", "0.000 4711 sigtoggle seen parent 4700, state R (running), SIGINT caught, SIGQUIT caught",
        {0, 4711, "sigtoggle", Kind::seen, "parent 4700, state R (running), SIGINT caught, SIGQUIT caught"}},
    {"new", "1.500 9000 sh new parent 4711, state S (sleeping)",
        {1.5, 9000, "sh", Kind::created, "parent 4711, state S (sleeping)"}},
    {"exec", "0.004 4712 ls exec cmdmenu -> ls", {0.004, 4712, "ls", Kind::exec, "cmdmenu -> ls"}},
    {"exec_of_an_unknown_program", "0.004 4712 ? exec cmdmenu -> ? (ended before its name was read)",
        {0.004, 4712, "?", Kind::exec, "cmdmenu -> ? (ended before its name was read)"}},
    {"state", "2.250 4712 zombie state S (sleeping) -> Z (zombie)",
        {2.25, 4712, "zombie", Kind::state, "S (sleeping) -> Z (zombie)"}},
    {"parent", "3.000 4712 orphan parent 4711 -> 1 (adopted)",
        {3, 4712, "orphan", Kind::parent, "4711 -> 1 (adopted)"}},
    {"signal", "2.104 4711 sigtoggle signal SIGINT caught -> ignored",
        {2.104, 4711, "sigtoggle", Kind::signal, "SIGINT caught -> ignored"}},
    {"gone", "4.820 4711 sigtoggle gone", {4.82, 4711, "sigtoggle", Kind::gone, ""}},
    {"fork", "0.003 4711 tower fork child 4712", {0.003, 4711, "tower", Kind::fork, "child 4712"}},
    {"received", "0.512 4711 sigtoggle received SIGINT, caught",
        {0.512, 4711, "sigtoggle", Kind::received, "SIGINT, caught"}},
    {"wait", "0.005 4711 cmdmenu wait collected 4712, status 0x0200, exit code 2",
        {0.005, 4711, "cmdmenu", Kind::wait, "collected 4712, status 0x0200, exit code 2"}},
    {"exit_code", "0.003 4712 tower exit code 0", {0.003, 4712, "tower", Kind::exit, "code 0"}},
    {"exit_killed", "2.203 4711 sigtoggle exit killed by SIGINT",
        {2.203, 4711, "sigtoggle", Kind::exit, "killed by SIGINT"}},
    {"unwatched", "2.001 4712 sleep unwatched after SIGTERM to procwatch",
        {2.001, 4712, "sleep", Kind::unwatched, "after SIGTERM to procwatch"}},
    {"long_run_and_large_pid", "86400.125 4194304 sleep gone", {86400.125, 4194304, "sleep", Kind::gone, ""}},
    // A name is any bytes but NUL: a thread may call itself so.
    {"blank_in_command", "0.100 4711 Web\\040Content new parent 1, state S (sleeping)",
        {0.1, 4711, "Web Content", Kind::created, "parent 1, state S (sleeping)"}},
    {"backslash_in_command", "0.100 4711 a\\134040b gone", {0.1, 4711, "a\\040b", Kind::gone, ""}},
    {"line_break_and_tab_in_command", "0.100 4711 a\\012b\\011c gone", {0.1, 4711, "a\nb\tc", Kind::gone, ""}},
    {"empty_command", "0.100 4711  gone", {0.1, 4711, "", Kind::gone, ""}},
    {"line_break_in_an_exec", "0.100 4711 x\\012y exec a\\134b -> x\\012y",
        {0.1, 4711, "x\ny", Kind::exec, "a\\b -> x\ny"}},
    {"bytes_that_are_no_text", "0.100 4711 \xff\xfe\x80 gone", {0.1, 4711, "\xff\xfe\x80", Kind::gone, ""}},
};

INSTANTIATE_TEST_SUITE_P(EveryKind, LogLine, testing::ValuesIn(every_kind), session::case_name<LineCase>);

TEST(LogLine, WhatLogLineNeverWritesIsNoLogLine)
{
    const std::string not_log_lines[] = {
        "",
        "hello",
        "Elternprozess erzeugte Kindprozess PID 4712",
        "0.000 4711 tower",
        "0.000 4711 tower bogus",
        "0.000 4711 tower gone ",
        "0.000 4711 tower  gone",
        "0.000  4711 tower gone",
        " 0.000 4711 tower gone",
        "x.000 4711 tower gone",
        ".500 4711 tower gone",
        "0. 4711 tower gone",
        "1e3 4711 tower gone",
        "-0.001 4711 tower gone",
        "0.000 0 tower gone",
        "0.000 -4711 tower gone",
        "0.000 +4711 tower gone",
        "0.000 99999999999 tower gone",
        "0.000 4711x tower gone",
        "0.000 4711 tower gone\r",
        "0.000 4711 to\x01wer gone",
        std::string("0.000 4711 to\0wer gone", 22),
        "\x1b[2m0.000 4711 tower gone\x1b[0m",
    };
    for (const std::string& line : not_log_lines)
        EXPECT_EQ(read_log_line(line), std::nullopt) << testing::PrintToString(line);
}

TEST(LogLine, ABackslashThatStartsNoEscapeStaysAsItIs)
{
    EXPECT_EQ(unescaped("a\\9b\\"), "a\\9b\\");
    EXPECT_EQ(unescaped("\\400\\04"), "\\400\\04");
    EXPECT_EQ(unescaped("\\377\\000"), std::string("\xff\0", 2));
}

TEST(LogReader, TakesTheLogInPiecesOfAnySizeAndLeavesOutBlankLines)
{
    const std::string log = "0.002 4711 tower new parent 4700, state R (running)\n"
                            "\n"
                            "0.003 4711 tower fork child 4712\n"
                            "  \t\n"
                            "0.003 4711 tower exit code 0"; // cut off before its line break
    for (const std::size_t piece : {log.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        LogReader reader;
        for (std::size_t at = 0; at < log.size(); at += piece)
            EXPECT_TRUE(reader.feed(std::string_view(log).substr(at, piece)));
        EXPECT_TRUE(reader.finish());
        EXPECT_EQ(reader.bad_line(), 0U);
        ASSERT_EQ(reader.events().size(), 3U);
        EXPECT_EQ(reader.events()[1].kind, Kind::fork);
        EXPECT_EQ(reader.events()[2].details, "code 0");
    }
    LogReader empty;
    EXPECT_TRUE(empty.finish());
    EXPECT_TRUE(empty.events().empty());
}

TEST(LogReader, NamesTheFirstLineThatIsNoLogLine)
{
    struct Case {
        std::string log;
        std::size_t bad_line;
    };
    const Case cases[] = {
        {"0.002 4711 tower gone\n\nhello\n0.003 4711 tower gone\n", 3},
        {"0.002 4711 tower gone\n0.003 4711 tower exi", 2},
        {std::string(LogReader::longest_line + 1, '\0'), 1},
        {"0.002 4711 tower gone\n" + std::string(LogReader::longest_line + 1, 'x') + "\n", 2},
    };
    for (const Case& c : cases) {
        LogReader reader;
        reader.feed(c.log);
        EXPECT_FALSE(reader.finish());
        EXPECT_EQ(reader.bad_line(), c.bad_line) << c.log.substr(0, 60);
    }
}

// Made-up logs, as --run and the follow mode write them: each event a
// millisecond after the one before, unless at() says when.
class Log {
public:
    Log& add(pid_t pid, const std::string& command, Kind kind, const std::string& details = "")
    {
        events.push_back({time, pid, command, kind, details});
        time += step;
        return *this;
    }
    Log& at(double seconds)
    {
        time = seconds;
        return *this;
    }
    // From here on, the events of one moment.
    Log& together()
    {
        step = 0;
        return *this;
    }
    // fork, new, and the child's exec when it runs another program.
    Log& fork(pid_t parent, pid_t child, const std::string& command = "cmdmenu", const std::string& program = "")
    {
        add(parent, command, Kind::fork, "child " + std::to_string(child));
        add(child, command, Kind::created, "parent " + std::to_string(parent) + ", state R (running)");
        if (!program.empty())
            add(child, program, Kind::exec, command + " -> " + program);
        return *this;
    }
    Log& collect(pid_t parent, pid_t child, const std::string& command, int code)
    {
        char status[8];
        std::snprintf(status, sizeof status, "%04x", code << 8);
        add(parent, "cmdmenu", Kind::wait,
            "collected " + std::to_string(child) + ", status 0x" + status + ", exit code " + std::to_string(code));
        return add(child, command, Kind::gone);
    }
    std::size_t last_row() const { return events.size() - 1; }

    std::vector<Event> events;
    double time = 0;
    double step = 0.001;
};

std::size_t count(const Layout& layout, ArrowKind kind)
{
    return static_cast<std::size_t>(std::ranges::count(layout.arrows, kind, &Arrow::kind));
}

std::vector<Segment> segments_of(const Layout& layout, int lane)
{
    std::vector<Segment> result;
    std::ranges::copy_if(layout.segments, std::back_inserter(result), [&](const Segment& s) { return s.lane == lane; });
    std::ranges::sort(result, {}, &Segment::from);
    return result;
}

// A collected child's gone, where its wait's arrow begins.
bool ends_at(const Mark& mark, const Arrow& arrow)
{
    return arrow.kind == ArrowKind::wait && mark.kind == MarkKind::gone && mark.lane == arrow.from_lane &&
        mark.row == arrow.from_row;
}

// Nothing of one row meets anything else of it: a lane holds at most one
// event's marks, and an arrow crosses no lane that is marked there.
void expect_rows_clear(const Layout& layout)
{
    std::map<std::pair<std::size_t, int>, std::size_t> marked; // row and lane: the event
    for (const Mark& mark : layout.marks) {
        const auto [at, first] = marked.try_emplace({mark.row, mark.lane}, mark.event);
        EXPECT_TRUE(first || at->second == mark.event) << "row " << mark.row << ", lane " << mark.lane;
    }
    for (const Arrow& arrow : layout.arrows)
        for (const Mark& mark : layout.marks)
            if (mark.row == arrow.from_row && mark.event != arrow.event && !ends_at(mark, arrow)) {
                EXPECT_FALSE(mark.lane >= std::min(arrow.from_lane, arrow.to_lane) &&
                    mark.lane <= std::max(arrow.from_lane, arrow.to_lane))
                    << "row " << mark.row << ", lane " << mark.lane;
            }
}

TEST(Layout, CmdmenusPassesTakeTwoLanes)
{
    // As many passes as one picture holds, each drawn.
    Log log;
    log.add(100, "cmdmenu", Kind::created, "parent 99, state R (running)");
    for (pid_t child = 101; child <= 240; ++child) {
        log.fork(100, child, "cmdmenu", "ls").add(child, "ls", Kind::exit, "code 0").collect(100, child, "ls", 0);
        log.add(100, "cmdmenu", Kind::received, "SIGCHLD, default action");
    }
    log.add(100, "cmdmenu", Kind::exit, "code 0").add(100, "cmdmenu", Kind::gone);
    const Layout layout = lay_out(log.events, true);

    EXPECT_EQ(layout.lanes, 2);
    EXPECT_EQ(layout.rows, log.events.size());
    EXPECT_EQ(count(layout, ArrowKind::fork), 140U);
    EXPECT_EQ(count(layout, ArrowKind::wait), 140U);
    for (const Arrow& arrow : layout.arrows) {
        EXPECT_EQ(arrow.kind == ArrowKind::fork ? arrow.from_lane : arrow.to_lane, 0);
        EXPECT_EQ(arrow.kind == ArrowKind::fork ? arrow.to_lane : arrow.from_lane, 1);
    }
    EXPECT_EQ(std::ranges::count(layout.marks, MarkKind::head, &Mark::kind), 141);
}

// cmdmenu's passes: each forks, runs ls, and collects it; exit_code says
// with what each ends.
Log passes(int count, const std::function<int(int)>& exit_code)
{
    Log log;
    log.add(100, "cmdmenu", Kind::created, "parent 99, state R (running)");
    for (pid_t child = 101; child <= 100 + count; ++child) {
        const int code = exit_code(child - 101);
        log.fork(100, child, "cmdmenu", "ls").add(child, "ls", Kind::exit, "code " + std::to_string(code));
        log.collect(100, child, "ls", code).add(100, "cmdmenu", Kind::received, "SIGCHLD, default action");
    }
    log.add(100, "cmdmenu", Kind::exit, "code 0").add(100, "cmdmenu", Kind::gone);
    return log;
}

TEST(Layout, ARunOfIdenticalPassesIsDrawnOnce)
{
    const Log log = passes(200, [](int) { return 0; });
    const Layout layout = lay_out(log.events);
    const std::size_t pass = 7; // events: fork, new, exec, exit, wait, gone, received
    ASSERT_EQ(layout.repeats.size(), 1U);
    const Repeat& repeat = layout.repeats[0];
    EXPECT_EQ(repeat.count, 200U);
    EXPECT_EQ(repeat.first, 1U);
    EXPECT_EQ(repeat.last, 200 * pass);
    EXPECT_EQ(count(layout, ArrowKind::fork), 1U);
    EXPECT_EQ(count(layout, ArrowKind::wait), 1U);
    EXPECT_EQ(std::ranges::count(layout.marks, MarkKind::head, &Mark::kind), 2);
    EXPECT_LT(layout.rows, 2 * pass);
    // The rows of the pass drawn are those of its first events.
    EXPECT_EQ(layout.firsts[repeat.from], 1U);
    EXPECT_LE(layout.firsts[repeat.to], pass);
    EXPECT_EQ(layout.firsts.back(), log.last_row());
    expect_rows_clear(layout);

    const Layout every = lay_out(log.events, true);
    EXPECT_TRUE(every.repeats.empty());
    EXPECT_GT(count(every, ArrowKind::fork), 100U);
}

TEST(Layout, PassesThatDifferAreNotDrawnAsOne)
{
    {
        SCOPED_TRACE("each with its own exit code");
        const Layout layout = lay_out(passes(200, [](int pass) { return pass % 2; }).events);
        EXPECT_TRUE(layout.repeats.empty());
        EXPECT_GT(count(layout, ArrowKind::wait), 100U); // as many as one picture holds
    }
    {
        SCOPED_TRACE("one exit code apart");
        const Layout layout = lay_out(passes(200, [](int pass) { return pass == 99 ? 1 : 0; }).events);
        std::vector<std::size_t> counts;
        std::ranges::transform(layout.repeats, std::back_inserter(counts), &Repeat::count);
        EXPECT_EQ(counts, (std::vector<std::size_t>{99, 100}));
        EXPECT_EQ(count(layout, ArrowKind::wait), 3U);
        EXPECT_EQ(std::ranges::count(layout.arrows, "collected 200: exit code 1", &Arrow::text), 1);
    }
}

// A picture holds at most most_rows rows: the rest of a longer log is not
// drawn, and the picture says how much and from where.
TEST(Layout, ALogTooLongForOnePictureEndsAtItsLastRow)
{
    const Log log = passes(400, [](int pass) { return pass % 2; });
    const Layout layout = lay_out(log.events);
    EXPECT_LE(layout.rows, most_rows);
    EXPECT_GT(layout.rows, most_rows - 10);
    ASSERT_GT(layout.not_drawn, 0U);
    EXPECT_EQ(layout.resume + layout.not_drawn, log.events.size());
    EXPECT_GT(layout.resume, layout.firsts.back());
    for (const Mark& mark : layout.marks)
        EXPECT_LT(mark.event, layout.resume);
    std::vector<std::string> open;
    for (const Segment& segment : layout.segments)
        if (segment.open)
            open.push_back(segment.why);
    EXPECT_FALSE(open.empty());
    EXPECT_TRUE(
        std::ranges::all_of(open, [](const std::string& why) { return why == "goes on after the rows drawn"; }));

    const Layout whole = lay_out(passes(100, [](int pass) { return pass % 2; }).events);
    EXPECT_EQ(whole.not_drawn, 0U);
}

TEST(Layout, AFreedLaneGoesToTheNextNewProcessLowestFirst)
{
    Log log;
    log.add(1, "sh", Kind::created, "parent 0, state S (sleeping)");
    log.fork(1, 11).fork(1, 12).fork(1, 13); // lanes 1, 2, 3
    log.add(11, "cmdmenu", Kind::exit, "code 0").collect(1, 11, "cmdmenu", 0);
    log.add(13, "cmdmenu", Kind::gone);
    log.fork(1, 14).fork(1, 15).fork(1, 16); // lanes 1, 3, 4
    const Layout layout = lay_out(log.events);

    std::vector<std::pair<pid_t, int>> heads;
    for (const Mark& mark : layout.marks)
        if (mark.kind == MarkKind::head)
            heads.emplace_back(log.events[mark.row].pid, mark.lane);
    EXPECT_EQ(
        heads, (std::vector<std::pair<pid_t, int>>{{1, 0}, {11, 1}, {12, 2}, {13, 3}, {14, 1}, {15, 3}, {16, 4}}));
    EXPECT_EQ(layout.lanes, 5);
}

TEST(Layout, TheZombiePeriodRunsFromTheExitToTheCollectingWaitOrGone)
{
    {
        SCOPED_TRACE("a trace: collected by its parent's wait");
        Log log;
        log.add(10, "cmdmenu", Kind::created, "parent 1, state R (running)").fork(10, 11, "cmdmenu", "ls");
        const std::size_t head = 2;
        log.add(11, "ls", Kind::exit, "code 2");
        const std::size_t exit = log.last_row();
        log.add(10, "cmdmenu", Kind::received, "SIGCHLD, default action").collect(10, 11, "ls", 2);
        const std::size_t wait = log.last_row() - 1;
        const Layout layout = lay_out(log.events);
        EXPECT_EQ(segments_of(layout, 1),
            (std::vector<Segment>{{1, head, exit, Style::running, false}, {1, exit, wait, Style::zombie, false}}));
        ASSERT_EQ(count(layout, ArrowKind::wait), 1U);
        EXPECT_EQ(layout.arrows.back(), (Arrow{ArrowKind::wait, 1, wait, 0, wait, "collected 11: exit code 2", wait}));
    }
    {
        SCOPED_TRACE("the follow mode: a state Z, and collected by an adopter outside the picture");
        Log log;
        log.add(10, "zombie", Kind::seen, "parent 1, state S (sleeping)");
        log.add(11, "zombie", Kind::seen, "parent 10, state S (sleeping)");
        log.at(1).add(11, "zombie", Kind::state, "S (sleeping) -> Z (zombie)");
        log.at(9).add(10, "zombie", Kind::gone).add(11, "zombie", Kind::parent, "10 -> 1 (adopted)");
        log.add(11, "zombie", Kind::gone);
        const Layout layout = lay_out(log.events);
        EXPECT_EQ(segments_of(layout, 1),
            (std::vector<Segment>{{1, 1, 2, Style::running, false}, {1, 2, 5, Style::zombie, false}}));
        EXPECT_EQ(segments_of(layout, 0), (std::vector<Segment>{{0, 0, 3, Style::running, false}}));
    }
    {
        SCOPED_TRACE("a zombie from the first look on");
        Log log;
        log.add(11, "zombie", Kind::seen, "parent 10, state Z (zombie)").add(11, "zombie", Kind::gone);
        EXPECT_EQ(lay_out(log.events).segments, (std::vector<Segment>{{0, 0, 1, Style::zombie, false}}));
    }
}

// Exit, zombie period and gone are one mark: a child collected at the
// moment it ended has no zombie period, and its gone ends its lane at the
// wait, unlabelled, on the lane it had.
TEST(Layout, ALifeEndsWhereItsWaitCollectsIt)
{
    struct Case {
        const char* name;
        double collected; // seconds after the exit
        Style style;
    };
    for (const Case& c : {Case{"at once", 0, Style::reaped}, Case{"a millisecond later", 0.001, Style::zombie},
             Case{"1.5 s later", 1.5, Style::zombie}}) {
        SCOPED_TRACE(c.name);
        Log log;
        log.add(10, "zombie", Kind::created, "parent 1, state R (running)").fork(10, 11, "zombie");
        log.at(0.5).add(11, "zombie", Kind::exit, "code 0");
        const std::size_t exit = log.last_row();
        log.at(0.5 + c.collected).together().collect(10, 11, "zombie", 0);
        const std::size_t wait = log.last_row() - 1;
        const Layout layout = lay_out(log.events);

        const auto lane = segments_of(layout, 1);
        ASSERT_EQ(lane.size(), 2U);
        EXPECT_EQ(lane[1], (Segment{1, exit, wait, c.style, false}));
        ASSERT_EQ(count(layout, ArrowKind::wait), 1U);
        EXPECT_EQ(layout.arrows.back().from_row, wait);
        EXPECT_EQ(layout.marks.back(), (Mark{MarkKind::gone, 1, wait, "", wait + 1}));
        EXPECT_EQ(layout.rows, wait + 1);
        expect_rows_clear(layout);
    }
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

std::string picture_of(const std::vector<Event>& events)
{
    std::string svg;
    SvgOut out([&](std::string_view piece) { svg.append(piece); });
    draw_picture(events, lay_out(events), "test", out);
    return svg;
}

// Only a zombie period long enough to tell shows how long it was; one of
// 0 ms shows none, nor a zombie label.
TEST(Picture, AZombiePeriodSaysHowLongItWas)
{
    struct Case {
        double collected; // seconds after the exit
        std::string label;
    };
    for (const Case& c : {Case{0, ""}, Case{0.004, ">zombie</text>"}, Case{1.5, ">zombie 1.5 s</text>"},
             Case{42, ">zombie 42 s</text>"}}) {
        SCOPED_TRACE(c.collected);
        Log log;
        log.add(10, "zombie", Kind::created, "parent 1, state R (running)").fork(10, 11, "zombie");
        log.at(0.5).add(11, "zombie", Kind::exit, "code 0");
        log.at(0.5 + c.collected).together().collect(10, 11, "zombie", 0);
        const std::string svg = picture_of(log.events);
        EXPECT_EQ(occurrences(svg, "#c62828\">zombie"), c.label.empty() ? 0U : 1U);
        if (!c.label.empty()) {
            EXPECT_NE(svg.find(c.label), std::string::npos);
        }
    }
}

// A wait's label names the child it collected and what its status says.
TEST(Layout, AWaitSaysWhichChildItCollected)
{
    const std::pair<std::string, std::string> cases[] = {
        {"collected 11, status 0x0200, exit code 2", "collected 11: exit code 2"},
        {"collected 11, status 0x0086, killed by SIGABRT, core dumped", "collected 11: killed by SIGABRT, core dumped"},
        {"collected 11, exit code 2", "collected 11: exit code 2"},
        {"collected 11", "collected 11"},
    };
    for (const auto& [details, label] : cases) {
        Log log;
        log.add(10, "sh", Kind::created, "parent 1, state R (running)").fork(10, 11, "sh");
        log.add(10, "sh", Kind::wait, details);
        const Layout layout = lay_out(log.events);
        ASSERT_EQ(count(layout, ArrowKind::wait), 1U) << details;
        EXPECT_EQ(layout.arrows.back().text, label);
    }
}

// A name too long for its lane keeps its first characters, never half of one.
TEST(Layout, ALongCommandIsShortenedWithAnEllipsis)
{
    const std::string fits(longest_name, 'x');
    const std::string umlauts = "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4";
    const std::pair<std::string, std::string> cases[] = {
        {"cc1plus", "cc1plus"},
        {fits, fits},
        {fits + "y", std::string(longest_name - 1, 'x') + "\u2026"},
        {umlauts + umlauts + umlauts, umlauts + umlauts + "\u00e4\u00e4\u00e4\u2026"},
    };
    for (const auto& [command, label] : cases) {
        Log log;
        log.add(10, command, Kind::created, "parent 1, state R (running)");
        log.add(10, command, Kind::exec, "sh -> " + command);
        const Layout layout = lay_out(log.events);
        ASSERT_EQ(layout.marks.size(), 2U);
        EXPECT_EQ(layout.marks[0].text, label);
        EXPECT_EQ(layout.marks[1].text, "exec " + label);
    }
}

// The picture holds each line as the log gave it: its time in the column
// of times, however long, and the whole line in its tooltip.
TEST(Picture, TimesAndTooltipsAreTheLogsOwnLines)
{
    const std::string huge = "123456789012345678901234567890123456789.125";
    const std::string command(40, 'c');
    const std::string log =
        huge + " 10 " + command + " new parent 1, state R (running)\n" + huge + " 10 " + command + " exit code 0\n";
    LogReader reader;
    reader.feed(log);
    ASSERT_TRUE(reader.finish());
    std::string svg;
    SvgOut out([&](std::string_view piece) { svg.append(piece); });
    draw_picture(reader.events(), lay_out(reader.events()), "test", out, reader.lines());
    EXPECT_NE(svg.find(">" + huge + "</text>"), std::string::npos);
    EXPECT_NE(svg.find("<title>" + log.substr(0, log.find('\n')) + "</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>" + log.substr(log.find('\n') + 1, log.size() - log.find('\n') - 2) + "</title>"),
        std::string::npos);
}

TEST(Picture, ARunOfPassesDrawnOnceSaysHowManyAndWhen)
{
    Log log = passes(200, [](int) { return 0; });
    const std::string svg = picture_of(log.events);
    EXPECT_EQ(occurrences(svg, ">\u00d7 200</text>"), 1U);
    EXPECT_EQ(occurrences(svg, ">from 0.001 to 1.400</text>"), 1U);
}

// Shown 1,400 pixels wide, as on a projector, no text of the picture is
// smaller than 12 pixels.
TEST(Picture, ItsTextReadsFromTheBackOfARoomAt1400PixelsWide)
{
    Log sigtoggle;
    sigtoggle.add(10, "sigtoggle", Kind::created, "parent 1, state R (running)");
    sigtoggle.add(10, "sigtoggle", Kind::signal, "SIGINT default -> caught").at(2);
    sigtoggle.add(10, "sigtoggle", Kind::received, "SIGINT, caught")
        .add(10, "sigtoggle", Kind::signal, "SIGINT caught -> ignored");
    sigtoggle.add(10, "sigtoggle", Kind::exit, "killed by SIGINT").add(10, "sigtoggle", Kind::gone);
    Log zombie;
    zombie.add(10, "zombie", Kind::created, "parent 1, state R (running)").fork(10, 11, "zombie");
    zombie.add(11, "zombie", Kind::exit, "code 0").at(1.5).collect(10, 11, "zombie", 0);
    const std::pair<const char*, std::vector<Event>> runs[] = {{"tower", passes(1, [](int) { return 0; }).events},
        {"200 passes", passes(200, [](int) { return 0; }).events}, {"sigtoggle", sigtoggle.events},
        {"zombie", zombie.events}};
    for (const auto& [name, events] : runs) {
        SCOPED_TRACE(name);
        const std::string svg = picture_of(events);
        EXPECT_GE(text_boxes::smallest_text(svg, 1400), 12) << "width " << text_boxes::width_of(svg);
    }
}

// Five children at once, each resetting eight handlers at one moment, as
// make's children do: the lanes narrow to keep the picture within 1,400
// pixels, and a note wider than its lane is shortened with an ellipsis,
// its whole in the tooltip; a label that fits stays whole.
TEST(Picture, LanesNarrowToASlidesWidthAndShortenWhatIsWiderThanTheirs)
{
    Log log;
    log.add(1, "make", Kind::created, "parent 0, state S (sleeping)");
    const char* signals[] = {"SIGHUP", "SIGINT", "SIGQUIT", "SIGUSR1", "SIGTERM", "SIGCHLD", "SIGXCPU", "SIGXFSZ"};
    for (pid_t child = 2; child <= 6; ++child) {
        log.fork(1, child, "make").together();
        for (const char* signal : signals)
            log.add(child, "make", Kind::signal, std::string(signal) + " caught -> default");
        log.step = 0.001;
        log.add(child, "sh", Kind::exec, "make -> sh");
    }
    for (pid_t child = 2; child <= 6; ++child)
        log.add(child, "sh", Kind::exit, "code 0").collect(1, child, "sh", 0);
    log.add(1, "make", Kind::exit, "code 0").add(1, "make", Kind::gone);
    const std::string svg = picture_of(log.events);
    EXPECT_LE(text_boxes::width_of(svg), 1400);
    EXPECT_GE(text_boxes::smallest_text(svg, 1400), 12);
    const std::string whole =
        "SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGTERM, SIGCHLD, SIGXCPU, SIGXFSZ caught \u2192 default";
    EXPECT_EQ(occurrences(svg, std::string(">").append(whole).append("</text>")), 0U);
    EXPECT_EQ(occurrences(svg, ">8 signals caught \u2192 default</text>"), 5U);
    EXPECT_EQ(occurrences(svg, "SIGXFSZ caught -&gt; default</title>"), 5U)
        << "each child's last change, in its tooltip";
    EXPECT_EQ(occurrences(svg, ">collected 6: exit code 0</text>"), 1U);
    for (const auto& [one, other] : text_boxes::overlaps(text_boxes::boxes_of(svg)))
        ADD_FAILURE() << "\"" << one << "\" and \"" << other << "\"";
}

// Nine children at once, each running a program of a long name: the
// lanes narrow, and each exec shortens its command with an ellipsis.
TEST(Picture, AnExecInANarrowLaneShortensItsCommand)
{
    Log log;
    log.add(1, "make", Kind::created, "parent 0, state S (sleeping)");
    for (pid_t child = 2; child <= 10; ++child)
        log.fork(1, child, "make", "a-program-of-a-long-name");
    const std::string svg = picture_of(log.events);
    EXPECT_LE(text_boxes::width_of(svg), 1400);
    EXPECT_EQ(occurrences(svg, ">a-program-of-a-long-name</tspan>"), 0U);
    EXPECT_EQ(occurrences(svg, "exec <tspan font-weight=\"bold\">a-"), 9U);
    EXPECT_EQ(occurrences(svg, "\u2026</tspan>"), 9U);
    for (const auto& [one, other] : text_boxes::overlaps(text_boxes::boxes_of(svg)))
        ADD_FAILURE() << "\"" << one << "\" and \"" << other << "\"";
}

// No text of a picture covers another.
TEST(Picture, NoTextCoversAnother)
{
    Log sigtoggle;
    sigtoggle.add(10, "sigtoggle", Kind::created, "parent 1, state R (running)");
    sigtoggle.add(10, "sigtoggle", Kind::signal, "SIGINT default -> caught").at(2);
    sigtoggle.add(10, "sigtoggle", Kind::received, "SIGINT, caught");
    sigtoggle.add(10, "sigtoggle", Kind::signal, "SIGINT caught -> ignored");
    sigtoggle.add(10, "sigtoggle", Kind::exit, "killed by SIGINT").add(10, "sigtoggle", Kind::gone);
    Log zombie;
    zombie.add(10, "zombie", Kind::created, "parent 1, state R (running)").fork(10, 11, "zombie");
    zombie.add(11, "zombie", Kind::exit, "code 0").at(1.5).collect(10, 11, "zombie", 0);
    Log busy; // several children at once, each resetting its handlers
    busy.add(1, "make", Kind::created, "parent 0, state S (sleeping)");
    for (pid_t child = 2; child <= 6; ++child)
        busy.fork(1, child, "make", "sh").together().add(child, "sh", Kind::signal, "SIGINT caught -> default");
    for (pid_t child = 2; child <= 6; ++child)
        busy.add(child, "sh", Kind::exit, "code 0").collect(1, child, "sh", 0);
    const std::pair<const char*, std::vector<Event>> runs[] = {{"tower", passes(1, [](int) { return 0; }).events},
        {"200 passes", passes(200, [](int) { return 0; }).events}, {"sigtoggle", sigtoggle.events},
        {"zombie", zombie.events}, {"busy", busy.events}};
    for (const auto& [name, events] : runs) {
        SCOPED_TRACE(name);
        for (const auto& [one, other] : text_boxes::overlaps(text_boxes::boxes_of(picture_of(events))))
            ADD_FAILURE() << "\"" << one << "\" and \"" << other << "\"";
    }
}

// Nor does a picture hold more than most_lanes lanes: a process that finds
// none ends the rows drawn, however many processes are alive at once.
TEST(Layout, ALogOfTooManyProcessesAtOnceEndsBeforeTheFirstWithoutALane)
{
    Log log;
    for (pid_t pid = 1; pid <= most_lanes + 20; ++pid)
        log.add(pid, "sleep", Kind::seen, "parent 1, state S (sleeping)");
    const Layout layout = lay_out(log.events);
    EXPECT_EQ(layout.lanes, most_lanes);
    EXPECT_EQ(layout.resume, static_cast<std::size_t>(most_lanes));
    EXPECT_EQ(layout.not_drawn, 20U);
    const std::string svg = picture_of(log.events);
    EXPECT_LT(std::stod(svg.substr(svg.find(" width=\"") + 8)), 32767);
}

// A lane the log leaves open says why, unless an unwatched note on it does.
TEST(Layout, AnOpenLaneSaysWhyItGoesOn)
{
    Log log;
    log.add(10, "sh", Kind::created, "parent 1, state R (running)");
    log.fork(10, 11, "sh", "sleep").fork(10, 12, "sh", "zombie").fork(12, 13, "zombie");
    log.add(12, "zombie", Kind::exit, "code 0"); // its parent is in the picture
    log.add(13, "zombie", Kind::exit, "killed by SIGINT");
    log.add(13, "zombie", Kind::parent, "12 -> 1 (adopted)"); // its adopter is not
    log.fork(10, 14, "sh", "sleep").add(14, "sleep", Kind::unwatched, "after SIGTERM to procwatch");
    std::map<pid_t, std::string> why; // by lane: the process that had it
    const Layout layout = lay_out(log.events);
    for (const Segment& segment : layout.segments)
        if (segment.open)
            why[segment.lane] = segment.why;
    EXPECT_EQ(why,
        (std::map<pid_t, std::string>{{0, "still there when the log ends"}, {1, "still there when the log ends"},
            {2, "still a zombie when the log ends"}, {3, "collected outside the trace"}, {4, ""}}));
}

TEST(Layout, AnAdoptedChildsArrowGoesToItsNewParent)
{
    Log log;
    log.add(1, "subreaper", Kind::seen, "parent 0, state S (sleeping)");
    log.add(10, "orphan", Kind::seen, "parent 1, state S (sleeping)");
    log.add(11, "orphan", Kind::seen, "parent 10, state S (sleeping)");
    log.add(10, "orphan", Kind::gone).add(11, "orphan", Kind::parent, "10 -> 1 (adopted)");
    log.add(11, "orphan", Kind::parent, "1 -> 4700 (adopted)");
    const Layout layout = lay_out(log.events);
    ASSERT_EQ(layout.arrows.size(), 1U);
    EXPECT_EQ(layout.arrows[0], (Arrow{ArrowKind::adoption, 2, 4, 0, 4, "adopted", 4}));
    // Its second adopter is no process of the picture: a label names it.
    EXPECT_EQ(layout.marks.back(), (Mark{MarkKind::adopted, 2, 5, "adopted by 4700", 5}));
}

TEST(Layout, ACutOffLogLeavesTheOpenLanesOpen)
{
    Log log;
    log.add(10, "zombie", Kind::created, "parent 1, state R (running)").fork(10, 11, "zombie");
    log.add(11, "zombie", Kind::exit, "code 0");
    log.fork(10, 12, "zombie", "sleep").add(12, "sleep", Kind::exit, "code 0").collect(10, 12, "sleep", 0);
    log.add(10, "zombie", Kind::fork, "child 13"); // its new line never came
    const Layout layout = lay_out(log.events);
    const std::size_t last = log.last_row();
    EXPECT_EQ(segments_of(layout, 0),
        (std::vector<Segment>{{0, 0, last, Style::running, true, "still there when the log ends"}}));
    EXPECT_EQ(segments_of(layout, 1),
        (std::vector<Segment>{
            {1, 2, 3, Style::running, false}, {1, 3, last, Style::zombie, true, "still a zombie when the log ends"}}));
    const auto closed = segments_of(layout, 2);
    EXPECT_TRUE(std::ranges::none_of(closed, &Segment::open));
    EXPECT_EQ(layout.marks.back(), (Mark{MarkKind::note, 0, last, "fork child 13", last}));
}

// A signal to procwatch ended the story: each lane that goes on untold
// says why it stays open.
TEST(Layout, AnUnwatchedProcessIsANoteOnItsOpenLane)
{
    Log log;
    log.add(10, "sh", Kind::created, "parent 1, state R (running)").fork(10, 11, "sh", "sleep");
    log.at(2).add(10, "sh", Kind::unwatched, "after SIGTERM to procwatch");
    log.add(11, "sleep", Kind::unwatched, "after SIGTERM to procwatch");
    const Layout layout = lay_out(log.events);
    const std::size_t last = log.last_row();
    EXPECT_EQ(layout.marks[layout.marks.size() - 2],
        (Mark{MarkKind::note, 0, last - 1, "unwatched after SIGTERM to procwatch", last - 1}));
    EXPECT_EQ(layout.marks.back(), (Mark{MarkKind::note, 1, last, "unwatched after SIGTERM to procwatch", last}));
    EXPECT_EQ(segments_of(layout, 0), (std::vector<Segment>{{0, 0, last, Style::running, true}}));
    EXPECT_EQ(segments_of(layout, 1), (std::vector<Segment>{{1, 2, last, Style::running, true}}));
}

TEST(Layout, ANewProcessOfTheFollowModeIsForkedFromItsParentsLane)
{
    Log log;
    log.add(10, "runcmd", Kind::seen, "parent 1, state S (sleeping)");
    log.add(11, "sleep", Kind::created, "parent 10, state S (sleeping)");
    log.add(12, "cron", Kind::created, "parent 1, state S (sleeping)");
    const Layout layout = lay_out(log.events);
    EXPECT_EQ(layout.arrows, (std::vector<Arrow>{{ArrowKind::fork, 0, 1, 1, 1, "fork", 1}}));
    EXPECT_EQ(layout.lanes, 3);
}

TEST(Layout, EventsOfOneMomentShareARowWhereTheyKeepClear)
{
    Log log;
    log.add(10, "make", Kind::created, "parent 1, state R (running)");
    log.fork(10, 11, "make", "cc").fork(10, 12, "make", "cc").fork(10, 13, "make", "cc");
    log.at(0.5).together();
    const std::size_t moment = log.events.size();
    log.add(11, "cc", Kind::received, "SIGTERM, caught").add(12, "cc", Kind::state, "R (running) -> S (sleeping)");
    log.add(13, "cc", Kind::exit, "code 0"); // three lanes, one row
    log.add(13, "cc", Kind::gone);           // the same lane: the next row
    log.add(10, "make", Kind::received, "SIGCHLD, default action");
    log.add(11, "cc", Kind::exit, "code 1"); // the lane's next event, not the parent's row
    log.add(10, "make", Kind::wait, "collected 11, status 0x0100, exit code 1"); // crosses the lane of 11's exit
    log.at(0.501).add(12, "cc", Kind::exit, "code 0");                           // another moment
    const Layout layout = lay_out(log.events);

    std::vector<std::size_t> rows;
    for (std::size_t event = moment; event < log.events.size(); ++event)
        rows.push_back(std::ranges::find(layout.marks, event, &Mark::event) != layout.marks.end()
                ? std::ranges::find(layout.marks, event, &Mark::event)->row
                : std::ranges::find(layout.arrows, event, &Arrow::event)->from_row);
    const std::size_t first = rows.front();
    EXPECT_EQ(
        rows, (std::vector<std::size_t>{first, first, first, first + 1, first + 1, first + 1, first + 2, first + 3}));
    EXPECT_EQ(layout.rows, first + 4);
    EXPECT_EQ(layout.firsts.size(), layout.rows);
    EXPECT_EQ(layout.firsts[first], moment);
    expect_rows_clear(layout);
}

TEST(Layout, NoRowHoldsWhatMeetsInABusyMoment)
{
    Log log;
    log.together().add(1, "sh", Kind::created, "parent 0, state S (sleeping)");
    for (pid_t child = 2; child <= 40; ++child) {
        log.fork(1, child, "sh", "sleep").add(child - 1, "sleep", Kind::signal, "SIGINT default -> ignored");
        if (child % 3 == 0)
            log.add(child - 2, "sleep", Kind::exit, "code 0").collect(1, child - 2, "sleep", 0);
    }
    const Layout layout = lay_out(log.events);
    EXPECT_LT(layout.rows, log.events.size());
    expect_rows_clear(layout);
}

// A look finds every disposition that changed since the last: one note on
// the lane, its changes told alike where they go alike, in the log's order.
// A shell resetting its handlers, one change after another, is one note,
// whatever other processes do meanwhile and however long it takes; any
// other event of its own ends the note. The note's row is its first
// change's, the later ones take none, and its tooltip tells them all.
TEST(Layout, AProcesssConsecutiveDispositionChangesAreOneNote)
{
    Log log;
    log.add(10, "sh", Kind::created, "parent 1, state R (running)")
        .add(11, "sh", Kind::seen, "parent 1, state S (sleeping)");
    log.at(1).together();
    const std::size_t first = log.events.size();
    for (const char* change : {"SIGINT caught -> default", "SIGQUIT caught -> default", "SIGTSTP ignored -> default",
             "SIGCHLD caught -> default"})
        log.add(10, "sh", Kind::signal, change);
    log.add(11, "sh", Kind::signal, "SIGINT default -> ignored"); // another process's
    log.add(10, "sh", Kind::signal, "SIGTERM default -> caught"); // one note still: only another process's came between
    log.add(10, "sh", Kind::received, "SIGTERM, caught");
    log.add(10, "sh", Kind::signal, "SIGTERM caught -> default");       // apart: an event of its own came between
    log.at(3).add(10, "sh", Kind::signal, "SIGHUP default -> ignored"); // one note with it, seconds later
    const Layout layout = lay_out(log.events);

    std::vector<std::tuple<std::string, std::size_t, std::size_t>> notes; // text, first event, how many
    for (const Mark& mark : layout.marks)
        if (mark.kind == MarkKind::disposition)
            notes.emplace_back(mark.text, mark.event, mark.told);
    EXPECT_EQ(notes,
        (std::vector<std::tuple<std::string, std::size_t, std::size_t>>{
            {"SIGINT, SIGQUIT, SIGCHLD caught \u2192 default; SIGTSTP ignored \u2192 default; SIGTERM default \u2192 "
             "caught",
                first, 5},
            {"SIGINT default \u2192 ignored", first + 4, 1},
            {"SIGTERM caught \u2192 default; SIGHUP default \u2192 ignored", first + 7, 2}}));
    EXPECT_EQ(layout.firsts, (std::vector<std::size_t>{0, 1, first, first + 6, first + 7}));
    EXPECT_EQ(layout.gaps.back(), 0) << "the later change takes no row, nor a gap";
    expect_rows_clear(layout);

    std::string tooltip = "<title>";
    for (const std::size_t told : {first, first + 1, first + 2, first + 3, first + 5}) {
        std::string line = log_line(log.events[told]);
        line.replace(line.find('>'), 1, "&gt;");
        tooltip.append(told == first ? "" : "\n").append(line);
    }
    EXPECT_NE(picture_of(log.events).find(tooltip + "</title>"), std::string::npos) << tooltip;
}

TEST(Layout, EachMarkSaysWhatItsEventTold)
{
    Log log;
    log.add(10, "sigtoggle", Kind::created, "parent 1, state R (running)");
    log.add(10, "sigtoggle", Kind::signal, "SIGINT default -> caught");
    log.add(10, "sigtoggle", Kind::received, "SIGINT, caught");
    log.add(10, "sigtoggle", Kind::state, "R (running) -> T (stopped)");
    log.add(10, "date", Kind::exec, "sigtoggle -> date");
    log.add(10, "?", Kind::exec, "date -> ? (ended before its name was read)");
    log.add(10, "?", Kind::exit, "killed by SIGINT");
    log.add(10, "?", Kind::wait, "collected 99, status 0x0009, killed by SIGKILL");
    std::vector<std::pair<MarkKind, std::string>> told;
    std::ranges::transform(lay_out(log.events).marks, std::back_inserter(told),
        [](const Mark& mark) { return std::pair(mark.kind, mark.text); });
    EXPECT_EQ(told,
        (std::vector<std::pair<MarkKind, std::string>>{{MarkKind::head, "sigtoggle"},
            {MarkKind::disposition, "SIGINT default \u2192 caught"}, {MarkKind::received, "SIGINT, caught"},
            {MarkKind::state, "stopped"}, {MarkKind::exec, "exec date"}, {MarkKind::exec, "exec (unknown program)"},
            {MarkKind::exit, "killed by SIGINT"}, {MarkKind::note, "collected 99, status 0x0009, killed by SIGKILL"}}));
}

TEST(Layout, ALongTimeBetweenTwoRowsIsAGap)
{
    Log log;
    log.at(0.002).add(10, "zombie", Kind::created, "parent 1, state R (running)");
    log.at(0.9).add(10, "zombie", Kind::received, "SIGCHLD, default action");
    log.at(3.4).add(10, "zombie", Kind::received, "SIGTERM, default action");
    log.at(3.4).add(10, "zombie", Kind::exit, "killed by SIGTERM");
    EXPECT_EQ(lay_out(log.events).gaps, (std::vector<double>{0, 0, 2.5, 0}));

    const std::pair<double, std::string> texts[] = {{1, "1.0 s later"}, {2.5, "2.5 s later"}, {9.96, "10 s later"},
        {42.4, "42 s later"}, {720, "12 min later"}, {12600, "3.5 h later"}};
    for (const auto& [seconds, text] : texts)
        EXPECT_EQ(gap_text(seconds), text) << seconds;
}

// The same run, whole and cut off while the parent runs and its child is a
// zombie: only the cut-off one has lanes that stay open.
TEST(Legend, ExplainsTheOpenEndsOfACutOffLogAndOnlyThere)
{
    Log log;
    log.add(10, "tower", Kind::created, "parent 1, state R (running)").fork(10, 11, "tower");
    log.add(11, "tower", Kind::exit, "code 0");
    const std::vector<Entry> cut_off = legend_of(lay_out(log.events));
    log.collect(10, 11, "tower", 0).add(10, "tower", Kind::exit, "code 0").add(10, "tower", Kind::gone);
    const std::vector<Entry> whole = legend_of(lay_out(log.events));
    EXPECT_EQ(cut_off,
        (std::vector<Entry>{Entry::process, Entry::fork, Entry::exit, Entry::zombie, Entry::open, Entry::open_zombie}));
    EXPECT_EQ(
        whole, (std::vector<Entry>{Entry::process, Entry::fork, Entry::exit, Entry::zombie, Entry::wait, Entry::gone}));
}

// The wait sample points the way the picture's waits mostly do.
TEST(Legend, ItsWaitPointsTheWayMostWaitsDo)
{
    Log log;
    log.add(20, "sh", Kind::seen, "parent 1, state S (sleeping)")
        .add(21, "sh", Kind::seen, "parent 1, state S (sleeping)");
    log.fork(21, 22, "sh").add(22, "sh", Kind::exit, "code 0").collect(21, 22, "sh", 0); // lane 2 to lane 1: left
    EXPECT_TRUE(waits_point_left(lay_out(log.events)));
    log.add(20, "sh", Kind::gone); // lane 0 is free, left of the parent's
    for (const pid_t child : {23, 24})
        log.fork(21, child, "sh").add(child, "sh", Kind::exit, "code 0").collect(21, child, "sh", 0);
    EXPECT_FALSE(waits_point_left(lay_out(log.events, true))) << "two of three to the right";
}

// The legend fits a slide: beside the graph, or under it in two columns or
// more, at most a fifth of the height, clear of the graph, and no wider
// than a slide where the graph is not.
TEST(Legend, ItsPlaceKeepsItWithinAFifthOfTheHeight)
{
    struct Case {
        const char* name;
        std::size_t entries;
        double width;
        double height;
    };
    const Case cases[] = {{"tower", 6, 615, 290}, {"zombie", 9, 620, 420}, {"orphan", 8, 620, 360},
        {"sigtoggle", 8, 420, 330}, {"cmdmenu's 200 passes", 9, 620, 5200}, {"make -j4", 11, 1620, 900},
        {"a wide run", 12, 3000, 400}, {"one entry", 1, 300, 120}, {"make -j4 within a slide", 14, 1398, 3800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LegendPlace place = place_legend(c.entries, c.width, c.height);
        const auto rows = static_cast<double>(legend_rows(c.entries, place.columns));
        EXPECT_LE(place.left + place.columns * legend_column, place.width);
        EXPECT_LE(place.top + rows * legend_row, place.height);
        // Not wider than a slide shows at 12 pixels a text, where the graph is not.
        if (c.width <= 1400) {
            EXPECT_LE(place.width, 1400);
        }
        if (place.beside) {
            EXPECT_GE(place.left, c.width);
        } else {
            EXPECT_GE(place.columns, std::min<int>(2, static_cast<int>(c.entries)));
            EXPECT_GE(place.top - legend_row, c.height);
            EXPECT_LE(place.height - c.height, place.height / 5);
        }
    }
}

// make -j2's story, as tall as several slides: a parent that keeps two
// children alive, each resetting its handlers and running sh; the first
// child of each pair lives on while the next pair begins.
Log two_at_a_time(int pairs)
{
    Log log;
    const auto collect = [&](pid_t child, const std::string& command) {
        log.add(child, command, Kind::exit, "code 0");
        log.add(1, "make", Kind::wait, "collected " + std::to_string(child) + ", status 0x0000, exit code 0");
        log.add(child, command, Kind::gone);
    };
    log.add(1, "make", Kind::created, "parent 0, state S (sleeping)");
    pid_t child = 2;
    for (int pair = 0; pair < pairs; ++pair, child += 2) {
        log.fork(1, child, "make").add(child, "make", Kind::signal, "SIGINT caught -> default");
        log.add(child, "sh", Kind::exec, "make -> sh");
        if (pair > 0)
            collect(child - 2, "sh");
        log.fork(1, child + 1, "make", "true");
        collect(child + 1, "true");
    }
    collect(child - 2, "sh");
    return log;
}

std::string slide_svg(
    const std::vector<Event>& events, const Layout& layout, const std::vector<Slide>& slides, std::size_t slide)
{
    std::string svg;
    SvgOut out([&](std::string_view piece) { svg.append(piece); });
    draw_slide(events, layout, slides, slide, "test", out);
    return svg;
}

// The lanes that go on across the cut before row: a life with a stretch
// before it and one at it or after.
std::set<int> lanes_across(const Layout& layout, std::size_t row)
{
    std::set<int> lanes;
    for (const Segment& segment : layout.segments)
        if (segment.from < row && (segment.to >= row || segment.open))
            lanes.insert(segment.lane);
    return lanes;
}

// Cut between rows, each slide holds its own rows, all of them once: each
// mark and arrow on one slide, each fork arrow that goes down into a head
// on the slide of its fork.
TEST(Slides, ATallPictureIsCutBetweenRowsNeverThroughAnArrow)
{
    const Log log = two_at_a_time(20);
    const Layout layout = lay_out(log.events);
    const std::vector<Slide> slides = slides_of(log.events, layout);
    ASSERT_GE(slides.size(), 3U) << layout.rows << " rows";
    std::size_t marks = 0;
    std::size_t arrows = 0;
    std::size_t from = 0;
    for (const Slide& slide : slides) {
        EXPECT_EQ(slide.from, from);
        EXPECT_GT(slide.to, slide.from);
        EXPECT_EQ(slide.layout.rows, slide.to - slide.from);
        for (const Arrow& arrow : slide.layout.arrows)
            EXPECT_LT(arrow.to_row, slide.layout.rows) << "an arrow from row " << arrow.from_row + slide.from;
        marks += slide.layout.marks.size();
        arrows += slide.layout.arrows.size();
        from = slide.to;
    }
    EXPECT_EQ(from, layout.rows);
    EXPECT_EQ(marks, layout.marks.size());
    EXPECT_EQ(arrows, layout.arrows.size());
    // The slides hold about as many rows each: none a row or two at the end.
    EXPECT_GE(slides.back().layout.rows * 2, slides.front().layout.rows);

    for (const Arrow& fork : layout.arrows)
        if (fork.kind == ArrowKind::fork && fork.to_row > fork.from_row) {
            EXPECT_FALSE(may_cut(layout, fork.to_row)) << "row " << fork.to_row;
        }
}

// A lane that goes on across a cut is headed again on the next slide, with
// its PID and the command it runs then, and no other lane is.
TEST(Slides, ALaneAcrossACutHasItsHeadRepeated)
{
    const Log log = two_at_a_time(20);
    const Layout layout = lay_out(log.events);
    const std::vector<Slide> slides = slides_of(log.events, layout);
    ASSERT_GE(slides.size(), 3U);
    EXPECT_TRUE(slides.front().carried.empty());
    bool a_child_across = false;
    for (std::size_t i = 1; i < slides.size(); ++i) {
        const Slide& slide = slides[i];
        SCOPED_TRACE("slide " + std::to_string(i + 1));
        std::set<int> carried;
        for (const Mark& head : slide.carried) {
            carried.insert(head.lane);
            const pid_t pid = log.events[head.event].pid;
            // What its last event before the cut says it runs: make before an exec, then sh or true.
            std::string command;
            for (std::size_t event = 0; event < layout.firsts[slide.from]; ++event)
                if (log.events[event].pid == pid)
                    command = log.events[event].command;
            EXPECT_EQ(head.text, command) << pid;
            a_child_across = a_child_across || pid != 1;
        }
        EXPECT_EQ(carried, lanes_across(layout, slide.from));
        EXPECT_TRUE(carried.contains(0)) << "the parent's lane";
        const std::string svg = slide_svg(log.events, layout, slides, i);
        EXPECT_NE(svg.find("<tspan font-weight=\"bold\">1</tspan> make</text>"), std::string::npos);
    }
    EXPECT_TRUE(a_child_across) << "no cut fell while a child lived: the test shows nothing";
}

// Each slide shown 1,400 pixels wide is at most 16:9, its text at least 12
// pixels, none of it over another, and says which slide of how many it is.
TEST(Slides, EachGoesOnASlideAsItIs)
{
    Log zombie; // a zombie of 42 s, which goes on across cuts
    zombie.add(10, "zombie", Kind::created, "parent 1, state R (running)").fork(10, 11, "zombie");
    zombie.add(11, "zombie", Kind::exit, "code 0");
    for (int look = 0; look < 60; ++look)
        zombie.add(10, "zombie", Kind::received, "SIGCHLD, default action");
    zombie.at(42.5).collect(10, 11, "zombie", 0);
    const std::pair<const char*, std::vector<Event>> runs[] = {
        {"make -j2", two_at_a_time(20).events}, {"a long zombie", zombie.events}};
    for (const auto& [name, events] : runs) {
        SCOPED_TRACE(name);
        const Layout layout = lay_out(events);
        const std::vector<Slide> slides = slides_of(events, layout);
        ASSERT_GE(slides.size(), 2U);
        std::size_t zombie_notes = 0;
        for (std::size_t i = 0; i < slides.size(); ++i) {
            SCOPED_TRACE("slide " + std::to_string(i + 1));
            const std::string svg = slide_svg(events, layout, slides, i);
            const double width = text_boxes::width_of(svg);
            const double height = text_boxes::height_of(svg);
            EXPECT_LE(width, 1400);
            EXPECT_LE(height, width * 9 / 16) << width << " x " << height;
            EXPECT_GE(text_boxes::smallest_text(svg, 1400), 12);
            for (const auto& [one, other] : text_boxes::overlaps(text_boxes::boxes_of(svg)))
                ADD_FAILURE() << "\"" << one << "\" and \"" << other << "\"";
            const std::string page = std::to_string(i + 1) + "/" + std::to_string(slides.size());
            EXPECT_NE(svg.find("<title>test, slide " + page + "</title>"), std::string::npos);
            EXPECT_NE(svg.find(">slide " + page + "</text>"), std::string::npos);
            zombie_notes += occurrences(svg, "#c62828\">zombie 42 s</text>");
        }
        if (std::string_view(name) == "a long zombie") {
            EXPECT_EQ(zombie_notes, 1U) << "the whole period's length, once";
        }
    }
}

// A run that fits a slide is one, the picture as a slide without a number.
TEST(Slides, ARunThatFitsOneSlideIsOne)
{
    const Log log = passes(200, [](int) { return 0; });
    const Layout layout = lay_out(log.events);
    const std::vector<Slide> slides = slides_of(log.events, layout);
    ASSERT_EQ(slides.size(), 1U);
    EXPECT_EQ(slides[0].layout.repeats.size(), 1U);
    const std::string svg = slide_svg(log.events, layout, slides, 0);
    EXPECT_NE(svg.find("<title>test</title>"), std::string::npos);
    EXPECT_EQ(svg.find("slide 1/1"), std::string::npos);
    EXPECT_LE(text_boxes::height_of(svg), text_boxes::width_of(svg) * 9 / 16);
    EXPECT_TRUE(slides_of({}, lay_out({})).empty());
}

TEST(XmlText, MarkupIsEscapedAndWhatXmlCannotHoldIsReplaced)
{
    const std::pair<std::string, std::string> cases[] = {
        {"tower", "tower"}, {"a <b> & \"c\" 'd'", "a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;"},
        {"Web Content\t", "Web Content\t"},
        {"\xc3\xa4 \xe2\x86\x92 \xf0\x9f\x98\x80", "\xc3\xa4 \xe2\x86\x92 \xf0\x9f\x98\x80"}, // ä → 😀
        {"a\nb\x01"
         "c\x1b",
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd"},
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"}, {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}, // "/" in too long a form
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                           // a surrogate
        {"\xef\xbf\xbe", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                           // U+FFFE
        {"x\xe2\x86", "x\xef\xbf\xbd\xef\xbf\xbd"},                                         // cut off
    };
    for (const auto& [text, xml] : cases)
        EXPECT_EQ(xml_text(text), xml) << testing::PrintToString(text);
}

} // namespace
