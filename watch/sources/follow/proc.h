// SPDX-License-Identifier: MIT
// Looking at the kernel's process table through libproc2, the library
// behind ps and top.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core.h"

struct pids_info;

namespace procwatch {

class ProcessTable {
public:
    ProcessTable(); // throws std::runtime_error when /proc cannot be read
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // The processes with these PIDs; one that is gone, or a thread's ID,
    // is left out.
    std::vector<Process> read(const std::vector<pid_t>& pids);
    // Every process on the system.
    std::vector<Process> read_all();

private:
    pids_info* info_ = nullptr;
};

// The command name of a process, from /proc/<pid>/comm; empty when it is gone.
std::string command_of(pid_t pid);

// Whether pid is a process that has not ended, from /proc/<pid>/stat.
bool still_runs(pid_t pid);

// The PID of the process that traces this one, from /proc/<pid>/status;
// 0 when none does or it is gone.
pid_t tracer_of(pid_t pid);

// kernel.yama.ptrace_scope, as written in /proc/sys; empty without Yama.
std::string ptrace_scope();

// The PID the kernel handed out last, from /proc/loadavg; 0 when unknown.
pid_t last_pid();

// One look for the tracker: the followed processes again, and those that
// may have started since the last look. Only when the kernel has handed out
// PIDs since then are they read, and only those, unless too many were
// handed out or the numbers wrapped around: then every process is read.
class Looker {
public:
    explicit Looker(ProcessTable& table) : table_(table) {}
    std::vector<Process> look(const Tracker& tracker);
    int full_scans() const { return full_scans_; }

private:
    ProcessTable& table_;
    pid_t last_ = 0;
    bool first_ = true;
    int full_scans_ = 0;
    // New PIDs that the last look did not find: a fork has its PID a
    // moment before its process shows in /proc, so the next look asks once more.
    std::vector<pid_t> unseen_;
};

} // namespace procwatch
