// SPDX-License-Identifier: MIT
#include "attach_refusal.h"

#include <algorithm>

namespace procwatch {

namespace {

constexpr const char* ways_out = "run procwatch as root, or start the program under procwatch --run";

} // namespace

std::string yama_says(const std::string& scope)
{
    const std::string said = "kernel.yama.ptrace_scope is " + scope;
    if (scope == "1")
        return said + ": a process may trace only its own descendants; " + ways_out;
    // Under 2 a traced child needs the privilege as much as an attach does.
    if (scope == "2")
        return said + ": only root may trace a process, under --run too; run procwatch as root";
    if (scope == "3")
        return said +
            ": no process may trace another, not even as root, until the machine restarts; procwatch "
            "without --attach and --run only looks";
    return said + "; " + ways_out;
}

std::string not_allowed(const UserIds& process, long own, const std::string& scope)
{
    // Root may trace any user's process: only Yama stops it.
    if (own != 0) {
        if (process[0] != own)
            return "it is user " + std::to_string(process[0]) + "'s process, and procwatch runs as user " +
                std::to_string(own) + "; " + ways_out;
        const auto* const other = std::ranges::find_if(process, [own](long user) { return user != own; });
        if (other != process.end())
            return "it changed its user to " + std::to_string(*other) + " by a set-user-ID program; " + ways_out;
    }
    if (!scope.empty() && scope != "0")
        return yama_says(scope);
    // Its users are ours, and nothing else the kernel checks shows in /proc.
    return "the kernel does not let it be traced: it was another user's before, or it asked not to be; " +
        std::string(ways_out);
}

} // namespace procwatch
