// SPDX-License-Identifier: MIT
#include "trace_records.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <utility>

namespace records {

namespace {

// Turns two differently worded traces into the same text lines, so that a plain comparison of two
// vectors tells whether they agree. Both readers go through their log line by line, pass over what
// no pattern matches and gather what they learn in a map from PID to Record, which lines_of writes
// out at the end. The strace side needs two steps before that: broken calls are joined, and thread
// IDs are traced back to their process. It also rebuilds status words from strace's symbolic text,
// which the procwatch log carries ready in hex.
struct Record {
    // cppcheck-suppress unusedStructMember ; read by lines_of through a structured binding
    std::vector<std::string> names;
    // Stays "none" when the log shows no end, in both readers alike.
    std::string exit = "none";
    std::string collected = "none";
};

std::vector<std::string> lines_of(const std::map<pid_t, Record>& processes)
{
    std::vector<std::string> result;
    for (const auto& [pid, record] : processes) {
        std::string text = "exec";
        for (const std::string& name : record.names)
            text += " " + name;
        result.push_back(text + "; exit " + record.exit + "; collected " + record.collected);
    }
    // The map is in PID order, which changes between runs; sorting by text removes that. Equal
    // lines are kept, so two like processes give two lines.
    std::ranges::sort(result);
    return result;
}

std::string hex(int status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(status) & 0xffffU);
    return text;
}

int signal_number(const std::string& name)
{
    // sigabbrev_np gives "INT" for 2, without the prefix, and null for a number it has no name
    // for. 0 means that no name matched.
    for (int signal = 1; signal < 65; ++signal)
        if (const char* abbreviation = sigabbrev_np(signal);
            abbreviation != nullptr && name == "SIG" + std::string(abbreviation))
            return signal;
    return 0;
}

std::string match(const std::string& text, const std::regex& pattern)
{
    std::smatch found;
    // Patterns passed here need a first group that takes at least one character, so that an empty
    // result can only mean no match.
    return std::regex_search(text, found, pattern) ? found[1].str() : "";
}

// The command name that an exec of path gives: its last part, at most 15
// characters as the kernel keeps it.
std::string command_of(const std::string& path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
    return path.substr(path.find_last_of('/') + 1).substr(0, 15);
}

// The status word a wait4 or waitid of strace's line collected; empty for
// none, or for a child that only stopped or went on.
std::string status_word(const std::string& call)
{
    static const std::regex code(R"(WEXITSTATUS\(s\) == ([0-9]+))");
    static const std::regex signal(R"(WTERMSIG\(s\) == (SIG[A-Z0-9]+))");
    static const std::regex si_code(R"(si_code=(CLD_[A-Z]+))");
    static const std::regex si_status(R"(si_status=([A-Z0-9]+))");
    if (call.starts_with("wait4(")) {
        // A wait status holds the exit code in its second byte: 3 becomes 0x0300.
        if (const std::string number = match(call, code); !number.empty())
            return hex(std::stoi(number) << 8);
        // The signal sits in the low bits, with 0x80 added for a core dump: SIGSEGV, 11, dumped
        // gives 0x008b.
        if (const std::string name = match(call, signal); !name.empty())
            return hex(signal_number(name) | (call.find("WCOREDUMP") != std::string::npos ? 0x80 : 0));
        return "";
    }
    const std::string how = match(call, si_code);
    const std::string status = match(call, si_status);
    // WNOWAIT leaves the child to be waited for again, so that call collected nothing.
    if (call.find("WNOWAIT") != std::string::npos || status.empty())
        return "";
    if (how == "CLD_EXITED")
        return hex(std::stoi(status) << 8);
    // The status may be a name or a number, and std::stoi throws on a name.
    const int number = status.starts_with("SIG") ? signal_number(status) : std::stoi(status);
    if (how == "CLD_KILLED" || how == "CLD_DUMPED")
        return hex(number | (how == "CLD_DUMPED" ? 0x80 : 0));
    return "";
}

// strace's lines as whole calls, each with its thread: a call that another
// thread's line broke in two is put together again. An exec from a thread
// that is not the first ends under the process's PID.
std::vector<std::pair<pid_t, std::string>> whole_calls(const std::string& log)
{
    static const std::regex line(R"(^([0-9]+) +(.*)$)");
    static const std::regex resumed(R"(^<\.\.\. ([a-z0-9_]+) resumed>(.*)$)");
    std::vector<std::pair<pid_t, std::string>> calls;
    std::map<pid_t, std::string> pending;
    std::istringstream text(log);
    for (std::string entry; std::getline(text, entry);) {
        std::smatch field;
        if (!std::regex_match(entry, field, line))
            continue;
        const pid_t tid = std::stoi(field[1]);
        std::string rest = field[2];
        const std::string unfinished = " <unfinished ...>";
        if (rest.ends_with(unfinished)) {
            // Held back until its resumed line comes; a call that never resumes is not returned.
            pending[tid] = rest.substr(0, rest.size() - unfinished.size());
            continue;
        }
        if (std::smatch part; std::regex_match(rest, part, resumed)) {
            auto begun = pending.find(tid);
            // The thread ID has changed after such an exec, so the call is sought by name. The "("
            // keeps clone from matching clone3.
            if (begun == pending.end())
                begun = std::ranges::find_if(
                    pending, [&](const auto& p) { return p.second.starts_with(part[1].str() + "("); });
            if (begun == pending.end())
                continue;
            rest = begun->second + part[2].str();
            pending.erase(begun);
        }
        calls.emplace_back(tid, rest);
    }
    return calls;
}

} // namespace

std::vector<std::string> from_procwatch(const std::string& log)
{
    static const std::regex line(R"(^[0-9]+\.[0-9]{3} ([0-9]+) (\S+) (\S+)(?: (.*))?$)");
    static const std::regex collected(R"(^collected ([0-9]+), status (0x[0-9a-f]{4}),)");
    std::map<pid_t, Record> processes;
    pid_t started = 0;
    std::istringstream text(log);
    for (std::string entry; std::getline(text, entry);) {
        std::smatch field;
        if (!std::regex_match(entry, field, line))
            continue;
        const pid_t pid = std::stoi(field[1]);
        const std::string event = field[3];
        const std::string details = field[4];
        if (event == "new" && started == 0) {
            started = pid;
            processes[pid].names.push_back(field[2]);
        } else if (event == "new") {
            // Indexing alone creates the record, so a child that does nothing more still gets
            // "exec; exit none; collected none".
            processes[pid];
        } else if (event == "exec") {
            processes[pid].names.push_back(details.substr(details.find(" -> ") + 4));
        } else if (event == "exit") {
            processes[pid].exit = details;
        } else if (std::smatch part; event == "wait" && std::regex_search(details, part, collected)) {
            // The record is the collected child's, not that of the process whose line this is.
            processes[std::stoi(part[1])].collected = part[2];
        }
    }
    return lines_of(processes);
}

std::vector<std::string> from_strace(const std::string& log)
{
    static const std::regex made(R"(^(?:clone|clone3|fork|vfork)\(.* = ([0-9]+)$)");
    // The delimiter re is needed because the pattern itself contains )" and would end a plain raw
    // string. Failed execs do not end in "= 0" and are left out.
    static const std::regex executed(R"re(^execve(?:at)?\((?:[^,]*, )?"([^"]*)".* = 0$)re");
    static const std::regex collected(R"(^(?:wait4|waitid)\(.* = ([0-9]+)$)");
    static const std::regex si_pid(R"(si_pid=([0-9]+))");
    static const std::regex ended(R"(^\+\+\+ (exited with|killed by) ([A-Z0-9]+))");
    const auto calls = whole_calls(log);

    // First which thread belongs to which process, whatever the order of
    // the lines.
    std::map<pid_t, pid_t> maker_of_thread;
    for (const auto& [tid, call] : calls)
        if (std::smatch field; std::regex_match(call, field, made) && call.find("CLONE_THREAD") != std::string::npos)
            maker_of_thread[std::stoi(field[1])] = tid;
    // Follows makers upwards until an ID that is no thread: if 10 made thread 11 and 11 made
    // thread 12, 12 gives 10.
    const auto process_of = [&](pid_t tid) {
        for (auto it = maker_of_thread.find(tid); it != maker_of_thread.end(); it = maker_of_thread.find(tid))
            tid = it->second;
        return tid;
    };

    std::map<pid_t, Record> processes;
    for (const auto& [tid, call] : calls) {
        const pid_t pid = process_of(tid);
        std::smatch field;
        if (std::regex_search(call, field, ended)) {
            // A further thread's end is not the end of its process.
            if (pid == tid)
                processes[pid].exit = (field[1] == "exited with" ? "code " : "killed by ") + field[2].str();
        } else if (std::regex_match(call, field, executed)) {
            processes[pid].names.push_back(command_of(field[1]));
        } else if (std::regex_match(call, field, collected)) {
            const std::string status = status_word(call);
            // waitid returns 0 on success and names the child in si_pid, while wait4 returns the
            // child's PID.
            const std::string child = call.starts_with("waitid(") ? match(call, si_pid) : field[1].str();
            // A wait4 with WNOHANG returns 0 when no child is ready, which must not become a
            // record.
            if (!status.empty() && !child.empty() && child != "0")
                processes[std::stoi(child)].collected = status;
        }
    }
    return lines_of(processes);
}

} // namespace records
