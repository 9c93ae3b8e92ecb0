// SPDX-License-Identifier: MIT
#include "draw.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
        // One read may end in the middle of a line, so the chunks go to reader as they come, with
        // no regard for line ends.
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any byte came is no failure; the read is tried
        // again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::fprintf(stderr, "procwatch: %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
        // The end of the input and a chunk that feed() turns down both leave the loop; finish()
        // below decides whether the log is good.
        if (got == 0 || !reader.feed({buffer, static_cast<std::size_t>(got)}))
            break;
    }
    if (reader.finish())
        return true;
    std::fprintf(stderr, _("procwatch: %s:%zu: not a log line\n"), name.c_str(), reader.bad_line());
    return false;
}

// Each slide into its file; false with a message at the first that cannot be written.
bool write_slides(const std::vector<Event>& events, const Layout& layout, const std::vector<std::string>& lines,
    const std::string& title, const std::string& prefix)
{
    const std::vector<Slide> slides = slides_of(events, layout, lines);
    // Without any slide the loop still runs once, so PREFIX-1.svg is written even then.
    for (std::size_t slide = 0; slide < std::max<std::size_t>(slides.size(), 1); ++slide) {
        const std::string name = prefix + "-" + std::to_string(slide + 1) + ".svg";
        std::FILE* file = std::fopen(name.c_str(), "we");
        if (file == nullptr) {
            std::fprintf(stderr, "procwatch: %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
        SvgOut out([&](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), file); });
        draw_slide(events, layout, slides, slide, title, out, lines);
        // The writes above go unchecked because the stream remembers a failure; the flush brings
        // out errors of bytes still buffered.
        const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
        // Kept now, since fclose() may change errno before the message is made.
        const int error = errno;
        // fclose() stands first so that the file is closed even when writing failed; its own
        // failure counts too, and then errno is the one to tell.
        if (std::fclose(file) != 0 || !written) {
            std::fprintf(
                stderr, _("procwatch: write error: %s: %s\n"), name.c_str(), std::strerror(written ? errno : error));
            return false;
        }
    }
    return true;
}

} // namespace

int draw_log(const std::string& file, bool every_event, const std::string& slides)
{
    // With standard output closed, the log would be opened in its place.
    if (slides.empty() && fcntl(STDOUT_FILENO, F_GETFD) < 0) {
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
    // Only a descriptor opened here is closed, and before the return below, so that a failed read
    // does not leak it.
    if (!standard_input)
        close(fd);
    if (!read)
        return 1;

    // The layout refers to events by their index, so the drawing must get the same events it was
    // made from.
    const Layout layout = lay_out(reader.events(), every_event);
    const std::string title = standard_input ? _("Process graph") : filled(_("Process graph: %s"), {file});
    if (!slides.empty())
        return write_slides(reader.events(), layout, reader.lines(), title, slides) ? 0 : 1;
    SvgOut out([](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
    draw_picture(reader.events(), layout, title, out, reader.lines());
    // Output still buffered can fail as late as here, so success is returned only after the flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, _("procwatch: write error: %s\n"), std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace procwatch
