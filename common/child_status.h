// SPDX-License-Identifier: MIT
// What a parent needs to learn how its children ended.
#pragma once

#include <csignal>

// Puts SIGCHLD back to its default action. An ignored SIGCHLD survives exec,
// and a process that inherits it has its ended children discarded at once:
// no zombie stays, and wait has no status to report.
inline void keep_child_status()
{
    std::signal(SIGCHLD, SIG_DFL);
}

// The child exit code: bits 8 to 15 of the status word from wait, that is
// the value a child passed to exit, and 0 for a child that a signal ended.
constexpr int child_exit_code(int status)
{
    return (status & 0xff00) >> 8;
}
