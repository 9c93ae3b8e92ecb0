// SPDX-License-Identifier: MIT
#include "trace_calls.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>

namespace procwatch {

namespace {

// The kernel's signal() gives System V's semantics: SA_ONESHOT | SA_NOMASK.
constexpr std::uint64_t system_v_flags = SA_RESETHAND | SA_NODEFER;

// Copies a Word out of peeked bytes, or gives nothing when they end too early: a 4-byte Word at
// offset 8 needs at least 12 bytes. memcpy is used because the offset need not suit the Word's
// alignment.
template <typename Word>
std::optional<Word> word_at(const std::vector<unsigned char>& memory, std::size_t offset)
{
    Word word{};
    if (memory.size() < offset + sizeof word)
        return std::nullopt;
    std::memcpy(&word, memory.data() + offset, sizeof word);
    return word;
}

// The sizes the trace reads: siginfo is 128 bytes in both ABIs.
constexpr std::size_t siginfo_size = 128;
constexpr std::size_t name_size = 16;

} // namespace

// A call number has meaning only within its ABI: 4 is write for i386 but stat for x86-64. So
// compat is tested first, and its switch never falls through to the SYS_ numbers below.
Call call_of(long number, bool compat)
{
    if (compat) {
        switch (number) {
        case i386::waitpid:
            return Call::waitpid;
        case i386::signal:
            return Call::signal;
        case i386::sigaction:
            return Call::sigaction;
        case i386::wait4:
            return Call::wait4;
        case i386::prctl:
            return Call::prctl;
        case i386::rt_sigaction:
            return Call::rt_sigaction;
        case i386::waitid:
            return Call::waitid;
        default:
            return Call::none;
        }
    }
    switch (number) {
    case SYS_wait4:
        return Call::wait4;
    case SYS_waitid:
        return Call::waitid;
    case SYS_rt_sigaction:
        return Call::rt_sigaction;
    case SYS_prctl:
        return Call::prctl;
    default:
        return Call::none;
    }
}

// Says which bytes of the program's memory the other functions here need for a call. A null
// pointer gives nothing to read, as when wait4 is called without a place for the status.
std::optional<Peek> peek_of(Call call, const Args& args, bool compat)
{
    // A pointer of a 32-bit program is its argument's low half.
    const std::size_t word = compat ? 4 : 8;
    switch (call) {
    case Call::wait4:
    case Call::waitpid:
        return args[1] != 0 ? std::optional(Peek{args[1], sizeof(int)}) : std::nullopt;
    case Call::waitid:
        return args[2] != 0 ? std::optional(Peek{args[2], siginfo_size}) : std::nullopt;
    // 16 bytes for a 64-bit program, 8 for a 32-bit one; action_flags relies on this layout.
    case Call::rt_sigaction:
        // The handler, then the flags.
        return args[1] != 0 ? std::optional(Peek{args[1], 2 * word}) : std::nullopt;
    case Call::sigaction:
        // The old form: the handler, the mask, then the flags.
        return args[1] != 0 ? std::optional(Peek{args[1], 3 * word}) : std::nullopt;
    case Call::prctl:
        return args[0] == PR_SET_NAME && args[1] != 0 ? std::optional(Peek{args[1], name_size}) : std::nullopt;
    case Call::signal:
    case Call::none:
        return std::nullopt;
    }
    return std::nullopt;
}

// For a 64-bit program the pid is at 16, the uid at 20 and the status at 24, so 28 bytes are
// needed; for a 32-bit one all three lie 4 bytes lower.
std::optional<ChildInfo> child_info(const std::vector<unsigned char>& memory, bool compat)
{
    // si_signo, si_errno and si_code, then the union: si_pid, si_uid and
    // si_status, which a 64-bit siginfo aligns to 8 bytes.
    const std::size_t pid_at = compat ? 12 : 16;
    const auto code = word_at<std::int32_t>(memory, 8);
    const auto pid = word_at<std::int32_t>(memory, pid_at);
    const auto status = word_at<std::int32_t>(memory, pid_at + 8);
    // Tests whether each word could be read, not its value: a pid of 0, as waitid leaves with
    // WNOHANG when no child is ready, is passed on to the caller.
    if (!code || !pid || !status)
        return std::nullopt;
    return ChildInfo{*pid, *code, *status};
}

std::optional<std::uint64_t> action_flags(Call call, const std::vector<unsigned char>& memory, bool compat)
{
    const std::size_t word = compat ? 4 : 8;
    // In a 32-bit program this is 8 for the old form and 4 for rt_sigaction.
    const std::size_t flags_at = call == Call::sigaction ? 2 * word : word;
    // signal() passes no structure, so its flags are fixed and memory may be empty.
    if (call == Call::signal)
        return system_v_flags;
    if (call != Call::rt_sigaction && call != Call::sigaction)
        return std::nullopt;
    // The flags are 4 bytes wide here; reading 8 at offset 4 would overrun the 8 bytes peeked and
    // give nothing.
    if (compat) {
        const auto flags = word_at<std::uint32_t>(memory, flags_at);
        return flags ? std::optional<std::uint64_t>(*flags) : std::nullopt;
    }
    return word_at<std::uint64_t>(memory, flags_at);
}

// Gives 0, which is no signal's number, for calls that set no action.
int signal_of(Call call, const Args& args)
{
    return call == Call::rt_sigaction || call == Call::sigaction || call == Call::signal ? static_cast<int>(args[0])
                                                                                         : 0;
}

std::optional<std::string> given_name(Call call, const Args& args, const std::vector<unsigned char>& memory)
{
    if (call != Call::prctl || args[0] != PR_SET_NAME || memory.empty())
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(memory.data());
    // The kernel keeps 15 characters and a terminator, so a longer name is cut the same way, and
    // strnlen stays within a shorter peek.
    return std::string(text, strnlen(text, std::min<std::size_t>(memory.size(), name_size - 1)));
}

} // namespace procwatch
