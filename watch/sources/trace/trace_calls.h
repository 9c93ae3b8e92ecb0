// SPDX-License-Identifier: MIT
// The system calls a trace stops at, known by what they do rather than by
// their number, in the native ABI and in the 32-bit one of x86-64, whose
// numbers and layouts in memory differ: where each keeps what the trace
// reads, and what that memory says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace procwatch {

enum class Call { none, wait4, waitpid, waitid, rt_sigaction, sigaction, signal, prctl };

using Args = std::array<std::uint64_t, 6>;

// The call with this number; compat: made by a 32-bit program.
Call call_of(long number, bool compat);

// i386's numbers of those calls, from the kernel's syscall_32.tbl; what a
// 32-bit program on x86-64 calls them.
namespace i386 {
constexpr long waitpid = 7;
constexpr long signal = 48;
constexpr long sigaction = 67;
constexpr long wait4 = 114;
constexpr long prctl = 172;
constexpr long rt_sigaction = 174;
constexpr long waitid = 284;
} // namespace i386

// Where in the tracee's memory a call's result lies.
struct Peek {
    std::uint64_t address = 0;
    std::size_t size = 0;
};
std::optional<Peek> peek_of(Call call, const Args& args, bool compat);

// What a waitid's siginfo says of the child it is about.
struct ChildInfo {
    int pid = 0;
    int code = 0; // CLD_EXITED, CLD_KILLED, ...
    int status = 0;
};
std::optional<ChildInfo> child_info(const std::vector<unsigned char>& memory, bool compat);

// The flags of the disposition that a sigaction call set, from the new
// action in memory; signal() sets those of System V, SA_RESETHAND among them.
std::optional<std::uint64_t> action_flags(Call call, const std::vector<unsigned char>& memory, bool compat);

// The signal whose disposition the call changes.
int signal_of(Call call, const Args& args);

// The name prctl gave, at most 15 bytes as the kernel keeps it.
std::optional<std::string> given_name(Call call, const Args& args, const std::vector<unsigned char>& memory);

} // namespace procwatch
