// SPDX-License-Identifier: MIT
// What tracing costs a demonstration: cmdmenu making 200 passes of a
// utility that exits at once, plain, under `procwatch --run`, and under
// `strace -f -e trace=process` (the expert's tool for the same question),
// side by side in one run; then the same for a threaded program, eight
// threads that make and wait 25 children each. Each is timed five times,
// the ways in turns; the median counts. Both tracers write their lines to
// /dev/null.
//
// run_bench --attach: the same 200 passes of cmdmenu, started by a shell
// that runs already, plain, with `procwatch --attach` holding the shell,
// and with `strace -f -e trace=process -p`, which there has no filter
// either: each timed from the shell's go to its end, the tracer attached
// before.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

using namespace session;
using namespace std::chrono_literals;

namespace {

double seconds_of(
    const std::string& file, const std::vector<std::string>& args, const std::string& path, const std::string& input)
{
    const auto start = std::chrono::steady_clock::now();
    Program program(file, {.path = path + ":/usr/bin:/bin", .args = args});
    answer(program, input, 120s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (program.wait_exit(0ms) != exited(0)) {
        std::fprintf(stderr, "%s did not end with 0: %s\n", file.c_str(), program.errors().c_str());
        std::exit(1);
    }
    return seconds;
}

// The median of five timings of each way, taken in turns, so that a
// machine that gets busier meanwhile weighs on each way alike.
std::vector<double> medians(const std::vector<std::function<double()>>& ways)
{
    std::vector<std::vector<double>> times(ways.size());
    for (int round = 0; round < 5; ++round)
        for (std::size_t way = 0; way < ways.size(); ++way)
            times[way].push_back(ways[way]());
    std::vector<double> result;
    for (std::vector<double>& each : times) {
        std::ranges::sort(each);
        result.push_back(each[each.size() / 2]);
    }
    return result;
}

// One run of the shell's cmdmenu, with a tracer attached to the shell
// first (none when tracer is empty); its seconds from go to the end.
double attached_seconds(const std::string& path, const std::string& input, const std::string& tracer,
    const std::vector<std::string>& tracer_args)
{
    Program shell("/bin/sh", {.path = path + ":/usr/bin:/bin", .args = {"-c", "read go; " CMDMENU}});
    if (!eventually([&] { return proc_state(shell.pid()) == 'S'; }, 10s)) {
        std::fprintf(stderr, "the shell does not wait for its go\n");
        std::exit(1);
    }
    std::optional<Program> tracing;
    if (!tracer.empty()) {
        std::vector<std::string> args = tracer_args;
        args.push_back(std::to_string(shell.pid()));
        tracing.emplace(tracer, Setup{.args = args});
        if (!eventually([&] { return proc_status(shell.pid(), "TracerPid") == std::to_string(tracing->pid()); }, 10s)) {
            std::fprintf(stderr, "%s did not attach: %s\n", tracer.c_str(), tracing->errors().c_str());
            std::exit(1);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    answer(shell, "go\n" + input, 120s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (shell.wait_exit(0ms) != exited(0)) {
        std::fprintf(stderr, "the shell did not end with 0: %s\n", shell.errors().c_str());
        std::exit(1);
    }
    if (tracing && tracing->wait_exit(10s) != exited(0)) {
        std::fprintf(stderr, "%s did not end with 0 after the shell: %s\n", tracer.c_str(), tracing->errors().c_str());
        std::exit(1);
    }
    return seconds;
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

int main(int argc, char** argv)
{
    const FakeUtilities utilities;
    std::filesystem::create_symlink("/bin/true", utilities.path() + "/who");
    std::string input;
    for (int i = 0; i < 200; ++i)
        input += "0\n";
    input += "4\n";

    const std::string& path = utilities.path();
    if (argc > 1 && std::string(argv[1]) == "--attach") {
        const auto times = medians({
            [&] { return attached_seconds(path, input, "", {}); },
            [&] {
                return attached_seconds(path, input, PROCWATCH, {"--output=/dev/null", "--attach"});
            },
            [&] {
                return attached_seconds(
                    path, input, TOOL_STRACE, {"-f", "-e", "trace=process", "-o", "/dev/null", "-p"});
            },
        });
        const double plain = times[0];
        const double procwatch = times[1];
        const double strace = times[2];
        std::printf("\ncmdmenu's 200 passes, started by a shell that a tracer attached to (median of 5 runs):\n");
        std::printf("  plain                            %7.1f ms\n", plain * 1e3);
        std::printf("  procwatch --attach               %7.1f ms  (+%.0f %%)\n", procwatch * 1e3,
            (procwatch / plain - 1) * 100);
        std::printf(
            "  strace -f -e trace=process -p    %7.1f ms  (+%.0f %%)\n", strace * 1e3, (strace / plain - 1) * 100);
        return 0;
    }

    const auto menu = medians({
        [&] { return seconds_of(CMDMENU, {}, path, input); },
        [&] {
            return seconds_of(PROCWATCH, {"--run", "--output=/dev/null", CMDMENU}, path, input);
        },
        [&] {
            return seconds_of(TOOL_STRACE, {"-f", "-e", "trace=process", "-o", "/dev/null", CMDMENU}, path, input);
        },
    });
    report("cmdmenu, 200 passes of a utility that exits at once", menu[0], menu[1], menu[2]);

    const std::vector<std::string> threaded{FORKING_THREADS, "8", "25"};
    const auto under = [&](std::vector<std::string> args) {
        args.insert(args.end(), threaded.begin(), threaded.end());
        return args;
    };
    const auto threads = medians({
        [&] {
            return seconds_of(FORKING_THREADS, {"8", "25"}, path, "");
        },
        [&] {
            return seconds_of(PROCWATCH, under({"--run", "--output=/dev/null"}), path, "");
        },
        [&] {
            return seconds_of(TOOL_STRACE, under({"-f", "-e", "trace=process", "-o", "/dev/null"}), path, "");
        },
    });
    report("forking_threads, 8 threads making and waiting 25 children each", threads[0], threads[1], threads[2]);
    return 0;
}
