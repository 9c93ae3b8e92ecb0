// SPDX-License-Identifier: MIT
// Why procwatch --attach does not trace a process, and the status it ends
// with then: worded from what /proc and the kernel said, so that every
// reason reads right without a machine that has it.
#pragma once

#include <array>
#include <string>

namespace procwatch {

// The exit statuses of a refused --attach, one for each reason.
namespace attach_status {
constexpr int no_process = 3;
constexpr int not_allowed = 4;
constexpr int traced = 5;
constexpr int kernel_thread = 6;
constexpr int own = 7; // procwatch itself or one of its ancestors
} // namespace attach_status

// A process's user IDs, as /proc/<pid>/status lists them: real, effective,
// saved and file system.
using UserIds = std::array<long, 4>;

// Why the kernel did not let procwatch, running as user own, trace a
// process of these users, with Yama's kernel.yama.ptrace_scope at scope
// (empty where there is no Yama); after "cannot attach to PID (COMMAND): ".
// Each reason names the ways out that work there.
std::string not_allowed(const UserIds& process, long own, const std::string& scope);

// What kernel.yama.ptrace_scope allows at this value, and the ways out.
std::string yama_says(const std::string& scope);

} // namespace procwatch
