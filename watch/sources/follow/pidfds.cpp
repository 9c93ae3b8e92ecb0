// SPDX-License-Identifier: MIT
#include "pidfds.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace procwatch {

namespace {

// Linux 6.15's PIDFD_GET_INFO, newer than Debian 12's headers: the layout of
// its first version (64 bytes) and its request number, from the kernel's
// include/uapi/linux/pidfd.h.
#ifndef PIDFD_INFO_EXIT
#define PIDFD_INFO_EXIT (1UL << 3)
struct pidfd_info {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::int32_t exit_code;
};
#define PIDFD_GET_INFO _IOWR(0xFF, 11, struct pidfd_info)
#endif

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A hang-up where the kernel reports one; a kernel that does not (Linux
// 6.1, for one) finds no process for a signal 0 once it is collected.
bool hung_up(int fd)
{
    pollfd entry{fd, 0, 0};
    if (poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0)
        return true;
    return syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno == ESRCH;
}

// Whether our user may read a zombie's exit code in /proc/<pid>/stat, which
// shows 0 to anyone else: the same user in all its user IDs, or root.
bool may_read_exit_code(pid_t pid)
{
    if (geteuid() == 0)
        return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream ids(line.substr(4));
        for (uid_t id = 0; ids >> id;)
            if (id != geteuid())
                return false;
        return true;
    }
    return false;
}

} // namespace

Pidfds::~Pidfds()
{
    for (const auto& [pid, entry] : fds_)
        close(entry.fd);
}

Pidfds::Watch Pidfds::watch(pid_t pid, bool ends)
{
    const int fd = pidfd_open(pid);
    if (fd < 0)
        return errno == ESRCH ? Watch::collected : Watch::unavailable;
    fds_[pid] = {fd, ends};
    return Watch::watching;
}

void Pidfds::forget(pid_t pid)
{
    if (const auto found = fds_.find(pid); found != fds_.end()) {
        close(found->second.fd);
        fds_.erase(found);
    }
}

std::vector<pid_t> Pidfds::held() const
{
    std::vector<pid_t> pids;
    for (const auto& [pid, entry] : fds_)
        pids.push_back(pid);
    return pids;
}

void Pidfds::add_to(std::vector<pollfd>& fds, std::vector<pid_t>& pids) const
{
    for (const auto& [pid, entry] : fds_) {
        // A hang-up is reported whatever is asked for.
        fds.push_back({entry.fd, static_cast<short>(entry.ends ? POLLIN : 0), 0});
        pids.push_back(pid);
    }
}

void Pidfds::ended(pid_t pid)
{
    if (const auto found = fds_.find(pid); found != fds_.end())
        found->second.ends = false;
}

bool Pidfds::has_ended(pid_t pid)
{
    const int fd = pidfd_open(pid);
    if (fd < 0)
        return errno == ESRCH;
    pollfd entry{fd, POLLIN, 0};
    const bool done = poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0;
    close(fd);
    return done;
}

bool Pidfds::exists(pid_t pid) const
{
    if (const auto found = fds_.find(pid); found != fds_.end())
        return !hung_up(found->second.fd);
    return kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<int> Pidfds::status(pid_t pid) const
{
    const auto found = fds_.find(pid);
    const auto reaped_status = [&]() -> std::optional<int> {
        pidfd_info info{};
        info.mask = PIDFD_INFO_EXIT;
        if (found != fds_.end() && ioctl(found->second.fd, PIDFD_GET_INFO, &info) == 0 &&
            (info.mask & PIDFD_INFO_EXIT) != 0)
            return info.exit_code;
        return std::nullopt;
    };
    if (const auto word = reaped_status())
        return word;
    if (may_read_exit_code(pid)) {
        // The last field of /proc/<pid>/stat: the status word as wait(2) reports it.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        if (const auto blank = text.find_last_of(' '); !text.empty() && blank != std::string::npos)
            return std::stoi(text.substr(blank + 1));
    }
    // Collected while we asked: the kernel keeps the status for the pidfd now.
    return reaped_status();
}

} // namespace procwatch
