// SPDX-License-Identifier: MIT
#include "proc.h"

#include <libproc2/pids.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "language.h"

namespace procwatch {

namespace {

// What is read of each process, in this order.
pids_item items[] = {PIDS_ID_PID, PIDS_ID_TGID, PIDS_ID_PPID, PIDS_STATE, PIDS_CMD, PIDS_TICS_BEGAN, PIDS_SIGCATCH,
    PIDS_SIGIGNORE, PIDS_SIGBLOCKED, PIDS_SIGPENDING, PIDS_SIGNALS};
enum Item { pid, tgid, ppid, state, cmd, began, caught, ignored, blocked, pending, shared_pending };

SignalSet mask(const char* hex)
{
    return hex == nullptr ? 0 : std::strtoull(hex, nullptr, 16);
}

// libproc2 hands a name over made printable: a control character as '.'
// and, outside a UTF-8 locale, each byte above 0x7f as '?'. Only a name
// that holds either can differ from the kernel's; it is read again as the
// kernel holds it, for the log to escape exactly. Gone meanwhile, the
// process is gone for this look too: libproc2's name would seem an exec.
std::optional<std::string> command(const char* shown, pid_t pid)
{
    std::string name = shown != nullptr ? shown : "";
    if (name.find_first_of(".?") == std::string::npos)
        return name;
    std::string raw = command_of(pid);
    if (raw.empty())
        return std::nullopt;
    return raw;
}

std::vector<Process> processes(const pids_fetch* fetched)
{
    std::vector<Process> result;
    if (fetched == nullptr)
        return result;
    result.reserve(static_cast<std::size_t>(fetched->counts->total));
    for (int i = 0; i < fetched->counts->total; ++i) {
        const pids_stack* stack = fetched->stacks[i];
        const pids_result* at = stack->head;
        // A thread's ID opens /proc/<tid> as well; only whole processes count.
        if (at[pid].result.s_int != at[tgid].result.s_int)
            continue;
        std::optional<std::string> name = command(at[cmd].result.str, at[pid].result.s_int);
        if (!name)
            continue;
        result.push_back({
            .pid = at[pid].result.s_int,
            .ppid = at[ppid].result.s_int,
            .state = static_cast<char>(at[state].result.s_ch),
            .command = std::move(*name),
            .start = at[began].result.ull_int,
            .caught = mask(at[caught].result.str),
            .ignored = mask(at[ignored].result.str),
            .blocked = mask(at[blocked].result.str),
            .pending = mask(at[pending].result.str) | mask(at[shared_pending].result.str),
        });
    }
    return result;
}

} // namespace

ProcessTable::ProcessTable()
{
    if (procps_pids_new(&info_, items, static_cast<int>(std::size(items))) < 0)
        throw std::runtime_error(_("cannot read the process table in /proc"));
}

ProcessTable::~ProcessTable()
{
    procps_pids_unref(&info_);
}

std::vector<Process> ProcessTable::read(const std::vector<pid_t>& pids)
{
    std::vector<Process> result;
    // libproc2 takes a bounded number of PIDs at a time.
    constexpr std::size_t batch = 200;
    std::vector<unsigned> these;
    for (std::size_t first = 0; first < pids.size(); first += batch) {
        these.assign(pids.begin() + static_cast<std::ptrdiff_t>(first),
            pids.begin() + static_cast<std::ptrdiff_t>(std::min(pids.size(), first + batch)));
        const auto part =
            processes(procps_pids_select(info_, these.data(), static_cast<int>(these.size()), PIDS_SELECT_PID));
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

std::vector<Process> ProcessTable::read_all()
{
    return processes(procps_pids_reap(info_, PIDS_FETCH_TASKS_ONLY));
}

namespace {

// The first line of a small file of /proc, without its line break; empty
// when the file is gone.
std::string first_line(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return {};
    char line[128] = "";
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    std::string text = read ? line : "";
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

} // namespace

bool still_runs(pid_t pid)
{
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (file == nullptr)
        return false;
    char text[1024];
    const std::string stat(text, std::fread(text, 1, sizeof text, file));
    std::fclose(file);
    // The name in parentheses may hold anything, a parenthesis too: the
    // state is the field after the last one.
    const auto name_end = stat.rfind(") ");
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
        stat[name_end + 2] != 'X';
}

std::string command_of(pid_t pid)
{
    // A name may hold a line break of its own: all of the file but the
    // kernel's last.
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (file == nullptr)
        return {};
    char name[64];
    std::string text(name, std::fread(name, 1, sizeof name, file));
    std::fclose(file);
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

pid_t tracer_of(pid_t pid)
{
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (file == nullptr)
        return 0;
    pid_t tracer = 0;
    char line[256];
    constexpr std::string_view field = "TracerPid:";
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const std::string_view text(line);
        if (!text.starts_with(field))
            continue;
        const auto digits = text.find_first_not_of(" \t", field.size());
        if (digits != std::string_view::npos)
            std::from_chars(text.data() + digits, text.data() + text.size(), tracer);
        break;
    }
    std::fclose(file);
    return tracer;
}

std::string ptrace_scope()
{
    return first_line("/proc/sys/kernel/yama/ptrace_scope");
}

pid_t last_pid()
{
    // "0.10 0.05 0.01 1/160 4711": the last field is the last PID handed out.
    const std::string text = first_line("/proc/loadavg");
    const auto blank = text.find_last_of(' ');
    if (blank == std::string::npos)
        return 0;
    pid_t last = 0;
    std::from_chars(text.data() + blank + 1, text.data() + text.size(), last);
    return last;
}

std::vector<Process> Looker::look(const Tracker& tracker)
{
    // Few enough new PIDs to read one by one; beyond that, a full scan is cheaper.
    constexpr pid_t most_new = 500;
    const pid_t last = last_pid();
    const bool wrapped = last < last_;
    const bool full = first_ || last == 0 || wrapped || last - last_ > most_new;
    const pid_t since = last_;
    first_ = false;
    last_ = last;
    if (full) {
        ++full_scans_;
        unseen_.clear();
        return table_.read_all();
    }
    std::vector<pid_t> pids = std::exchange(unseen_, {});
    for (const auto& [pid, process] : tracker.followed())
        pids.push_back(pid);
    for (pid_t pid = since + 1; pid <= last; ++pid)
        pids.push_back(pid);
    std::ranges::sort(pids);
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::vector<Process> found = table_.read(pids);
    for (pid_t pid = since + 1; pid <= last; ++pid)
        if (std::ranges::find(found, pid, &Process::pid) == found.end())
            unseen_.push_back(pid);
    return found;
}

} // namespace procwatch
