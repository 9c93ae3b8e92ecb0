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
    for (const Line& line : lines)
        if (!names.contains(line.pid))
            names.emplace(line.pid, "p" + std::to_string(names.size()));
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
            if (!is_number || !text.starts_with(text.substr(0, 1)) || details.ends_with("status 0x") ||
                details.ends_with("code ") || details.ends_with("SIGRTMIN+")) {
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

} // namespace
