// SPDX-License-Identifier: MIT
// What tracing costs a demonstration: cmdmenu making 200 passes of a
// utility that exits at once, plain, under `procwatch --run`, and under
// `strace -f -e trace=process` (the expert's tool for the same question),
// side by side in one run; then the same for a threaded program, eight
// threads that make and wait 25 children each. Each is timed five times;
// the median counts. Both tracers write their lines to /dev/null.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "session.h"

using namespace session;
using namespace std::chrono_literals;

namespace {

double median_seconds(
    const std::string& file, const std::vector<std::string>& args, const std::string& path, const std::string& input)
{
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        Program program(file, {.path = path + ":/usr/bin:/bin", .args = args});
        answer(program, input, 120s);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (program.wait_exit(0ms) != exited(0)) {
            std::fprintf(stderr, "%s did not end with 0: %s\n", file.c_str(), program.errors().c_str());
            std::exit(1);
        }
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

void report(const char* what, double plain, double procwatch, double strace)
{
    std::printf("\n%s (median of 5 runs):\n", what);
    std::printf("  plain                            %7.1f ms\n", plain * 1e3);
    std::printf(
        "  procwatch --run                  %7.1f ms  (+%.0f %%)\n", procwatch * 1e3, (procwatch / plain - 1) * 100);
    std::printf("  strace -f -e trace=process       %7.1f ms  (+%.0f %%)\n", strace * 1e3, (strace / plain - 1) * 100);
}

} // namespace

int main()
{
    const FakeUtilities utilities;
    std::filesystem::create_symlink("/bin/true", utilities.path() + "/who");
    std::string input;
    for (int i = 0; i < 200; ++i)
        input += "0\n";
    input += "4\n";

    const double plain = median_seconds(CMDMENU, {}, utilities.path(), input);
    const double procwatch =
        median_seconds(PROCWATCH, {"--run", "--output=/dev/null", CMDMENU}, utilities.path(), input);
    const double strace =
        median_seconds(TOOL_STRACE, {"-f", "-e", "trace=process", "-o", "/dev/null", CMDMENU}, utilities.path(), input);
    report("cmdmenu, 200 passes of a utility that exits at once", plain, procwatch, strace);

    const std::vector<std::string> threaded{FORKING_THREADS, "8", "25"};
    const auto under = [&](std::vector<std::string> args) {
        args.insert(args.end(), threaded.begin(), threaded.end());
        return args;
    };
    report("forking_threads, 8 threads making and waiting 25 children each",
        median_seconds(FORKING_THREADS, {"8", "25"}, utilities.path(), ""),
        median_seconds(PROCWATCH, under({"--run", "--output=/dev/null"}), utilities.path(), ""),
        median_seconds(TOOL_STRACE, under({"-f", "-e", "trace=process", "-o", "/dev/null"}), utilities.path(), ""));
    return 0;
}
