// SPDX-License-Identifier: MIT
// What drawing a long log costs: procwatch --draw on made-up logs of
// 25,000, 50,000 and 100,000 events from 1,000 processes, at most 20 alive
// at once, each drawn into a file. Processor time and peak memory from the
// kernel's account of the ended process; the picture's size beside the
// number of events.
// With --check, fails unless the 100,000 events take at most 1 s of
// processor time and 100 MiB, and the picture grows as the log does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "big_log.h"
#include "session.h"

using namespace session;

namespace {

struct Cost {
    double seconds = 0;
    double mebibytes = 0;
    std::uintmax_t bytes = 0; // of the picture
};

Cost draw(const std::string& log, const std::string& picture)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, picture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = PROCWATCH;
    std::string option = "--draw";
    std::string file = log;
    char* const argv[] = {program.data(), option.data(), file.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "procwatch --draw %s failed\n", log.c_str());
        std::exit(1);
    }
    const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024,
        std::filesystem::file_size(picture)};
}

} // namespace

int main(int argc, char** argv)
{
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    const TempDir dir;
    std::printf("\nprocwatch --draw, 1,000 processes, at most 20 alive at once:\n");
    std::printf("  %8s  %10s  %10s  %12s  %s\n", "events", "processor", "peak", "picture", "per event");
    Cost half;
    Cost full;
    for (const std::size_t events : {25000U, 50000U, 100000U}) {
        const std::string log = dir.path() + "/run.log";
        std::ofstream(log) << big_log(events, 1000, 20);
        const Cost cost = draw(log, dir.path() + "/run.svg");
        std::printf("  %8zu  %8.3f s  %6.1f MiB  %9.1f MB  %5.0f bytes\n", events, cost.seconds, cost.mebibytes,
            static_cast<double>(cost.bytes) / 1e6, static_cast<double>(cost.bytes) / static_cast<double>(events));
        (events == 50000 ? half : full) = cost;
    }
    if (!check)
        return 0;
    const double growth = static_cast<double>(full.bytes) / static_cast<double>(half.bytes);
    // A picture holds at most most_rows rows: it grows with the log up to
    // them, never faster.
    if (full.seconds > 1 || full.mebibytes > 100 || growth > 2.2) {
        std::printf("100,000 events: %.3f s, %.1f MiB, %.2f times the picture of 50,000; the goal is at most 1 s, "
                    "100 MiB and at most twice the size\n",
            full.seconds, full.mebibytes, growth);
        return 1;
    }
    return 0;
}
