// SPDX-License-Identifier: MIT
// What procwatch costs while it follows a demonstration: the processor time
// of one look at the process table, next to one run of
// `ps -o pid,ppid,stat,cmd -p PID`, the command the manual pages gave before,
// measured side by side on the same zombie and its child. Then procwatch
// itself at its default interval, as a share of one processor; the same
// while a shell that it does not follow starts 10,000 short children, with
// the kernel programs, the connector's events and the looks alone, beside
// the storm's own time without procwatch; a program that procwatch does not
// follow making a million one-byte reads and writes, with each way and
// without procwatch; and how long a followed fork takes to reach its new
// line with each way.
// With --check, fails unless one look costs at most 1/50 of one ps run.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "proc.h"
#include "session.h"

using namespace session;
using namespace std::chrono_literals;

namespace {

double process_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The processor time of one run of ps, user and system, from wait4.
double one_ps(pid_t target)
{
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        const std::string which = std::to_string(target);
        execlp("ps", "ps", "-o", "pid,ppid,stat,cmd", "-p", which.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ps failed\n");
        std::exit(1);
    }
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processor time a process has had so far, in seconds, to the nanosecond.
double on_processor(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    return nanoseconds / 1e9;
}

// procwatch's processor time, and the storm's wall time, while an
// unfollowed shell starts children short ones one after the other.
struct StormCost {
    double procwatch = 0;
    double wall = 0;
};

// way: how procwatch hears (--hear), or empty for no procwatch at all.
StormCost during(
    pid_t followed, const std::string& way, const std::string& program, const std::vector<std::string>& args)
{
    std::unique_ptr<Program> procwatch;
    double started = 0;
    if (!way.empty()) {
        procwatch =
            std::make_unique<Program>(PROCWATCH, Setup{.args = {"--hear=" + way, "--log", std::to_string(followed)}});
        procwatch->wait_for(" seen ", 10s);
        started = on_processor(procwatch->pid());
    }
    const auto begun = std::chrono::steady_clock::now();
    Program storm(program, {.args = args});
    storm.wait_exit(300s);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - begun;
    if (!procwatch)
        return {0, wall.count()};
    std::this_thread::sleep_for(200ms); // the last messages read
    return {on_processor(procwatch->pid()) - started, wall.count()};
}

StormCost during_storm(pid_t followed, const std::string& way, int children)
{
    const std::string script = "i=0; while [ $i -lt " + std::to_string(children) + " ]; do /bin/true; i=$((i+1)); done";
    return during(followed, way, "/bin/sh", {"-c", script});
}

// A million one-byte reads and as many writes, of a program not followed.
StormCost during_syscalls(pid_t followed, const std::string& way)
{
    return during(followed, way, "/bin/dd", {"if=/dev/zero", "of=/dev/null", "bs=1", "count=1000000", "status=none"});
}

std::uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(now.tv_nsec);
}

// The helper that procwatch follows: a child each time a byte comes on ask,
// and the time of each fork on told.
[[noreturn]] void fork_when_asked(int ask, int told)
{
    for (char go = 0; read(ask, &go, 1) == 1;) {
        const std::uint64_t at = monotonic_ns();
        const pid_t child = fork();
        if (child == 0) {
            std::this_thread::sleep_for(20ms);
            _exit(0);
        }
        if (write(told, &at, sizeof at) != sizeof at)
            _exit(1);
        waitpid(child, nullptr, 0);
    }
    _exit(0);
}

// From a followed process's fork to procwatch's new line for the child, in
// microseconds, for each of forks children: a helper that procwatch follows
// forks each time the bench asks, and says when. procwatch's output is read
// here as it comes, without the harness's pauses.
std::vector<double> fork_to_new_line(int forks, const std::string& way)
{
    int ask[2];
    int told[2];
    int lines[2];
    if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0 || pipe2(lines, O_CLOEXEC) != 0)
        std::exit(1);
    const pid_t helper = fork();
    if (helper == 0) {
        close(ask[1]);
        close(told[0]);
        close(lines[0]);
        close(lines[1]);
        fork_when_asked(ask[0], told[1]);
    }
    const std::string target = std::to_string(helper);
    const pid_t procwatch = fork();
    if (procwatch == 0) {
        dup2(lines[1], STDOUT_FILENO);
        const std::string hear = "--hear=" + way;
        execl(PROCWATCH, PROCWATCH, hear.c_str(), "--log", target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(lines[1]);
    std::string output;
    // Reads procwatch's output until it holds text after from, for at most 2 s.
    const auto wait_for = [&](const char* text, std::size_t from) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (output.find(text, from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{lines[0], POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t got = read(lines[0], buffer, sizeof buffer);
                if (got <= 0)
                    return false;
                output.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return output.find(text, from) != std::string::npos;
    };
    std::vector<double> delays;
    if (wait_for(" seen ", 0)) {
        for (int i = 0; i < forks; ++i) {
            const std::size_t from = output.size();
            std::uint64_t at = 0;
            if (write(ask[1], "g", 1) != 1 || read(told[0], &at, sizeof at) != sizeof at || !wait_for(" new ", from))
                break;
            delays.push_back(static_cast<double>(monotonic_ns() - at) / 1e3);
            std::this_thread::sleep_for(30ms);
        }
    }
    close(ask[1]);
    waitpid(helper, nullptr, 0);
    wait_for(" gone\n0", output.size()); // procwatch ends with its last followed process
    kill(procwatch, SIGTERM);
    waitpid(procwatch, nullptr, 0);
    close(lines[0]);
    close(ask[0]);
    close(told[0]);
    close(told[1]);
    std::ranges::sort(delays);
    return delays;
}

} // namespace

int main(int argc, char** argv)
{
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    Program zombie(ZOMBIE);
    if (!zombie.wait_for("Ich bin das Kind", 10s)) {
        std::fprintf(stderr, "zombie did not start\n");
        return 1;
    }

    procwatch::ProcessTable table;
    procwatch::Looker looker(table);
    procwatch::Tracker tracker({procwatch::Target{zombie.pid()}});
    tracker.look(looker.look(tracker), 0);
    constexpr int looks = 2000;
    const double before = process_seconds();
    for (int i = 0; i < looks; ++i)
        tracker.look(looker.look(tracker), 0);
    const double look = (process_seconds() - before) / looks;

    constexpr int ps_runs = 50;
    double ps = 0;
    for (int i = 0; i < ps_runs; ++i)
        ps += one_ps(zombie.pid());
    ps /= ps_runs;

    // procwatch itself for three seconds at its default interval.
    Program procwatch(PROCWATCH, {.args = {"--log", std::to_string(zombie.pid())}});
    procwatch.wait_for(" seen ", 10s);
    const double started = on_processor(procwatch.pid());
    std::this_thread::sleep_for(3s);
    const double share = (on_processor(procwatch.pid()) - started) / 3.0;

    std::printf("\nprocwatch following zombie and its child (%zu processes):\n", tracker.followed().size());
    std::printf("  one look           %8.1f us of processor time (%d looks, %d full scans)\n", look * 1e6, looks + 1,
        looker.full_scans());
    std::printf("  one ps run         %8.1f us (%d runs of ps -o pid,ppid,stat,cmd -p PID)\n", ps * 1e6, ps_runs);
    std::printf("  look : ps          1 : %.0f\n", ps / look);
    std::printf("  procwatch at 100 ms  %.3f %% of one processor\n", share * 100);
    if (!check) {
        constexpr int children = 10'000;
        // fork, exec and exit of each child, and the shell's own exec
        constexpr double events = 3.0 * children;
        const std::pair<const char*, const char*> ways[] = {
            {"bpf", "kernel programs"}, {"events", "connector"}, {"looks", "looks alone"}};
        // The storm alone, twice, the faster counted.
        const double storm_alone =
            std::min(during_storm(zombie.pid(), "", children).wall, during_storm(zombie.pid(), "", children).wall);
        // dd's own time varies by some per cent from run to run: the fastest of five.
        const auto fastest_calls = [&](const std::string& way) {
            StormCost best = during_syscalls(zombie.pid(), way);
            for (int run = 1; run < 5; ++run)
                best = std::min(best, during_syscalls(zombie.pid(), way),
                    [](const StormCost& a, const StormCost& b) { return a.wall < b.wall; });
            return best;
        };
        const double calls_alone = fastest_calls("").wall;
        std::printf(
            "while an unfollowed shell starts %d short children (%.2f s without procwatch):\n", children, storm_alone);
        for (const auto& [way, name] : ways) {
            const StormCost cost = during_storm(zombie.pid(), way, children);
            std::printf("  %-15s %7.1f ms of processor time in %.2f s: %.3f %% of one processor, %.2f us an event, "
                        "1/%.0f of a ps run; the storm %+.1f %%\n",
                name, cost.procwatch * 1e3, cost.wall, cost.procwatch / cost.wall * 100, cost.procwatch / events * 1e6,
                ps / (cost.procwatch / events), (cost.wall / storm_alone - 1) * 100);
        }
        std::printf("while an unfollowed dd makes 1,000,000 one-byte reads and writes (%.2f s without procwatch):\n",
            calls_alone);
        for (const auto& [way, name] : ways) {
            const StormCost cost = fastest_calls(way);
            std::printf("  %-15s %.2f s: %+.1f %%\n", name, cost.wall, (cost.wall / calls_alone - 1) * 100);
        }
        std::printf("from a followed fork to its new line:\n");
        for (const auto& [way, name] : ways) {
            const std::vector<double> delays = fork_to_new_line(200, way);
            if (!delays.empty())
                std::printf("  %-15s median %.0f us, 90th %.0f us (%zu forks)\n", name, delays[delays.size() / 2],
                    delays[delays.size() * 9 / 10], delays.size());
        }
    }
    if (check && look * 50 > ps) {
        std::printf("one look costs more than 1/50 of a ps run\n");
        return 1;
    }
    return 0;
}
