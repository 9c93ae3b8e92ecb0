// SPDX-License-Identifier: MIT
// What procwatch costs while it follows a demonstration: the processor time
// of one look at the process table, next to one run of
// `ps -o pid,ppid,stat,cmd -p PID`, the command the manual pages gave before,
// measured side by side on the same zombie and its child. Then procwatch
// itself at its default interval, as a share of one processor; the same
// while a shell that it does not follow starts 10,000 short children, with
// the kernel programs, the connector's events and the looks alone; how much
// slower that storm runs, and a program that procwatch does not follow
// making a million one-byte reads and writes, with each way; and how long a
// followed fork takes to reach its new line with each way.
// A run's own time varies by some per cent from one run to the next, more
// than the 2 % procwatch may add: so each slowdown is the median of rounds
// of paired runs, one without procwatch and one with it, in the order ABBA,
// by the program's processor time (its children's included) from wait4 and
// by the wall clock, with the quartiles of the rounds beside it.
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
#include <iterator>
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

// The time one run of a program took: its processor time, user and system,
// its own and that of the children it waited for, and its wall time.
struct RunTime {
    double processor = 0;
    double wall = 0;
};

// Runs args, standard input and output on /dev/null, and waits for it in
// wait4, whose usage counts the process and every child it reaped: for the
// shell, the storm's children too. procwatch, another child of the bench's,
// is reaped after, so none of its time is in it.
RunTime timed_run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    std::ranges::transform(args, std::back_inserter(argv), [](std::string& word) { return word.data(); });
    argv.push_back(nullptr);
    const auto begun = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    const pid_t reaped = wait4(pid, &status, 0, &usage);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - begun;
    if (reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args.front().c_str());
        std::exit(1);
    }
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), wall.count()};
}

// Lets what the last run left behind (a procwatch ending, its kernel
// programs detached) settle before a timed run, alike with procwatch and
// without.
void settle()
{
    std::this_thread::sleep_for(100ms);
}

RunTime alone(const std::vector<std::string>& args)
{
    settle();
    return timed_run(args);
}

// One run while procwatch, hearing in way, follows followed, and procwatch's
// own processor time meanwhile.
struct Beside {
    RunTime run;
    double procwatch = 0;
};

Beside beside_procwatch(pid_t followed, const std::string& way, const std::vector<std::string>& args)
{
    Program procwatch(PROCWATCH, {.args = {"--hear=" + way, "--log", std::to_string(followed)}});
    procwatch.wait_for(" seen ", 10s);
    settle();
    const double started = on_processor(procwatch.pid());
    const RunTime run = timed_run(args);
    std::this_thread::sleep_for(200ms); // the last messages read
    return {run, on_processor(procwatch.pid()) - started};
}

// rounds pairs of runs of args, one without procwatch and one beside it, in
// the order ABBA ABBA ..., so that a drift of the machine's speed weighs on
// both alike; procwatch's own time from the first round.
struct Rounds {
    std::vector<RunTime> alone;
    std::vector<RunTime> beside;
    Beside first;
};

Rounds paired_rounds(pid_t followed, const std::string& way, const std::vector<std::string>& args, int rounds)
{
    Rounds result;
    for (int round = 0; round < rounds; ++round) {
        const bool alone_first = round % 2 == 0;
        if (alone_first)
            result.alone.push_back(alone(args));
        const Beside with = beside_procwatch(followed, way, args);
        if (round == 0)
            result.first = with;
        result.beside.push_back(with.run);
        if (!alone_first)
            result.alone.push_back(alone(args));
    }
    return result;
}

// The value a fraction of the way from the lowest of values to the highest,
// between two neighbours where it falls between them.
double quantile(std::vector<double> values, double fraction)
{
    std::ranges::sort(values);
    if (values.empty())
        return 0;
    const double at = fraction * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    if (below + 1 >= values.size())
        return values.back();
    return values[below] + (at - static_cast<double>(below)) * (values[below + 1] - values[below]);
}

// How much slower the runs beside procwatch were, by one measure: the
// median and the quartiles of the rounds' ratios, less one, in per cent.
// With ten rounds the quartiles fall near the bounds of a confidence
// interval of some 80 to 90 % for the median, where the lowest and highest
// round are what one disturbed run makes them.
struct Slowdown {
    double median = 0;
    double first_quartile = 0;
    double third_quartile = 0;
};

Slowdown slowdown(const Rounds& rounds, double RunTime::*measure)
{
    std::vector<double> ratios;
    for (std::size_t round = 0; round < rounds.alone.size(); ++round)
        ratios.push_back((rounds.beside[round].*measure / (rounds.alone[round].*measure) - 1) * 100);
    return {quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75)};
}

void print_slowdown(const char* name, const char* what, const Rounds& rounds)
{
    const Slowdown processor = slowdown(rounds, &RunTime::processor);
    const Slowdown wall = slowdown(rounds, &RunTime::wall);
    std::printf("  %-15s %s %+.1f %% processor time (quartiles %+.1f to %+.1f), %+.1f %% wall (%+.1f to %+.1f), %zu "
                "rounds\n",
        name, what, processor.median, processor.first_quartile, processor.third_quartile, wall.median,
        wall.first_quartile, wall.third_quartile, rounds.alone.size());
}

// The medians of the runs without procwatch of all ways' rounds.
RunTime median_alone(const std::vector<Rounds>& ways)
{
    std::vector<double> processor;
    std::vector<double> wall;
    for (const Rounds& rounds : ways)
        for (const RunTime& run : rounds.alone) {
            processor.push_back(run.processor);
            wall.push_back(run.wall);
        }
    return {quantile(processor, 0.5), quantile(wall, 0.5)};
}

std::vector<std::string> storm(int children)
{
    return {"/bin/sh", "-c", "i=0; while [ $i -lt " + std::to_string(children) + " ]; do /bin/true; i=$((i+1)); done"};
}

// A million one-byte reads and as many writes.
std::vector<std::string> million_calls()
{
    return {"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=1", "count=1000000", "status=none"};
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
        // A storm takes 5 to 8 s here, the more the busier the machine: ten
        // rounds of each way keep the whole benchmark within about ten
        // minutes.
        constexpr int storm_rounds = 10;
        constexpr int calls_rounds = 10;
        std::vector<Rounds> storms;
        std::ranges::transform(ways, std::back_inserter(storms),
            [&](const auto& way) { return paired_rounds(zombie.pid(), way.first, storm(children), storm_rounds); });
        const RunTime storm_alone = median_alone(storms);
        std::printf("while an unfollowed shell starts %d short children (%.2f s, %.2f s of processor time, without "
                    "procwatch):\n",
            children, storm_alone.wall, storm_alone.processor);
        for (std::size_t i = 0; i < storms.size(); ++i) {
            const char* name = ways[i].second;
            const Beside& cost = storms[i].first;
            std::printf("  %-15s %7.1f ms of processor time in %.2f s: %.3f %% of one processor, %.2f us an event, "
                        "1/%.0f of a ps run\n",
                name, cost.procwatch * 1e3, cost.run.wall, cost.procwatch / cost.run.wall * 100,
                cost.procwatch / events * 1e6, ps / (cost.procwatch / events));
            print_slowdown(name, "storm", storms[i]);
        }

        std::vector<Rounds> calls;
        std::ranges::transform(ways, std::back_inserter(calls),
            [&](const auto& way) { return paired_rounds(zombie.pid(), way.first, million_calls(), calls_rounds); });
        const RunTime calls_alone = median_alone(calls);
        std::printf("while an unfollowed dd makes 1,000,000 one-byte reads and writes (%.2f s, %.2f s of processor "
                    "time, without procwatch):\n",
            calls_alone.wall, calls_alone.processor);
        for (std::size_t i = 0; i < calls.size(); ++i)
            print_slowdown(ways[i].second, "dd", calls[i]);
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
