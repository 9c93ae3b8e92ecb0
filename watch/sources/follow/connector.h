// SPDX-License-Identifier: MIT
// The kernel's process-events connector: a netlink socket on which the
// kernel tells every fork, exec, exit and new name on the system as it
// happens. Listening takes CAP_NET_ADMIN.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "follow.h"

namespace procwatch {

class Connector {
public:
    // Listening to the events, or nothing when the kernel refuses: no
    // privilege, or a kernel built without them.
    static std::unique_ptr<Connector> open();
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    int fd() const { return fd_; }
    // Every message waiting, without blocking. lost is set when the kernel
    // had to drop some because the socket's buffer was full. An exec's new
    // name is read only for a process that wanted names, or a child of one.
    std::vector<KernelEvent> read(bool& lost, const std::function<bool(pid_t)>& wanted) const;

private:
    explicit Connector(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool listening_ = false;
};

} // namespace procwatch
