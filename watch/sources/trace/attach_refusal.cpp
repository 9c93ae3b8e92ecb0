// SPDX-License-Identifier: MIT
#include "attach_refusal.h"

#include <algorithm>

#include "language.h"

namespace procwatch {

namespace {

constexpr const char* ways_out = N_("run procwatch as root, or start the program under procwatch --run");

} // namespace

std::string yama_says(const std::string& scope)
{
    if (scope == "1")
        return filled(_("kernel.yama.ptrace_scope is %s: a process may trace only its own descendants; %s"),
            {scope, gettext(ways_out)});
    // Under 2 a traced child needs the privilege as much as an attach does.
    if (scope == "2")
        return filled(
            _("kernel.yama.ptrace_scope is %s: only root may trace a process, under --run too; run procwatch as root"),
            {scope});
    if (scope == "3")
        return filled(_("kernel.yama.ptrace_scope is %s: no process may trace another, not even as root, until the "
                        "machine restarts; procwatch without --attach and --run only looks"),
            {scope});
    return filled(_("kernel.yama.ptrace_scope is %s; %s"), {scope, gettext(ways_out)});
}

std::string not_allowed(const UserIds& process, long own, const std::string& scope)
{
    // Root may trace any user's process: only Yama stops it.
    if (own != 0) {
        if (process[0] != own)
            return filled(_("it is user %s's process, and procwatch runs as user %s; %s"),
                {std::to_string(process[0]), std::to_string(own), gettext(ways_out)});
        const auto* const other = std::ranges::find_if(process, [own](long user) { return user != own; });
        if (other != process.end())
            return filled(_("it changed its user to %s by a set-user-ID program; %s"),
                {std::to_string(*other), gettext(ways_out)});
    }
    if (!scope.empty() && scope != "0")
        return yama_says(scope);
    // Its users are ours, and nothing else the kernel checks shows in /proc.
    return filled(_("the kernel does not let it be traced: it was another user's before, or it asked not to be; %s"),
        {gettext(ways_out)});
}

} // namespace procwatch
