// SPDX-License-Identifier: MIT
// procwatch --draw as a teacher meets it: a demonstration run under
// procwatch --run -o, its log drawn, and the picture checked by an XML
// checker and a real SVG renderer; then logs that are no logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "big_log.h"
#include "session.h"
#include "text_boxes.h"

using namespace session;

namespace {

// LeakSanitizer cannot look at a process that is traced.
const std::vector<std::string> traced_as_shipped = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"};

std::string contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Text as it stands in XML.
std::string in_xml(const std::string& text)
{
    std::string xml;
    for (const char c : text) {
        switch (c) {
        case '<':
            xml += "&lt;";
            break;
        case '>':
            xml += "&gt;";
            break;
        case '&':
            xml += "&amp;";
            break;
        case '"':
            xml += "&quot;";
            break;
        case '\'':
            xml += "&apos;";
            break;
        default:
            xml += c;
        }
    }
    return xml;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A demonstration under procwatch --run, its log in a file.
class TracedRun {
public:
    explicit TracedRun(const std::string& program, const Setup& setup = {}, const std::vector<std::string>& args = {})
        : log_(dir_.path() + "/run.log")
    {
        Setup traced = setup;
        traced.args = {"--run", "-o", log_, program};
        traced.args.insert(traced.args.end(), args.begin(), args.end());
        traced.env.insert(traced.env.end(), traced_as_shipped.begin(), traced_as_shipped.end());
        procwatch_.emplace(PROCWATCH, traced);
    }
    Program& procwatch() { return *procwatch_; }
    const std::string& log() const { return log_; }
    const std::string& dir() const { return dir_.path(); }
    // Waits until the log holds text.
    bool logged(const std::string& text)
    {
        return procwatch_->read_until([&] { return contents(log_).find(text) != std::string::npos; }, 5s);
    }
    // The PID of the first line whose event and details start with words.
    pid_t pid_of(const std::string& words) const
    {
        std::istringstream lines(contents(log_));
        std::string time;
        std::string command;
        std::string rest;
        pid_t pid = 0;
        while (lines >> time >> pid >> command && std::getline(lines, rest))
            if (rest.starts_with(" " + words))
                return pid;
        return 0;
    }

private:
    TempDir dir_;
    std::string log_;
    std::optional<Program> procwatch_;
};

// A tooltip tells the log lines of what it marks, each a line of its own.
bool in_a_tooltip(const std::string& svg, const std::string& line)
{
    for (auto at = svg.find(line); at != std::string::npos; at = svg.find(line, at + 1)) {
        const std::string_view before = std::string_view(svg).substr(0, at);
        const std::string_view after = std::string_view(svg).substr(at + line.size());
        if ((before.ends_with("<title>") || before.ends_with("\n")) &&
            (after.starts_with("</title>") || after.starts_with("\n")))
            return true;
    }
    return false;
}

// What a picture must show of its log: a head with the PID and command of
// each process, the new command at each exec, each wait's status word on
// its arrow, one fork arrow for each fork, and each event's line as a
// tooltip; and an XML checker and a renderer take it without a word.
void expect_the_picture_of(const std::string& log, const std::string& svg, const std::string& dir)
{
    const std::string file = dir + "/picture.svg";
    write_file(file, svg);
    // A tall picture takes the renderer seconds on a busy machine.
    const Result checked = run(TOOL_XMLLINT, "", {.args = {"--noout", file}}, 20s);
    EXPECT_EQ(checked.ending, exited(0));
    EXPECT_EQ(checked.errors, "");
    const Result rendered = run(TOOL_RSVG_CONVERT, "", {.args = {"-o", dir + "/picture.png", file}}, 20s);
    EXPECT_EQ(rendered.ending, exited(0));
    EXPECT_EQ(rendered.errors, "");
    EXPECT_GT(std::filesystem::file_size(dir + "/picture.png"), 1000U);

    std::istringstream lines(log);
    std::string line;
    std::map<pid_t, bool> headed;
    std::size_t forks = 0;
    std::size_t waits = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string time;
        std::string command;
        std::string event;
        std::string details;
        pid_t pid = 0;
        fields >> time >> pid >> command >> event;
        std::getline(fields, details);
        if (!details.empty())
            details.erase(0, 1);
        SCOPED_TRACE(line);
        EXPECT_TRUE(in_a_tooltip(svg, in_xml(line)));
        if (!headed[pid] && event != "gone" && event != "wait") {
            EXPECT_NE(svg.find("<tspan font-weight=\"bold\">" + std::to_string(pid) + "</tspan> " + in_xml(command) +
                          "</text>"),
                std::string::npos);
        }
        headed[pid] = true;
        if (event == "exec") {
            EXPECT_NE(svg.find("exec <tspan font-weight=\"bold\">" + in_xml(command) + "</tspan>"), std::string::npos);
        }
        if (event == "fork")
            ++forks;
        if (event == "wait") {
            ++waits;
            // "collected 4712, status 0x0200, exit code 2" is labelled "collected 4712: exit code 2".
            // A label wider than its narrowed lane ends in an ellipsis, but
            // still names the child.
            const auto status = details.find(", status ");
            const std::string label =
                details.substr(0, status) + ": " + details.substr(details.find(", ", status + 2) + 2);
            bool labelled = svg.find(">" + label + "</text>") != std::string::npos;
            for (std::size_t cut = status + 1; cut < label.size() && !labelled; ++cut) {
                std::string shortened = ">";
                shortened.append(label, 0, cut).append("\u2026</text>");
                labelled = svg.find(shortened) != std::string::npos;
            }
            EXPECT_TRUE(labelled) << label;
        }
    }
    EXPECT_EQ(occurrences(svg, "<g class=\"fork\">"), forks);
    EXPECT_EQ(occurrences(svg, "<g class=\"wait\">"), waits);
}

Result draw(const std::string& log)
{
    return run(PROCWATCH, "", {.args = {"--draw", log}});
}

TEST(ProcwatchDraw, TowersRun)
{
    TracedRun tower(TOWER);
    answer(tower.procwatch(), "", 5s);
    EXPECT_EQ(tower.procwatch().wait_exit(0ms), exited(0));
    const Result picture = draw(tower.log());
    EXPECT_EQ(picture.ending, exited(0));
    EXPECT_EQ(picture.errors, "");
    expect_the_picture_of(contents(tower.log()), picture.output, tower.dir());
    // The child ends first, and its parent's wait names it.
    const std::string child = std::to_string(tower.pid_of("exit code 0"));
    EXPECT_NE(picture.output.find(">collected " + child + ": exit code 0</text>"), std::string::npos);
}

TEST(ProcwatchDraw, CmdmenusPassThatEndsWithTwo)
{
    FakeUtilities utilities;
    utilities.add("ls", "exit 2");
    TracedRun menu(CMDMENU, {.path = utilities.path() + ":/usr/bin:/bin"});
    answer(menu.procwatch(), "1 4\n", 5s);
    EXPECT_EQ(menu.procwatch().wait_exit(0ms), exited(0));
    const Result picture = draw(menu.log());
    EXPECT_EQ(picture.ending, exited(0));
    expect_the_picture_of(contents(menu.log()), picture.output, menu.dir());
    const std::string child = std::to_string(menu.pid_of("exit code 2"));
    EXPECT_NE(picture.output.find(">collected " + child + ": exit code 2</text>"), std::string::npos);
}

// The zombie's lane goes on dashed in red, labelled, and stays open: the
// log ends while it is still a zombie, adopted by a process out of the
// picture. That is this test, which collects it only at the end: an init
// that collects at once may do so before procwatch reads who adopted it.
TEST(ProcwatchDraw, TheZombieUntilItsParentIsInterrupted)
{
    become_subreaper();
    TracedRun zombie(ZOMBIE);
    ASSERT_TRUE(zombie.logged("received SIGCHLD")) << contents(zombie.log());
    kill(zombie.pid_of("new parent " + std::to_string(zombie.procwatch().pid())), SIGINT);
    ASSERT_TRUE(zombie.procwatch().read_to_end(10s));
    EXPECT_EQ(zombie.procwatch().wait_exit(10s), exited(130));
    EXPECT_EQ(collect_adopted(zombie.procwatch().pid(), 10s), 1);
    const Result picture = draw(zombie.log());
    EXPECT_EQ(picture.ending, exited(0));
    expect_the_picture_of(contents(zombie.log()), picture.output, zombie.dir());
    const std::string& svg = picture.output;
    EXPECT_NE(svg.find("stroke=\"#c62828\" stroke-width=\"2.5\" stroke-dasharray=\"5 4\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#c62828\">zombie"), std::string::npos);
    // Its parent ended before it was collected: its adopter is no process of the picture.
    EXPECT_NE(svg.find("<title>collected outside the trace</title>"), std::string::npos);
    EXPECT_NE(svg.find(">collected outside the trace</text>"), std::string::npos);
    EXPECT_NE(svg.find(">still a zombie when the log ends</text>"), std::string::npos); // in the legend
    EXPECT_NE(svg.find(">killed by SIGINT</text>"), std::string::npos);
    EXPECT_NE(svg.find(">adopted by " + std::to_string(getpid()) + "</text>"), std::string::npos);
}

// A signal to procwatch ends the story there: the parent's lane stays open
// with a note that says why, the zombie's as a zombie; the program runs on
// traced to its end, and procwatch ends with its status.
TEST(ProcwatchDraw, TheZombieAfterASignalToProcwatch)
{
    TracedRun zombie(ZOMBIE);
    ASSERT_TRUE(zombie.logged("received SIGCHLD")) << contents(zombie.log());
    const pid_t parent = zombie.pid_of("new parent " + std::to_string(zombie.procwatch().pid()));
    zombie.procwatch().send(SIGTERM);
    ASSERT_TRUE(zombie.logged(std::to_string(parent) + " zombie unwatched after SIGTERM to procwatch\n"))
        << contents(zombie.log());
    const std::string story = contents(zombie.log());
    const Result picture = draw(zombie.log());
    EXPECT_EQ(picture.ending, exited(0));
    EXPECT_EQ(picture.errors, "");
    expect_the_picture_of(story, picture.output, zombie.dir());
    const std::string& svg = picture.output;
    EXPECT_NE(svg.find(">unwatched after SIGTERM to procwatch</text>"), std::string::npos);
    EXPECT_NE(svg.find("<title>still there when the log ends</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>still a zombie when the log ends</title>"), std::string::npos);

    kill(parent, SIGINT);
    ASSERT_TRUE(zombie.procwatch().read_to_end(5s));
    EXPECT_EQ(zombie.procwatch().wait_exit(1s), exited(130));
    EXPECT_EQ(contents(zombie.log()), story);
}

TEST(ProcwatchDraw, SigtogglesSignalsAndDispositions)
{
    TracedRun toggle(SIGTOGGLE);
    ASSERT_TRUE(toggle.logged("signal SIGINT default -> caught"));
    const pid_t pid = toggle.pid_of("new ");
    kill(pid, SIGINT);
    ASSERT_TRUE(toggle.logged("signal SIGINT caught -> ignored"));
    kill(pid, SIGQUIT);
    ASSERT_TRUE(toggle.logged("signal SIGINT ignored -> default"));
    kill(pid, SIGINT);
    ASSERT_TRUE(toggle.procwatch().read_to_end(5s));
    EXPECT_EQ(toggle.procwatch().wait_exit(1s), exited(130));
    const Result picture = draw(toggle.log());
    EXPECT_EQ(picture.ending, exited(0));
    expect_the_picture_of(contents(toggle.log()), picture.output, toggle.dir());
    for (const char* text :
        {">SIGINT, caught</text>", ">SIGQUIT, caught</text>", ">SIGINT caught \u2192 ignored</text>",
            ">SIGINT ignored \u2192 default</text>", ">killed by SIGINT</text>"})
        EXPECT_NE(picture.output.find(text), std::string::npos) << text;
}

TEST(ProcwatchDraw, TheOrphanOutlivesItsParent)
{
    TracedRun orphan(ORPHAN);
    ASSERT_TRUE(orphan.logged("(adopted)"));
    kill(orphan.pid_of("parent "), SIGTERM);
    ASSERT_TRUE(orphan.procwatch().read_to_end(5s));
    EXPECT_TRUE(orphan.procwatch().wait_exit(1s).has_value());
    const Result picture = draw(orphan.log());
    EXPECT_EQ(picture.ending, exited(0));
    expect_the_picture_of(contents(orphan.log()), picture.output, orphan.dir());
    EXPECT_NE(picture.output.find(">adopted by "), std::string::npos);
    EXPECT_NE(picture.output.find(">killed by SIGTERM</text>"), std::string::npos);
}

// The second terminal's log of zombie, interrupted, drawn: the zombie is
// handed to this test, an adopter out of the picture, which collects it.
TEST(ProcwatchDraw, TheFollowModesLogOfZombie)
{
    become_subreaper();
    Program zombie(ZOMBIE, {.env = {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0"}});
    ASSERT_TRUE(zombie.wait_for("Ich bin das Kind", 3s)) << zombie.output();
    Program procwatch(PROCWATCH, {.args = {"--log", "--interval=20", std::to_string(zombie.pid())}});
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.output().find("Z (zombie)") != std::string::npos; }, 5s))
        << procwatch.output();
    zombie.send(SIGINT);
    ASSERT_TRUE(zombie.wait_exit(3s));
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.output().find("(adopted)") != std::string::npos; }, 5s))
        << procwatch.output();
    EXPECT_EQ(collect_adopted(zombie.pid(), 3s), 1);
    ASSERT_EQ(procwatch.wait_exit(5s), exited(0)) << procwatch.output();

    const std::string& log = procwatch.output();
    const Result picture = run(PROCWATCH, log, {.args = {"--draw"}});
    EXPECT_EQ(picture.ending, exited(0));
    EXPECT_EQ(picture.errors, "");
    TempDir dir;
    expect_the_picture_of(log, picture.output, dir.path());
    EXPECT_NE(
        picture.output.find("stroke=\"#c62828\" stroke-width=\"2.5\" stroke-dasharray=\"5 4\""), std::string::npos);
    EXPECT_NE(picture.output.find(">adopted by " + std::to_string(getpid()) + "</text>"), std::string::npos);
    EXPECT_EQ(occurrences(picture.output, "<g class=\"gone\">"), 2U);
}

// The follow mode's log on standard input, as `procwatch --log zombie | procwatch --draw`.
TEST(ProcwatchDraw, AFollowLogOnStandardInput)
{
    const std::string log = "0.000 4711 zombie seen parent 4700, state S (sleeping)\n"
                            "0.000 4712 zombie seen parent 4711, state Z (zombie)\n"
                            "12.300 4711 zombie gone\n"
                            "12.300 4712 zombie parent 4711 -> 1 (adopted)\n"
                            "12.400 4712 zombie gone\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--draw"}, {"-d", "-"}}) {
        const Result picture = run(PROCWATCH, log, {.args = args});
        EXPECT_EQ(picture.ending, exited(0));
        EXPECT_EQ(picture.errors, "");
        TempDir dir;
        expect_the_picture_of(log, picture.output, dir.path());
        EXPECT_NE(picture.output.find(">12 s later</text>"), std::string::npos);
        EXPECT_NE(picture.output.find(">adopted by 1</text>"), std::string::npos);
    }
}

// Any bytes may name a process, markup too: its commands stand in the
// picture as text, in the heads, at the exec and in the tooltips.
TEST(ProcwatchDraw, CommandsThatLookLikeMarkupAreText)
{
    const std::string log = "0.002 4711 a<b&\"c new parent 4700, state R (running)\n"
                            "0.003 4711 a<b&\"c fork child 4712\n"
                            "0.003 4712 a<b&\"c new parent 4711, state R (running)\n"
                            "0.004 4712 'x'>&y exec a<b&\"c -> 'x'>&y\n"
                            "0.005 4712 'x'>&y exit code 0\n"
                            "0.006 4711 a<b&\"c wait collected 4712, status 0x0000, exit code 0\n"
                            "0.006 4712 'x'>&y gone\n"
                            "0.007 4711 a<b&\"c exit code 0\n"
                            "0.007 4711 a<b&\"c gone\n";
    const Result picture = run(PROCWATCH, log, {.args = {"--draw"}});
    EXPECT_EQ(picture.ending, exited(0));
    EXPECT_EQ(picture.errors, "");
    TempDir dir;
    expect_the_picture_of(log, picture.output, dir.path());
}

TEST(ProcwatchDraw, WhatIsNoLogIsAnErrorNamingItsLine)
{
    struct Case {
        const char* name;
        std::string log;
        std::string error;
    };
    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 7919) % 256);
    const Case cases[] = {
        {"a_line_of_prose", "0.002 4711 tower new parent 1, state R (running)\n\nhello\n", ":3: not a log line\n"},
        {"binary_garbage", garbage, ":1: not a log line\n"},
        {"a_line_without_end", std::string(1 << 20, 'x'), ":1: not a log line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.path() + "/log";
        write_file(file, c.log);
        const Result result = draw(file);
        EXPECT_EQ(result.ending, exited(1));
        EXPECT_EQ(result.errors, "procwatch: " + file + c.error);
        EXPECT_EQ(result.output, "");
    }
    const Result missing = draw("/nonexistent/run.log");
    EXPECT_EQ(missing.ending, exited(1));
    EXPECT_EQ(missing.errors, "procwatch: /nonexistent/run.log: No such file or directory\n");
}

TEST(ProcwatchDraw, APictureThatCannotBeWrittenIsAnError)
{
    TempDir dir;
    const std::string log = dir.path() + "/run.log";
    write_file(log, "0.002 4711 tower new parent 1, state R (running)\n0.004 4711 tower gone\n");
    struct Case {
        const char* name;
        Screen screen;
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"standard_output_closed", Screen::closed, "", "procwatch: standard output is closed\n"},
        {"a_full_disk", Screen::file, "/dev/full", "procwatch: write error: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program procwatch(PROCWATCH, {.screen = c.screen, .file = c.file, .args = {"--draw", log}});
        EXPECT_EQ(procwatch.wait_exit(3s), exited(1));
        procwatch.read_to_end(1s);
        EXPECT_EQ(procwatch.errors(), c.error);
    }
}

// A menu's three runs of ls, the same but for the child's PID and the times.
TEST(ProcwatchDraw, IdenticalPassesAreDrawnOnceUnlessEveryEventIsAsked)
{
    std::string log = "0.001 100 cmdmenu new parent 99, state S (sleeping)\n";
    for (int child = 101; child <= 103; ++child) {
        const std::string pid = std::to_string(child);
        const std::string time = "1." + std::to_string(child) + " ";
        for (const std::string& line :
            {"100 cmdmenu fork child " + pid, pid + " cmdmenu new parent 100, state R (running)",
                pid + " ls exec cmdmenu -> ls", pid + " ls exit code 0",
                "100 cmdmenu wait collected " + pid + ", status 0x0000, exit code 0", pid + " ls gone"})
            log.append(time).append(line).append("\n");
    }
    TempDir dir;
    const Result once = run(PROCWATCH, log, {.args = {"--draw"}});
    EXPECT_EQ(once.ending, exited(0));
    EXPECT_EQ(occurrences(once.output, "<g class=\"fork\">"), 1U);
    EXPECT_NE(once.output.find(">\u00d7 3</text>"), std::string::npos);
    EXPECT_NE(once.output.find(">from 1.101 to 1.103</text>"), std::string::npos);
    const Result every = run(PROCWATCH, log, {.args = {"--draw", "--every-event"}});
    EXPECT_EQ(every.ending, exited(0));
    EXPECT_EQ(every.output.find("\u00d7 3"), std::string::npos);
    expect_the_picture_of(log, every.output, dir.path());
}

TEST(ProcwatchDraw, AnEmptyLogIsAnEmptyPictureWithANote)
{
    TempDir dir;
    for (const std::string& log : {std::string(), std::string("\n  \n\n")}) {
        const Result picture = run(PROCWATCH, log, {.args = {"--draw"}});
        EXPECT_EQ(picture.ending, exited(0));
        EXPECT_EQ(picture.errors, "");
        EXPECT_NE(picture.output.find(">The log holds no events.</text>"), std::string::npos);
        expect_the_picture_of("", picture.output, dir.path());
    }
}

// 100,000 lines of 1,000 processes, at most 20 alive at once.
TEST(ProcwatchDraw, ALongLog)
{
    TempDir dir;
    const std::string file = dir.path() + "/long.log";
    write_file(file, big_log(100000, 1000, 20));
    Program procwatch(PROCWATCH, {.args = {"--draw", file}});
    ASSERT_TRUE(procwatch.read_to_end(20s));
    EXPECT_EQ(procwatch.wait_exit(1s), exited(0));
    const std::string& svg = procwatch.output();
    // As much as one picture holds, and a note on the rest.
    EXPECT_GT(occurrences(svg, "<g class=\"head\">"), 10U);
    EXPECT_EQ(occurrences(svg, "<g class=\"fork\">"), occurrences(svg, "<g class=\"head\">") - 1);
    EXPECT_NE(svg.find(" more events, from "), std::string::npos);
    EXPECT_NE(svg.find(" on, not drawn: draw a part of the log, as sed -n "), std::string::npos);
    write_file(dir.path() + "/long.svg", svg);
    // Bounds for a busy machine: each takes a second or two on a quiet one.
    const Result checked = run(TOOL_XMLLINT, "", {.args = {"--noout", "--huge", dir.path() + "/long.svg"}}, 60s);
    EXPECT_EQ(checked.ending, exited(0));
    EXPECT_EQ(checked.errors, "");
    // A renderer takes it, which it refuses above 32767 pixels a side.
    const Result rendered = run(
        TOOL_RSVG_CONVERT, "", {.args = {"-w", "1400", "-o", dir.path() + "/long.png", dir.path() + "/long.svg"}}, 60s);
    EXPECT_EQ(rendered.ending, exited(0));
    EXPECT_EQ(rendered.errors, "");
}

// A real run's log, and what its picture must show beyond every run's
// marks: patterns that each match a text of it.
struct Drawn {
    std::string log;
    std::vector<std::string> marks;
};

struct RunCase {
    const char* name;
    std::function<Drawn()> run;
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.name;
}

// The log of a run that ended as it should, or why not.
std::string ended(TracedRun& traced, const Ending& ending, milliseconds limit = 10s)
{
    EXPECT_TRUE(traced.procwatch().read_to_end(limit));
    EXPECT_EQ(traced.procwatch().wait_exit(1s), ending);
    return contents(traced.log());
}

Drawn tower_run()
{
    TracedRun tower(TOWER);
    answer(tower.procwatch(), "", 5s);
    const std::string log = ended(tower, exited(0));
    return {log, {">collected " + std::to_string(tower.pid_of("exit code 0")) + ": exit code 0</text>"}};
}

// Its parent interrupted after the child was a zombie for 1.5 s, and the
// zombie handed to this test, out of the picture.
Drawn zombie_run()
{
    become_subreaper();
    TracedRun zombie(ZOMBIE);
    EXPECT_TRUE(zombie.logged("received SIGCHLD")) << contents(zombie.log());
    std::this_thread::sleep_for(1500ms);
    kill(zombie.pid_of("new parent " + std::to_string(zombie.procwatch().pid())), SIGINT);
    const std::string log = ended(zombie, exited(130));
    EXPECT_EQ(collect_adopted(zombie.procwatch().pid(), 10s), 1);
    return {log,
        {">zombie ([2-9]|1\\.[5-9])\\.?[0-9]* s</text>", ">collected outside the trace</text>",
            ">killed by SIGINT</text>"}};
}

Drawn orphan_run()
{
    TracedRun orphan(ORPHAN);
    EXPECT_TRUE(orphan.logged("(adopted)")) << contents(orphan.log());
    kill(orphan.pid_of("parent "), SIGTERM);
    EXPECT_TRUE(orphan.procwatch().read_to_end(5s));
    EXPECT_TRUE(orphan.procwatch().wait_exit(1s).has_value());
    return {contents(orphan.log()), {">adopted by [0-9]+</text>", ">killed by SIGTERM</text>"}};
}

// Typed at its terminal as the program asks: Ctrl-C, Ctrl-C (ignored),
// Ctrl-\, Ctrl-C (the end).
Drawn sigtoggle_run()
{
    TracedRun toggle(SIGTOGGLE, {.screen = Screen::terminal});
    EXPECT_TRUE(toggle.logged("signal SIGINT default -> caught")) << contents(toggle.log());
    toggle.procwatch().type("\x03");
    EXPECT_TRUE(toggle.logged("signal SIGINT caught -> ignored")) << contents(toggle.log());
    toggle.procwatch().type("\x03\x1c");
    EXPECT_TRUE(toggle.logged("signal SIGINT ignored -> default")) << contents(toggle.log());
    toggle.procwatch().type("\x03");
    return {ended(toggle, exited(130)),
        {">SIGINT, caught</text>", ">SIGQUIT, caught</text>", ">SIGINT caught \u2192 ignored</text>",
            ">SIGINT ignored \u2192 default</text>", ">killed by SIGINT</text>"}};
}

Drawn cmdmenu_run()
{
    TracedRun menu(CMDMENU);
    answer(menu.procwatch(), "0\n1\n2\n4\n", 10s);
    const std::string log = ended(menu, exited(0));
    return {log, {">who</tspan>", ">ls</tspan>", ">date</tspan>"}};
}

Drawn pipeline_run()
{
    TracedRun shell("/bin/sh", {}, {"-c", "sleep 0.2 & ls / | wc -l > /dev/null; wait"});
    const std::string log = ended(shell, exited(0));
    const std::string sleeper = std::to_string(shell.pid_of("exec sh -> sleep"));
    return {log, {">collected " + sleeper + ": exit code 0</text>", ">ls</tspan>", ">wc</tspan>"}};
}

// Twelve targets, a third of them failing or sleeping, four at a time.
Drawn make_run()
{
    TempDir dir;
    std::string rules = "all:";
    const char* recipes[] = {"@true", "-@false", "@sleep 0.01 && exit 0", "@echo $@ > /dev/null"};
    std::string recipes_of;
    for (int n = 0; n < 12; ++n) {
        const std::string target = std::to_string(n);
        rules.append(" t").append(target);
        recipes_of.append("t").append(target).append(":\n\t").append(recipes[n % 4]).append("\n");
    }
    rules.append("\n").append(recipes_of);
    write_file(dir.path() + "/Makefile", rules + ".PHONY: all\n");
    TracedRun make(TOOL_MAKE, {}, {"-s", "-j4", "-C", dir.path()});
    const std::string log = ended(make, exited(0), 20s);
    // A new child's handlers reset, folded into notes. With six lanes alive
    // at once, as when two sleeping recipes overlap, the lanes narrow: a
    // wait's label ends in an ellipsis, still naming the child, and a note
    // counts its signals.
    return {log,
        {">collected [0-9]+: (exit code 1|[^<]*\u2026)</text>",
            ">((SIG[A-Z0-9]+, )+SIG[A-Z0-9]+|[0-9]+ signals) caught \u2192 default"}};
}

Drawn two_hundred_passes_run()
{
    TracedRun menu(CMDMENU);
    std::string answers;
    for (int pass = 0; pass < 200; ++pass)
        answers += "1\n";
    answer(menu.procwatch(), answers + "4\n", 30s);
    // Passes fold where those in a row have one shape. A busy machine may
    // deliver a pass's SIGCHLD before its wait returns or after, two
    // shapes, so there may be several folds, each of its own count.
    return {ended(menu, exited(0)), {">\u00d7 [0-9]+</text>"}};
}

// The width and height of a PNG file, as its header gives them.
std::pair<unsigned, unsigned> png_size(const std::string& path)
{
    const std::string png = contents(path);
    if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    const auto at = [&](std::size_t offset) {
        unsigned value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8U | static_cast<unsigned char>(png[offset + i]);
        return value;
    };
    return {at(16), at(20)};
}

// make -j4's picture, too tall for one slide, as slides a renderer takes:
// each 16:9 or flatter and its text at least 12 pixels at 1,400 pixels
// wide, none covering another, numbered; make's lane goes on across every
// cut, headed again; together they hold each fork and wait once.
TEST(ProcwatchDraw, MakesRunAsSlides)
{
    const Drawn drawn = make_run();
    ASSERT_FALSE(HasFailure()) << drawn.log;
    TempDir dir;
    write_file(dir.path() + "/run.log", drawn.log);
    const Result drawing =
        run(PROCWATCH, "", {.args = {"--draw", "--slides=" + dir.path() + "/talk", dir.path() + "/run.log"}});
    ASSERT_EQ(drawing.ending, exited(0));
    EXPECT_EQ(drawing.errors, "");
    EXPECT_EQ(drawing.output, "");
    std::size_t count = 0;
    while (std::filesystem::exists(dir.path() + "/talk-" + std::to_string(count + 1) + ".svg"))
        ++count;
    ASSERT_GE(count, 2U) << "the whole picture is taller than a slide";
    const std::string make_pid = drawn.log.substr(
        drawn.log.find(' ') + 1, drawn.log.find(' ', drawn.log.find(' ') + 1) - drawn.log.find(' ') - 1);
    std::size_t forks = 0;
    std::size_t waits = 0;
    for (std::size_t slide = 1; slide <= count; ++slide) {
        SCOPED_TRACE("slide " + std::to_string(slide));
        const std::string file = dir.path() + "/talk-" + std::to_string(slide) + ".svg";
        const std::string svg = contents(file);
        const Result rendered =
            run(TOOL_RSVG_CONVERT, "", {.args = {"-w", "1400", "-o", dir.path() + "/slide.png", file}}, 20s);
        EXPECT_EQ(rendered.ending, exited(0));
        EXPECT_EQ(rendered.errors, "");
        const auto [width, height] = png_size(dir.path() + "/slide.png");
        EXPECT_EQ(width, 1400U);
        EXPECT_GT(height, 0U);
        EXPECT_LE(height * 16, width * 9 + 16) << width << " x " << height;
        EXPECT_GE(text_boxes::smallest_text(svg, 1400), 12);
        for (const auto& [one, other] : text_boxes::overlaps(text_boxes::boxes_of(svg)))
            ADD_FAILURE() << "\"" << one << "\" covers \"" << other << "\"";
        const std::string page = std::to_string(slide) + "/" + std::to_string(count);
        EXPECT_NE(svg.find("<title>Process graph: " + dir.path() + "/run.log, slide " + page + "</title>"),
            std::string::npos);
        EXPECT_NE(svg.find(">slide " + page + "</text>"), std::string::npos);
        EXPECT_NE(svg.find("<tspan font-weight=\"bold\">" + make_pid + "</tspan> make</text>"), std::string::npos);
        forks += occurrences(svg, "<g class=\"fork\">");
        waits += occurrences(svg, "<g class=\"wait\">");
        std::cout << "slide " << page << ": " << text_boxes::width_of(svg) << " x " << text_boxes::height_of(svg)
                  << ", at 1,400 px " << width << " x " << height << "\n";
    }
    EXPECT_EQ(forks, occurrences(drawn.log, " fork child "));
    EXPECT_EQ(waits, occurrences(drawn.log, " wait collected "));
}

// A run that fits one slide is one file, the log on standard input too; a
// slide that cannot be written is an error naming its file.
TEST(ProcwatchDraw, ARunThatFitsASlideIsOneFile)
{
    const std::string log = "0.002 4711 tower new parent 4700, state R (running)\n"
                            "0.003 4711 tower fork child 4712\n"
                            "0.003 4712 tower new parent 4711, state R (running)\n"
                            "0.005 4712 tower exit code 0\n"
                            "0.006 4711 tower wait collected 4712, status 0x0000, exit code 0\n"
                            "0.006 4712 tower gone\n";
    TempDir dir;
    const Result drawing = run(PROCWATCH, log, {.args = {"-d", "-s", dir.path() + "/tower"}});
    EXPECT_EQ(drawing.ending, exited(0));
    EXPECT_EQ(drawing.errors, "");
    const std::string svg = contents(dir.path() + "/tower-1.svg");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tower-2.svg"));
    EXPECT_NE(svg.find("<title>Process graph</title>"), std::string::npos);
    EXPECT_LE(text_boxes::height_of(svg) * 16, text_boxes::width_of(svg) * 9);
    expect_the_picture_of(log, svg, dir.path());

    const Result unwritable = run(PROCWATCH, log, {.args = {"--draw", "--slides=/nonexistent/talk"}});
    EXPECT_EQ(unwritable.ending, exited(1));
    EXPECT_EQ(unwritable.errors, "procwatch: /nonexistent/talk-1.svg: No such file or directory\n");
}

class RealPicture : public testing::TestWithParam<RunCase> {};

// Each picture as it goes on a slide: an XML checker and a renderer take
// it at its own size and 1,400 pixels wide; no text covers another, none
// is below 12 pixels at 1,400 pixels wide, the legend takes at most a
// fifth of the height; and it holds what its run must show. A picture
// that draws every event tells each log line, as every picture does.
TEST_P(RealPicture, GoesOnASlideAsItIs)
{
    const Drawn drawn = GetParam().run();
    ASSERT_FALSE(HasFailure()) << drawn.log;
    TempDir dir;
    write_file(dir.path() + "/run.log", drawn.log);
    const Result picture = draw(dir.path() + "/run.log");
    ASSERT_EQ(picture.ending, exited(0));
    EXPECT_EQ(picture.errors, "");
    const std::string& svg = picture.output;
    const std::string file = dir.path() + "/picture.svg";
    write_file(file, svg);
    for (const std::vector<std::string>& size : {std::vector<std::string>{}, {"-w", "1400"}}) {
        std::vector<std::string> args = size;
        args.insert(args.end(), {"-o", dir.path() + "/picture.png", file});
        const Result rendered = run(TOOL_RSVG_CONVERT, "", {.args = args}, 20s);
        EXPECT_EQ(rendered.ending, exited(0)) << testing::PrintToString(size);
        EXPECT_EQ(rendered.errors, "");
    }
    if (svg.find("<g class=\"repeat\">") == std::string::npos)
        expect_the_picture_of(drawn.log, svg, dir.path());

    for (const auto& [one, other] : text_boxes::overlaps(text_boxes::boxes_of(svg)))
        ADD_FAILURE() << "\"" << one << "\" covers \"" << other << "\"";
    const double width = text_boxes::width_of(svg);
    const double height = text_boxes::height_of(svg);
    EXPECT_GE(text_boxes::smallest_text(svg, 1400), 12) << width << " x " << height;
    EXPECT_LE(text_boxes::legend_share(svg), 0.2) << width << " x " << height;
    for (const std::string& mark : drawn.marks)
        EXPECT_TRUE(std::regex_search(svg, std::regex(mark))) << mark;
    std::cout << GetParam().name << ": " << width << " x " << height << ", text at 1,400 px "
              << text_boxes::smallest_text(svg, 1400) << " px, legend " << text_boxes::legend_share(svg) << "\n";
}

const RunCase real_runs[] = {
    {"tower", tower_run},
    {"zombie", zombie_run},
    {"orphan", orphan_run},
    {"sigtoggle", sigtoggle_run},
    {"cmdmenu", cmdmenu_run},
    {"pipeline", pipeline_run},
    {"make", make_run},
    {"two_hundred_passes", two_hundred_passes_run},
};

INSTANTIATE_TEST_SUITE_P(Runs, RealPicture, testing::ValuesIn(real_runs), case_name<RunCase>);

} // namespace
