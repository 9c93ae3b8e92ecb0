// SPDX-License-Identifier: MIT
#include "logtail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "language.h"

namespace procwatch {

namespace {

constexpr std::size_t buffer_size = std::size_t{64} * 1024;
// Without inotify a file is read again this often; with it, this is only
// the net under a change that inotify does not tell (a file on NFS).
constexpr int reread_ms = 100;
constexpr int reread_notified_ms = 1000;
// A pipe that is never empty must still leave time to draw and for the keys.
constexpr int reads_at_once = 16;

} // namespace

LogTail::LogTail(const std::string& file) : name_(file == "-" ? _("standard input") : file)
{
    if (file == "-") {
        fd_ = STDIN_FILENO;
    } else {
        // A FIFO waits here for its writer, as for cat.
        fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        own_fd_ = fd_ >= 0;
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
    }
    start();
}

LogTail::LogTail(int fd, std::string name) : name_(std::move(name)), fd_(fd)
{
    start();
}

LogTail::~LogTail()
{
    if (own_fd_)
        close(fd_);
    if (notify_ >= 0)
        close(notify_);
}

void LogTail::start()
{
    struct stat status {};
    if (fstat(fd_, &status) != 0) {
        error_ = errno;
        return;
    }
    file_ = S_ISREG(status.st_mode);
    if (!file_)
        return;
    // From where standard input stands, as cat would read it.
    offset_ = std::max<off_t>(lseek(fd_, 0, SEEK_CUR), 0);
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    if (notify_ >= 0 && inotify_add_watch(notify_, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
        close(notify_);
        notify_ = -1;
    }
}

int LogTail::fd() const
{
    if (error_ != 0 || ended_ || bad_line() != 0)
        return -1;
    return file_ ? notify_ : fd_;
}

int LogTail::timeout() const
{
    if (!file_ || error_ != 0 || bad_line() != 0)
        return -1;
    return notify_ >= 0 ? reread_notified_ms : reread_ms;
}

LogTail::Read LogTail::read()
{
    Read got;
    if (error_ != 0 || ended_ || bad_line() != 0)
        return got;
    if (file_)
        read_file(got);
    else
        read_pipe();
    got.events = reader_.take();
    return got;
}

void LogTail::read_file(Read& got)
{
    // What inotify told is only a time to read: the file itself says what changed.
    for (char events[4096]; notify_ >= 0 && ::read(notify_, events, sizeof events) > 0;) {}
    struct stat status {};
    if (fstat(fd_, &status) != 0) {
        error_ = errno;
        return;
    }
    if (status.st_size < offset_) {
        reader_ = LogReader{};
        offset_ = 0;
        got.anew = true;
    }
    char buffer[buffer_size];
    for (;;) {
        const ssize_t size = pread(fd_, buffer, sizeof buffer, offset_);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0) {
            error_ = size < 0 ? errno : 0;
            return;
        }
        offset_ += size;
        // A last line without its line break waits in the reader for the rest.
        if (!reader_.feed({buffer, static_cast<std::size_t>(size)}))
            return;
    }
}

void LogTail::read_pipe()
{
    char buffer[buffer_size];
    for (int reads = 0; reads < reads_at_once; ++reads) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        const ssize_t size = ::read(fd_, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0) {
            // The writer is done: a last line without its line break counts too.
            error_ = size < 0 ? errno : 0;
            ended_ = true;
            reader_.finish();
            return;
        }
        if (!reader_.feed({buffer, static_cast<std::size_t>(size)}))
            return;
    }
}

} // namespace procwatch
