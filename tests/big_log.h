// SPDX-License-Identifier: MIT
// A long made-up log, as --run would write it for a program that keeps up
// to alive children at once and makes processes of them in all: each child
// forked, exec'd, signalled again and again, exited, collected and gone.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>

namespace session {

inline std::string big_log(std::size_t events, int processes, int alive)
{
    std::string log;
    std::size_t written = 0;
    double time = 0;
    const auto line = [&](int pid, const char* command, const std::string& rest) {
        char head[64];
        std::snprintf(head, sizeof head, "%.3f %d %s ", time, pid, command);
        log.append(head).append(rest).append("\n");
        ++written;
        // Now and then a long pause, as a demonstration that sleeps.
        time += written % 997 == 0 ? 2.5 : 0.001;
    };
    const int parent = 1000;
    std::deque<int> children;
    const auto collect = [&] {
        const int child = children.front();
        children.pop_front();
        line(child, "sleep", "exit code 0");
        line(parent, "server", "wait collected " + std::to_string(child) + ", status 0x0000, exit code 0");
        line(child, "sleep", "gone");
    };
    line(parent, "server", "new parent 1, state S (sleeping)");
    // What is left for the signals once every child's own lines are counted.
    const std::size_t own = 3 + 6 * static_cast<std::size_t>(processes - 1);
    const std::size_t signals = events > own ? events - own : 0;
    std::size_t sent = 0;
    for (int i = 1; i < processes; ++i) {
        if (static_cast<int>(children.size()) + 1 >= alive)
            collect();
        const int child = parent + i;
        line(parent, "server", "fork child " + std::to_string(child));
        line(child, "server", "new parent " + std::to_string(parent) + ", state R (running)");
        line(child, "sleep", "exec server -> sleep");
        children.push_back(child);
        for (; sent < signals * static_cast<std::size_t>(i) / static_cast<std::size_t>(processes - 1); ++sent)
            line(children[sent % children.size()], "sleep", "received SIGUSR1, caught");
    }
    while (!children.empty())
        collect();
    line(parent, "server", "exit code 0");
    line(parent, "server", "gone");
    return log;
}

} // namespace session
