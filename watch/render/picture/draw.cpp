// SPDX-License-Identifier: MIT
#include "draw.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "language.h"
#include "layout.h"
#include "logread.h"
#include "picture.h"
#include "svg.h"

namespace procwatch {

namespace {

// Reads the whole log into reader; false with a message when it cannot.
bool read_all(int fd, const std::string& name, LogReader& reader)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::fprintf(stderr, "procwatch: %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
        if (got == 0 || !reader.feed({buffer, static_cast<std::size_t>(got)}))
            break;
    }
    if (reader.finish())
        return true;
    std::fprintf(stderr, _("procwatch: %s:%zu: not a log line\n"), name.c_str(), reader.bad_line());
    return false;
}

} // namespace

int draw_log(const std::string& file, bool every_event)
{
    // With standard output closed, the log would be opened in its place.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fputs(_("procwatch: standard output is closed\n"), stderr);
        return 1;
    }
    const bool standard_input = file == "-";
    const std::string name = standard_input ? _("standard input") : file;
    const int fd = standard_input ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "procwatch: %s: %s\n", name.c_str(), std::strerror(errno));
        return 1;
    }
    LogReader reader;
    const bool read = read_all(fd, name, reader);
    if (!standard_input)
        close(fd);
    if (!read)
        return 1;

    const Layout layout = lay_out(reader.events(), every_event);
    SvgOut out([](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
    draw_picture(reader.events(), layout, standard_input ? _("Process graph") : filled(_("Process graph: %s"), {file}),
        out, reader.lines());
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, _("procwatch: write error: %s\n"), std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace procwatch
