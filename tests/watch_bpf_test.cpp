// SPDX-License-Identifier: MIT
// procwatch hearing from its kernel programs, as root: the built program
// beside the built demonstrations, against --run of the same program, under
// load, beside a storm it does not follow, and with its ring buffer made
// too small on purpose. Where the kernel refuses the programs, procwatch
// says why and these tests are skipped with that line.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "watch_log.h"

using namespace session;
using namespace watch_log;

namespace {

const std::string lost_events =
    "procwatch: the kernel dropped events, its buffer full: a full look tells what is there now\n";

// A copy of a built program under a name of our own, so that no other
// test's program of the same name is taken for it.
struct OwnCopy {
    OwnCopy(const std::string& program, const std::string& prefix)
        : name(prefix + std::to_string(getpid())), path(dir.path() + "/" + name)
    {
        std::filesystem::copy_file(program, path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    TempDir dir;
    std::string name;
    std::string path;
};

// procwatch with the kernel programs, once it has said how it hears.
#define WATCH_WITH_PROGRAMS(procwatch, ...)                                                                            \
    Program procwatch = watch({"--hear=bpf", "--log", __VA_ARGS__});                                                   \
    ASSERT_TRUE(procwatch.read_until([&] { return procwatch.errors().find('\n') != std::string::npos; }, 5s));         \
    if (procwatch.errors().find("no kernel programs: ") != std::string::npos)                                          \
        GTEST_SKIP() << procwatch.errors();                                                                            \
    ASSERT_TRUE(procwatch.errors().starts_with("procwatch: following every event (bpf)\n")) << procwatch.errors()

// The story of a log, PIDs and times aside: each process named by the
// order in which it first has a line, each line "NAME EVENT DETAILS", in
// sorted order, as two processes' lines interleave as the scheduler has
// it. Left out: states, which come or not as fast as a parent collects;
// the fork lines of --run alone; a parent's SIGCHLD, which the kernel
// merges with one pending already, as often as a slower or faster child
// ends before its parent runs again; and at its default, the kernel drops
// it as it is sent, where a trace sees it at its delivery.
std::vector<std::string> told(const std::string& log)
{
    std::map<pid_t, std::string> names;
    const std::vector<Line> lines = log_lines(log);
    for (const Line& line : lines) {
        std::string name("p");
        name += std::to_string(names.size());
        names.try_emplace(line.pid, std::move(name));
    }
    static const std::regex number(R"(\b[0-9]+\b)");
    std::vector<std::string> result;
    for (const Line& line : lines) {
        if (line.event == "state" || line.event == "fork" ||
            (line.event == "received" && line.details.starts_with("SIGCHLD, ")))
            continue;
        std::string details;
        std::sregex_token_iterator part(line.details.begin(), line.details.end(), number, {-1, 0});
        for (bool is_number = false; part != std::sregex_token_iterator(); ++part, is_number = !is_number) {
            const std::string text = *part;
            if (!is_number || details.ends_with("code ") || details.ends_with("SIGRTMIN+")) {
                details += text;
                continue;
            }
            const auto name = names.find(std::stoi(text));
            details += name == names.end() ? "outside" : name->second;
        }
        result.push_back(names.at(line.pid) + " " + line.event + (details.empty() ? "" : " " + details));
    }
    std::ranges::sort(result);
    return result;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Demo {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string input;
};

void PrintTo(const Demo& demo, std::ostream* out)
{
    *out << demo.name;
}

class ProcwatchHearsAsRunTells : public testing::TestWithParam<Demo> {};

// Started after procwatch and found by name at its exec, a program tells
// the story that --run tells of it: the same processes, execs, signals
// received and what they did, waits with their status words and exits.
TEST_P(ProcwatchHearsAsRunTells, ProgramStartedAfterProcwatch)
{
    const Demo& demo = GetParam();
    const OwnCopy copy(demo.program, "hr");
    const TempDir dir;
    const std::string log = dir.path() + "/run.log";
    std::vector<std::string> traced_args{"--run", "--output", log, copy.path};
    traced_args.insert(traced_args.end(), demo.args.begin(), demo.args.end());
    const Result traced = run(PROCWATCH, demo.input, {.env = as_shipped, .args = traced_args}, 10s);
    ASSERT_TRUE(traced.ending.has_value()) << traced.errors;

    WATCH_WITH_PROGRAMS(procwatch, copy.name);
    Program started(copy.path, {.env = as_shipped, .args = demo.args});
    answer(started, demo.input, 10s);
    EXPECT_EQ(procwatch.wait_exit(10s), exited(0)) << procwatch.output();
    EXPECT_EQ(told(procwatch.output()), told(read_file(log))) << procwatch.output() << "--run:\n" << read_file(log);
}

const Demo demos[] = {
    {"tower", TOWER, {}, ""},
    {"cmdmenu", CMDMENU, {}, "2\n1\n4\n"},
    {"runcmd", RUNCMD, {}, "2\n"},
    {"pipeline", "/bin/sh", {"-c", "echo a | cat | tr a b > /dev/null; exit 3"}, ""},
    {"threads", THREAD_EXITS, {"worker"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Demos, ProcwatchHearsAsRunTells, testing::ValuesIn(demos), case_name<Demo>);

// A followed shell's children while procwatch is stopped, beside an
// unfollowed shell that does the same: the kernel adds each child to the
// followed set at its fork, whatever procwatch does meanwhile, and hears
// nothing of the other shell. With a ring buffer too small for the lot, it
// says that it lost records, and tells no event that did not happen.
struct Storm {
    const char* name;
    const char* ring_kib;
    bool lossy;
};

void PrintTo(const Storm& storm, std::ostream* out)
{
    *out << storm.name;
}

class ProcwatchHearsAStorm : public testing::TestWithParam<Storm> {};

TEST_P(ProcwatchHearsAStorm, OfTheFollowedShellAlone)
{
    const Storm& storm = GetParam();
    constexpr int children = 300;
    const std::string script =
        "read go; i=0; while [ $i -lt " + std::to_string(children) + " ]; do /bin/true; i=$((i+1)); done";
    Program shell("/bin/sh", {.args = {"-c", script}});
    Program stranger("/bin/sh", {.args = {"-c", script}});
    WATCH_WITH_PROGRAMS(procwatch, "--ring-buffer", storm.ring_kib, std::to_string(shell.pid()));
    ASSERT_TRUE(wait_logged(procwatch, shell.pid(), "sh seen parent " + me + ",")) << procwatch.output();
    procwatch.send(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return proc_state(procwatch.pid()) == 'T'; }, 10s));
    shell.type("go\n");
    stranger.type("go\n");
    EXPECT_EQ(shell.wait_exit(120s), exited(0));
    EXPECT_EQ(stranger.wait_exit(120s), exited(0));
    procwatch.send(SIGCONT);
    EXPECT_EQ(procwatch.wait_exit(20s), exited(0)) << procwatch.errors();
    EXPECT_EQ(procwatch.errors().find(lost_events) != std::string::npos, storm.lossy) << procwatch.errors();

    // Each child's life from its new to its gone, of the followed shell alone.
    const std::string sh = std::to_string(shell.pid());
    std::map<pid_t, std::vector<std::string>> lives;
    for (const Line& line : log_of(procwatch)) {
        if (line.pid == shell.pid())
            continue;
        if (line.event == "new") {
            EXPECT_TRUE(line.details.starts_with("parent " + sh + ",")) << line.pid << " " << line.details;
        }
        ASSERT_TRUE(line.event == "new" || lives.contains(line.pid)) << line.pid << " " << line.event;
        if (line.event != "state" && line.event != "signal")
            lives[line.pid].push_back(line.event + (line.details.empty() ? "" : " " + line.details));
    }
    const std::vector<std::string> rest{"exec sh -> true", "exit code 0", "gone"};
    std::size_t told_whole = 0;
    for (const auto& [pid, life] : lives) {
        SCOPED_TRACE(pid);
        if (life.front().starts_with("new parent " + sh + ", state R (running)") &&
            std::equal(life.begin() + 1, life.end(), rest.begin(), rest.end())) {
            ++told_whole;
            continue;
        }
        // After lost records, what a full look found: no exec it did not
        // see, and an exit without the status it did not hear.
        EXPECT_TRUE(storm.lossy) << testing::PrintToString(life);
        EXPECT_EQ(life.back(), "gone");
        for (const std::string& event : life)
            EXPECT_TRUE(event.starts_with("new ") || event == "exec sh -> true" || event == "exit code 0" ||
                event == "exit" || event == "gone")
                << event;
    }
    if (!storm.lossy) {
        EXPECT_EQ(told_whole, static_cast<std::size_t>(children));
    }
}

const Storm storms[] = {{"every_child", "4096", false}, {"tiny_ring_buffer", "4", true}};

INSTANTIATE_TEST_SUITE_P(Storms, ProcwatchHearsAStorm, testing::ValuesIn(storms), case_name<Storm>);

} // namespace
