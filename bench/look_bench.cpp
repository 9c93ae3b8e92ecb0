// SPDX-License-Identifier: MIT
// What procwatch costs while it follows a demonstration: the processor time
// of one look at the process table, next to one run of
// `ps -o pid,ppid,stat,cmd -p PID`, the command the manual pages gave before,
// measured side by side on the same zombie and its child. Then procwatch
// itself at its default interval, as a share of one processor.
// With --check, fails unless one look costs at most 1/50 of one ps run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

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
    if (check && look * 50 > ps) {
        std::printf("one look costs more than 1/50 of a ps run\n");
        return 1;
    }
    return 0;
}
