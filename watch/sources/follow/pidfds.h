// SPDX-License-Identifier: MIT
// A pidfd for each process whose end or collection procwatch waits for: the
// kernel makes it readable the moment the whole process has ended and
// reports a hang-up once it has been collected, to anyone, parent or not;
// an older kernel only answers when asked whether it has been collected.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <vector>

namespace procwatch {

class Pidfds {
public:
    Pidfds() = default;
    ~Pidfds();
    Pidfds(const Pidfds&) = delete;
    Pidfds& operator=(const Pidfds&) = delete;

    enum class Watch { watching, collected, unavailable };
    // Waits for pid's end when ends is set, else for its collection alone.
    Watch watch(pid_t pid, bool ends);
    void forget(pid_t pid);
    bool holds(pid_t pid) const { return fds_.contains(pid); }
    std::vector<pid_t> held() const;

    // One poll entry for each pidfd, in the order of pids.
    void add_to(std::vector<pollfd>& fds, std::vector<pid_t>& pids) const;
    // After a process's end has been told: from now on its collection alone.
    void ended(pid_t pid);

    // Whether every thread of the process has ended, or it has been collected.
    static bool has_ended(pid_t pid);
    // Whether it has not been collected yet.
    bool exists(pid_t pid) const;
    // The status word of an ended process, where the kernel gives it: to
    // anyone once it has been collected (Linux 6.15), and of a zombie to
    // whoever may read its state.
    std::optional<int> status(pid_t pid) const;

private:
    struct Held {
        int fd = -1;
        bool ends = false;
    };
    std::map<pid_t, Held> fds_;
};

} // namespace procwatch
