// SPDX-License-Identifier: MIT
// A log read as another procwatch writes it, the way tail -f reads a file:
// what is there, then each line as it comes, none twice, and a last line
// only once its line break has come. A file is followed for as long as
// the reader wants, and read anew from its start when it is cut short (a
// new run writes it again); a pipe or a FIFO is read to its end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core.h"
#include "logread.h"

namespace procwatch {

class LogTail {
public:
    // file is a path, or "-" for standard input. Whether it could be
    // opened is told by error.
    explicit LogTail(const std::string& file);
    // A pipe already open, such as one that a tracer writes into.
    LogTail(int fd, std::string name);
    ~LogTail();
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;

    // "standard input", or the file's name, for messages.
    const std::string& name() const { return name_; }
    // Why the log could not be opened or read; 0 while it could.
    int error() const { return error_; }

    // What to wait for with poll(POLLIN) before the next read, -1 when
    // nothing is; and the longest wait in milliseconds before the next read
    // all the same, -1 for no limit.
    int fd() const;
    int timeout() const;

    struct Read {
        std::vector<Event> events; // of the whole lines read now
        bool anew = false;         // the file was cut short: a new story from its start
    };
    // Reads what is there now, without waiting.
    Read read();

    // Whether the pipe has been closed by its writer, so nothing more will
    // come; a file never ends.
    bool ended() const { return ended_; }
    // The number of the first line that was not a log line, from 1; 0
    // while every line was one. Nothing after it is read.
    std::size_t bad_line() const { return reader_.bad_line(); }

private:
    void start();
    void read_file(Read& got);
    void read_pipe();

    std::string name_;
    int fd_ = -1;
    bool own_fd_ = false;
    bool file_ = false;
    int notify_ = -1;  // inotify, which tells when the file changed
    off_t offset_ = 0; // how far the file has been read
    int error_ = 0;
    bool ended_ = false;
    LogReader reader_;
};

} // namespace procwatch
