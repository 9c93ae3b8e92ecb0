// SPDX-License-Identifier: MIT
// procwatch's log as the tests read it: its lines split into fields, the
// waits for a line, and procwatch started on a pipe.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"

namespace watch_log {

using namespace session;

// One log line, split into its fields.
struct Line {
    double time = 0;
    pid_t pid = 0;
    std::string event;
    std::string details;
};

// The log lines in text, as procwatch writes them on standard output, or
// with --run on standard error. Every line must keep the format, and time
// never goes backwards.
inline std::vector<Line> log_lines(const std::string& log)
{
    static const std::regex format(
        R"(([0-9]+\.[0-9]{3}) ([0-9]+) (\S+) )"
        R"((seen|new|exec|state|parent|signal|gone|fork|received|wait|exit|unwatched)(?: (.*))?)");
    std::vector<Line> result;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
        std::smatch field;
        EXPECT_TRUE(std::regex_match(line, field, format)) << line;
        if (field.empty())
            continue;
        result.push_back({std::stod(field[1]), std::stoi(field[2]), field[4], field[5]});
        if (result.size() > 1) {
            EXPECT_LE(result[result.size() - 2].time, result.back().time) << line;
        }
    }
    return result;
}

// The story of the processes in a log: "WHO EVENT DETAILS" for each line,
// with each PID in it named as names gives, and the parents' SIGCHLD left
// out, which comes before or after the wait as the scheduler decides.
inline std::vector<std::string> story(const std::string& log, const std::map<pid_t, std::string>& names)
{
    std::vector<std::string> result;
    for (const Line& line : log_lines(log)) {
        if (line.event == "received" && line.details == "SIGCHLD, default action")
            continue;
        std::string text = names.contains(line.pid) ? names.at(line.pid) : std::to_string(line.pid);
        text += " " + line.event + (line.details.empty() ? "" : " " + line.details);
        for (const auto& [pid, name] : names)
            text = std::regex_replace(text, std::regex("\\b" + std::to_string(pid) + "\\b"), name);
        result.push_back(text);
    }
    return result;
}

// The story of a log without the C library's own signals for its threads,
// whose numbers and handlers differ between its versions.
inline std::vector<std::string> story_without_libc_signals(
    const std::string& log, const std::map<pid_t, std::string>& names)
{
    static const std::regex libc_signal(R"( signal SIG3[23] )");
    static const std::regex libc_handler(R"(, SIG3[23] caught)");
    std::string kept;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);)
        if (!std::regex_search(line, libc_signal))
            kept += std::regex_replace(line, libc_handler, "") + "\n";
    return story(kept, names);
}

// The PIDs that the log's fork lines name, in their order.
inline std::vector<pid_t> forked_children(const std::string& log)
{
    static const std::regex fork(R"( fork child ([0-9]+)\n)");
    std::vector<pid_t> children;
    for (std::sregex_iterator it(log.begin(), log.end(), fork), end; it != end; ++it)
        children.push_back(std::stoi((*it)[1]));
    return children;
}

inline std::vector<Line> log_of(const Program& procwatch)
{
    return log_lines(procwatch.output());
}

// " PID COMMAND EVENT DETAILS\n": a whole log line after its time; or its
// start, when rest ends in a comma.
inline std::string entry(pid_t pid, const std::string& rest)
{
    std::string text(" ");
    text.append(std::to_string(pid)).append(" ").append(rest);
    if (!rest.ends_with(","))
        text.append("\n");
    return text;
}

inline bool logged(const Program& procwatch, pid_t pid, const std::string& rest)
{
    return procwatch.output().find(entry(pid, rest)) != std::string::npos;
}

inline bool wait_logged(Program& procwatch, pid_t pid, const std::string& rest, milliseconds limit = 5s)
{
    return procwatch.wait_for(entry(pid, rest), limit);
}

// Waits until the program, by now under name, sleeps where only the test
// wakes it (reading its input, in sleep, held in a write): procwatch's first
// look then finds it asleep, however late the scheduler lets it get there.
inline bool asleep(const Program& program, const std::string& name, milliseconds limit = 10s)
{
    return eventually(
        [&] { return proc_status(program.pid(), "Name") == name && proc_state(program.pid()) == 'S'; }, limit);
}

inline Program watch(std::vector<std::string> args, Screen screen = Screen::pipe)
{
    return Program(PROCWATCH, {.screen = screen, .args = std::move(args)});
}

inline const std::string me = std::to_string(getpid());

// How procwatch says it hears with its kernel programs. A kernel that
// refuses fentry and fexit programs, as bpftool finds, takes the rest, and
// procwatch says what that costs.
inline const std::string& bpf_hearing()
{
    static const std::string line = [] {
        const Result probe = run(TOOL_BPFTOOL, "", {.args = {"feature", "probe", "kernel"}}, 30s);
        EXPECT_EQ(probe.ending, exited(0)) << probe.errors;
        return probe.output.find("eBPF program_type tracing is available\n") != std::string::npos
            ? std::string("procwatch: following every event (bpf)\n")
            : std::string("procwatch: every event (bpf); sigactions told late, waits inferred (the kernel refuses "
                          "fentry)\n");
    }();
    return line;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool address_sanitizer = false;
#endif

// Under AddressSanitizer the demonstrations would catch SIGSEGV, SIGBUS and
// SIGFPE, and procwatch would rightly say so; these keep them at the
// default, as the programs ship. Elsewhere the setting is never read.
inline const std::vector<std::string> as_shipped = {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0"};

} // namespace watch_log
