// SPDX-License-Identifier: MIT
// What one run of each program costs: the instructions it executes, counted
// by callgrind (the same count on a busy machine as on an idle one), next to
// an empty program built with the same flags, and the most memory it holds
// resident. The endless programs are measured until their first report.
// Then the cost of one pass of the command menu, in the menu process alone.
//
// Usage: bench [valgrind]
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session.h"

using namespace session;
namespace fs = std::filesystem;

namespace {

// Drives one run of a program, whether it runs bare or under valgrind.
using Drive = std::function<void(Program&)>;

struct Scenario {
    const char* name;
    std::string file;
    Drive drive;
    bool idle_loop = false;               // sigtoggle: its busy waiting is left out of the count
    std::optional<std::string> path = {}; // PATH for the run
};

// The instructions in one callgrind output file: all of them, and those of
// main itself (not of what it calls).
struct Count {
    long long total = 0;
    long long main_self = 0;
};

Count read_callgrind(const fs::path& file)
{
    Count count;
    std::ifstream in(file);
    std::map<std::string, std::string> names; // "(12)" -> "main"
    bool in_main = false;
    bool call_cost_next = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("totals:")) {
            count.total += std::stoll(line.substr(7));
        } else if (line.starts_with("fn=")) {
            std::string name = line.substr(3);
            const auto blank = name.find(' ');
            if (name.starts_with("(") && blank != std::string::npos)
                names[name.substr(0, blank)] = name.substr(blank + 1);
            else if (name.starts_with("("))
                name = names[name];
            in_main = (blank != std::string::npos ? name.substr(blank + 1) : name) == "main";
        } else if (line.starts_with("cfn=(")) {
            // A name may be given first where it is called.
            const auto blank = line.find(' ');
            if (blank != std::string::npos)
                names[line.substr(4, blank - 4)] = line.substr(blank + 1);
        } else if (line.starts_with("calls=")) {
            call_cost_next = true; // the next line is the cost of the call, not main's own
        } else if (!line.empty() &&
            (std::isdigit(static_cast<unsigned char>(line[0])) != 0 || line[0] == '+' || line[0] == '-')) {
            if (in_main && !call_cost_next) {
                std::istringstream fields(line);
                std::string position;
                long long cost = 0;
                fields >> position >> cost;
                count.main_self += cost;
            }
            call_cost_next = false;
        }
    }
    return count;
}

// What a run executed: all its processes, and the process it started alone.
struct Executed {
    long long all = 0;
    long long started = 0;
};

// Runs the scenario under callgrind, with the counters started anew at every
// fork, so that each instruction is counted once, in the process that ran it.
Executed instructions(const std::string& valgrind, const Scenario& s)
{
    const TempDir out;
    pid_t started = 0;
    {
        Program program(valgrind,
            {.path = s.path,
                .args = {"--tool=callgrind", "--dump-before=fork", "--callgrind-out-file=" + out.path() + "/cg.%p",
                    s.file}});
        started = program.pid();
        s.drive(program);
    }
    // The started process's files are cg.<pid> and cg.<pid>.<part>.
    const std::string own = "cg." + std::to_string(started);
    Executed executed;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        const Count count = read_callgrind(entry.path());
        const long long counted = count.total - (s.idle_loop ? count.main_self : 0);
        const std::string name = entry.path().filename().string();
        executed.all += counted;
        if (name == own || name.starts_with(own + "."))
            executed.started += counted;
    }
    return executed;
}

long peak_memory(const Scenario& s)
{
    Program program(s.file);
    s.drive(program);
    program.wait_exit(60s);
    return program.peak_memory_kib();
}

// Ends a program and everything it started, and collects them, so that
// callgrind has written out every process before its files are read.
void end_all(Program& program)
{
    killpg(program.pid(), SIGTERM);
    program.wait_exit(60s);
    collect_adopted(program.pid(), 60s);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string valgrind = argc > 1 ? argv[1] : "/usr/bin/valgrind";
    // Orphans come to us, so that we can wait until they have ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    const Drive no_input = [](Program& p) { answer(p, "", 60s); };
    const std::vector<Scenario> scenarios = {
        {"empty", EMPTY, no_input},
        {"runcmd", RUNCMD, [](Program& p) { answer(p, "4\n", 60s); }},
        {"cmdmenu", CMDMENU, [](Program& p) { answer(p, "4\n", 60s); }},
        {"tower", TOWER, no_input},
        {"orphan", ORPHAN,
            [](Program& p) {
                p.wait_for("(wenn 1, dann init)", 60s);
                end_all(p);
            }},
        {"zombie", ZOMBIE,
            [](Program& p) {
                p.wait_for("Elternprozess erzeugte", 60s);
                end_all(p);
            }},
        {"sigtoggle", SIGTOGGLE,
            [](Program& p) {
                // Time enough to install the handlers, under valgrind too.
                std::this_thread::sleep_for(3s);
                p.send(SIGINT);
                p.wait_for("abgefangen", 60s);
                end_all(p);
            },
            true},
        {"inputecho", INPUTECHO, [](Program& p) { answer(p, "42 3.5 Anna\n", 60s); }},
    };

    std::printf("%-10s %14s %7s %17s %12s\n", "program", "instructions", "ratio", "started process", "peak memory");
    long long empty = 0;
    for (const Scenario& s : scenarios) {
        const Executed executed = instructions(valgrind, s);
        if (empty == 0)
            empty = executed.all;
        std::printf("%-10s %14lld %7.3f %17lld %8ld KiB%s\n", s.name, executed.all,
            static_cast<double>(executed.all) / static_cast<double>(empty), executed.started, peak_memory(s),
            s.idle_loop ? "  (without its idle loop)" : "");
        std::fflush(stdout);
    }

    // One menu pass in the menu process alone: 200 passes that start a
    // program which exits at once, less a run that ends at the first menu.
    const FakeUtilities utilities;
    fs::create_symlink("/bin/true", utilities.path() + "/who");
    std::string passes;
    for (int i = 0; i < 200; ++i)
        passes += "0\n";
    const auto menu_alone = [&](const std::string& input) {
        const Scenario s{"cmdmenu", CMDMENU, [&](Program& p) { answer(p, input, 60s); }, false, utilities.path()};
        return instructions(valgrind, s).started;
    };
    const long long per_pass = (menu_alone(passes + "4\n") - menu_alone("4\n")) / 200;
    std::printf("\none cmdmenu pass, in the menu process alone: %lld instructions\n", per_pass);
    return 0;
}
