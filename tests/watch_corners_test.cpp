// SPDX-License-Identifier: MIT
// procwatch --run where the kernel changes a process by itself, without a
// system call that says so: a handler that is reset as it is delivered, a
// child freed as it ends, a new name, a core dump, a PID namespace. Each
// story must tell what the kernel did.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "session.h"
#include "watch_log.h"

using namespace session;
using namespace watch_log;

namespace {

using Story = std::vector<std::string>;

// A whole run under procwatch --run, its log on standard error.
struct Traced {
    Result result;
    pid_t procwatch = 0;
    pid_t program = 0;
    std::vector<pid_t> children = {}; // as the fork lines name them, in their order
};

Traced run_traced(const std::vector<std::string>& command)
{
    std::vector<std::string> args{"--run"};
    args.insert(args.end(), command.begin(), command.end());
    // LeakSanitizer cannot look at a process that is traced.
    Program procwatch(PROCWATCH, {.env = {"ASAN_OPTIONS=detect_leaks=0"}, .args = args});
    answer(procwatch, "", 10s);
    Traced traced{{procwatch.output(), procwatch.errors(), procwatch.wait_exit(0ms)}, procwatch.pid(), 0};
    const std::vector<Line> lines = log_lines(traced.result.errors);
    if (!lines.empty())
        traced.program = lines.front().pid;
    traced.children = forked_children(traced.result.errors);
    return traced;
}

// The story with the program as P, its children as C, D, ... in the order
// of their forks, and procwatch by name.
Story story_of(const Traced& traced)
{
    std::map<pid_t, std::string> names{{traced.procwatch, "procwatch"}, {traced.program, "P"}};
    for (std::size_t i = 0; i < traced.children.size(); ++i)
        names[traced.children[i]] = std::string(1, static_cast<char>('C' + i));
    return story(traced.result.errors, names);
}

struct Corner {
    const char* name;
    std::vector<std::string> args; // for the fixture
    std::string output;
    Ending ending;
    Story story;
};

void PrintTo(const Corner& corner, std::ostream* out)
{
    *out << corner.name;
}

class ProcwatchCorners : public testing::TestWithParam<Corner> {};

TEST_P(ProcwatchCorners, TellWhatTheKernelDid)
{
    const Corner& corner = GetParam();
    std::vector<std::string> command{KERNEL_CORNERS};
    command.insert(command.end(), corner.args.begin(), corner.args.end());
    const Traced traced = run_traced(command);
    EXPECT_EQ(traced.result.output, corner.output);
    EXPECT_EQ(traced.result.ending, corner.ending) << traced.result.errors;
    EXPECT_EQ(story_of(traced), corner.story) << traced.result.errors;
}

// Caught once: the kernel puts the default back as it delivers, and the
// second signal ends the program.
const Story handled_once = {"P new parent procwatch, state R (running)", "P signal SIGUSR1 default -> caught",
    "P received SIGUSR1, caught", "P signal SIGUSR1 caught -> default", "P received SIGUSR1, default action",
    "P exit killed by SIGUSR1", "P gone"};

const Corner corners[] = {
    {"resethand", {"resethand"}, "caught\n", exited(128 + SIGUSR1), handled_once},
    // Freed as it ends: no zombie, and the parent finds no /proc entry.
    {"sigchld_ignored", {"nozombies"}, "freed\n", exited(0),
        {"P new parent procwatch, state R (running)", "P signal SIGCHLD default -> ignored", "P fork child C",
            "C new parent P, state R (running), SIGCHLD ignored", "C exit code 3", "C gone", "P exit code 0",
            "P gone"}},
    {"sysv_signal", {"sysv"}, "caught\n", exited(128 + SIGUSR1), handled_once},
    {"sa_nocldwait", {"nocldwait"}, "freed\n", exited(0),
        {"P new parent procwatch, state R (running)", "P fork child C", "C new parent P, state R (running)",
            "C exit code 3", "C gone", "P exit code 0", "P gone"}},
};

INSTANTIATE_TEST_SUITE_P(Kernel, ProcwatchCorners, testing::ValuesIn(corners), case_name<Corner>);

#if defined(KERNEL_CORNERS32)
// A 32-bit program on x86-64 calls the kernel by other numbers, with other
// layouts in memory: its story is the one its native build tells.
struct Build {
    const char* name;
    const char* native;
    const char* thirty_two_bit;
    std::vector<std::string> args;
};

void PrintTo(const Build& build, std::ostream* out)
{
    *out << build.name;
}

class ProcwatchThirtyTwoBit : public testing::TestWithParam<Build> {};

TEST_P(ProcwatchThirtyTwoBit, IsToldAsItsNativeBuild)
{
    const Build& build = GetParam();
    const auto traced = [&](const char* program) {
        std::vector<std::string> command{program};
        command.insert(command.end(), build.args.begin(), build.args.end());
        return run_traced(command);
    };
    const Traced native = traced(build.native);
    const Traced thirty_two_bit = traced(build.thirty_two_bit);
    ASSERT_GT(native.result.errors.size(), 0U);
    EXPECT_EQ(thirty_two_bit.result.output, native.result.output);
    EXPECT_EQ(thirty_two_bit.result.ending, native.result.ending);
    EXPECT_EQ(story_of(thirty_two_bit), story_of(native)) << thirty_two_bit.result.errors << native.result.errors;
}

const Build builds[] = {
    {"resethand", KERNEL_CORNERS, KERNEL_CORNERS32, {"resethand"}},
    {"nozombies", KERNEL_CORNERS, KERNEL_CORNERS32, {"nozombies"}},
    {"nocldwait", KERNEL_CORNERS, KERNEL_CORNERS32, {"nocldwait"}},
    {"renamed", KERNEL_CORNERS, KERNEL_CORNERS32, {"renamed"}},
    {"waitid", WAITID_CHILDREN, WAITID_CHILDREN32, {}},
};

INSTANTIATE_TEST_SUITE_P(Builds, ProcwatchThirtyTwoBit, testing::ValuesIn(builds), case_name<Build>);
#endif

TEST(ProcwatchCorners, ANewNameIsCarriedByTheProcessAndItsChild)
{
    const Traced traced = run_traced({KERNEL_CORNERS, "renamed"});
    EXPECT_EQ(traced.result.ending, exited(0)) << traced.result.errors;
    ASSERT_EQ(traced.children.size(), 1U) << traced.result.errors;
    const std::string& log = traced.result.errors;
    EXPECT_NE(
        log.find(entry(traced.program, "worker fork child " + std::to_string(traced.children[0]))), std::string::npos)
        << log;
    EXPECT_NE(log.find(entry(traced.children[0], "worker new parent " + std::to_string(traced.program) + ",")),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(entry(traced.program, "worker exit code 0")), std::string::npos) << log;
}

TEST(ProcwatchCorners, ACoreDumpIsToldAsTheShellTellsIt)
{
    TempDir folder;
    const Traced traced = run_traced({KERNEL_CORNERS, "dumped", folder.path()});
    // A machine that writes no core file cannot show this: the test fails there.
    ASSERT_EQ(traced.result.output, "core dumped\n") << "the kernel wrote no core file in " << folder.path();
    EXPECT_EQ(story_of(traced),
        (Story{"P new parent procwatch, state R (running)", "P fork child C", "C new parent P, state R (running)",
            "C received SIGABRT, default action", "C exit killed by SIGABRT, core dumped",
            "P wait collected C, status 0x0086, killed by SIGABRT, core dumped", "C gone", "P exit code 0", "P gone"}))
        << traced.result.errors;
}

TEST(ProcwatchCorners, InAPidNamespaceEveryPidIsProcwatchs)
{
    // unshare forks the namespace's first process, a shell that is 1 inside;
    // its child is 2 there.
    const Traced traced = run_traced({TOOL_UNSHARE, "--pid", "--fork", "/bin/sh", "-c", "/bin/true & wait"});
    EXPECT_EQ(traced.result.ending, exited(0)) << traced.result.errors;
    ASSERT_EQ(traced.children.size(), 2U) << traced.result.errors;
    const Story told = story_of(traced);
    for (const char* collected : {"P wait collected C, status 0x0000, exit code 0",
             "C wait collected D, status 0x0000, exit code 0", "C gone", "D gone"})
        EXPECT_EQ(std::count(told.begin(), told.end(), collected), 1) << collected << "\n" << traced.result.errors;
}

} // namespace
