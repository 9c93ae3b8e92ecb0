// SPDX-License-Identifier: MIT
#include "connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>

#include "proc.h"

namespace procwatch {

namespace {

constexpr std::size_t header_size = sizeof(nlmsghdr) + sizeof(cn_msg);

bool tell_kernel(int fd, proc_cn_mcast_op op)
{
    alignas(nlmsghdr) unsigned char message[header_size + sizeof op] = {};
    const nlmsghdr header{.nlmsg_len = sizeof message,
        .nlmsg_type = NLMSG_DONE,
        .nlmsg_flags = 0,
        .nlmsg_seq = 0,
        .nlmsg_pid = static_cast<__u32>(getpid())};
    cn_msg body{};
    body.id = {CN_IDX_PROC, CN_VAL_PROC};
    body.len = sizeof op;
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + sizeof header, &body, sizeof body);
    std::memcpy(message + header_size, &op, sizeof op);
    return send(fd, message, sizeof message, 0) == static_cast<ssize_t>(sizeof message);
}

// Appends the event in one netlink message, if it is one procwatch uses.
// Reading the new name of every exec on the system would cost more than
// all the rest: it is read for those wanted, and for the children of the
// wanted whose forks came in the same read, before or after the exec.
struct Names {
    const std::function<bool(pid_t)>& wanted;
    std::set<pid_t> children = {};
    std::map<pid_t, std::size_t> unnamed = {}; // the exec events of this read not named yet
};

void parse(
    const unsigned char* data, std::size_t size, std::vector<KernelEvent>& events, bool& acknowledged, Names& names)
{
    cn_msg body{};
    proc_event event{};
    if (size < header_size)
        return;
    std::memcpy(&body, data + sizeof(nlmsghdr), sizeof body);
    if (body.id.idx != CN_IDX_PROC || body.id.val != CN_VAL_PROC)
        return;
    std::memcpy(&event, data + header_size, std::min<std::size_t>(sizeof event, size - header_size));
    using Type = KernelEvent::Type;
    KernelEvent told{.ns = event.timestamp_ns};
    switch (event.what) {
    case proc_event::PROC_EVENT_NONE:
        acknowledged = acknowledged || event.event_data.ack.err == 0;
        return;
    case proc_event::PROC_EVENT_FORK:
        told.type = Type::fork;
        told.pid = event.event_data.fork.child_pid;
        told.tgid = event.event_data.fork.child_tgid;
        told.parent = event.event_data.fork.parent_tgid;
        if (told.pid == told.tgid && names.wanted(told.parent))
            names.children.insert(told.tgid);
        // A child's exec may come before the fork that makes it wanted.
        if (const auto early = names.unnamed.find(told.tgid); early != names.unnamed.end()) {
            events[early->second].command = command_of(told.tgid);
            names.unnamed.erase(early);
        }
        break;
    case proc_event::PROC_EVENT_EXEC:
        told.type = Type::exec;
        told.pid = event.event_data.exec.process_pid;
        told.tgid = event.event_data.exec.process_tgid;
        // The message names no program: the name now, before the process
        // can end a millisecond later.
        if (names.wanted(told.tgid) || names.children.contains(told.tgid))
            told.command = command_of(told.tgid);
        else
            names.unnamed[told.tgid] = events.size();
        break;
    case proc_event::PROC_EVENT_EXIT:
        told.type = Type::exit;
        told.pid = event.event_data.exit.process_pid;
        told.tgid = event.event_data.exit.process_tgid;
        told.status = static_cast<int>(event.event_data.exit.exit_code);
        break;
    case proc_event::PROC_EVENT_COMM:
        told.type = Type::comm;
        told.pid = event.event_data.comm.process_pid;
        told.tgid = event.event_data.comm.process_tgid;
        told.command.assign(
            event.event_data.comm.comm, strnlen(event.event_data.comm.comm, sizeof event.event_data.comm.comm));
        break;
    default:
        return;
    }
    events.push_back(std::move(told));
}

// Reads what is waiting; acknowledged is set when the kernel has said that
// it took our request to listen.
std::vector<KernelEvent> read_all(int fd, bool& lost, bool& acknowledged, const std::function<bool(pid_t)>& wanted)
{
    std::vector<KernelEvent> events;
    Names names{wanted};
    alignas(nlmsghdr) unsigned char buffer[8192];
    // A storm would otherwise come in one read of tens of thousands, and
    // procwatch would hold all their lines at once: the rest waits in the
    // socket for the next read.
    constexpr std::size_t most = 2048;
    while (events.size() < most) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            // What comes after the gap is left for after the full look
            // that makes up for it: told now, a PID handed out again in the
            // gap would seem the same process.
            if (errno == ENOBUFS) {
                lost = true;
                return events;
            }
            if (errno != EINTR)
                return events;
            continue;
        }
        auto left = static_cast<std::size_t>(got);
        for (const unsigned char* at = buffer; left >= sizeof(nlmsghdr);) {
            nlmsghdr header{};
            std::memcpy(&header, at, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > left)
                break;
            parse(at, header.nlmsg_len, events, acknowledged, names);
            const std::size_t step = (header.nlmsg_len + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
            at += step;
            left -= std::min(step, left);
        }
    }
    return events;
}

} // namespace

std::unique_ptr<Connector> Connector::open()
{
    const int socket_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (socket_fd < 0)
        return nullptr;
    std::unique_ptr<Connector> connector(new Connector(socket_fd));
    // Room for a burst of forks while procwatch is busy; only the privileged
    // may go past the system's limit, which procwatch is anyway.
    const int room = 4 << 20;
    setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;
    // bind refuses the unprivileged; a kernel without the events never answers.
    if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return nullptr;
    connector->listening_ = tell_kernel(socket_fd, PROC_CN_MCAST_LISTEN);
    bool lost = false;
    bool acknowledged = false;
    pollfd ready{socket_fd, POLLIN, 0};
    const std::function<bool(pid_t)> none = [](pid_t) { return false; };
    while (!acknowledged && poll(&ready, 1, 2000) > 0)
        read_all(socket_fd, lost, acknowledged, none);
    return acknowledged ? std::move(connector) : nullptr;
}

Connector::~Connector()
{
    // The kernel counts its listeners, and sends to none once none is left.
    if (listening_)
        tell_kernel(fd_, PROC_CN_MCAST_IGNORE);
    close(fd_);
}

std::vector<KernelEvent> Connector::read(bool& lost, const std::function<bool(pid_t)>& wanted) const
{
    bool acknowledged = false;
    return read_all(fd_, lost, acknowledged, wanted);
}

} // namespace procwatch
