// SPDX-License-Identifier: MIT
#include "screen.h"

#include <curses.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "language.h"
#include "spoken.h"

namespace procwatch {

namespace {

constexpr double highlight_seconds = 1.0;
constexpr double gone_shown_seconds = 3.0;
constexpr std::size_t log_kept = 200;
constexpr int min_columns = 60;
constexpr int min_lines = 8;

enum Pair : short { highlight_pair = 1, zombie_pair = 2 };

// "caught*": the disposition, then * while the signal is blocked and ! while
// it is pending.
std::string signal_cell(const Process& process, int signal)
{
    std::string cell(spoken(disposition(process, signal)));
    if (has(process.blocked, signal))
        cell += '*';
    if (has(process.pending, signal))
        cell += '!';
    return cell;
}

std::string other_signals(const Process& process)
{
    std::string text;
    for (int signal = 1; signal <= last_signal; ++signal) {
        if (signal == SIGINT || signal == SIGQUIT || signal == SIGCHLD)
            continue;
        const bool marked = has(process.blocked, signal) || has(process.pending, signal);
        if (disposition(process, signal) == Disposition::standard && !marked)
            continue;
        text += (text.empty() ? "" : ", ") + signal_name(signal) + " " + signal_cell(process, signal);
    }
    return text;
}

// The processes in tree order, each with its depth: children below their
// parent, those whose parent is not shown at the top.
std::vector<std::pair<const Process*, int>> tree(const std::map<pid_t, Process>& processes)
{
    std::multimap<pid_t, const Process*> children;
    std::vector<const Process*> roots;
    for (const auto& [pid, process] : processes) {
        if (processes.contains(process.ppid) && process.ppid != pid)
            children.emplace(process.ppid, &process);
        else
            roots.push_back(&process);
    }
    std::vector<std::pair<const Process*, int>> rows;
    const std::function<void(const Process*, int)> visit = [&](const Process* process, int depth) {
        rows.emplace_back(process, depth);
        const auto [first, last] = children.equal_range(process->pid);
        for (auto it = first; it != last; ++it)
            visit(it->second, depth + 1);
    };
    for (const Process* root : roots)
        visit(root, 0);
    return rows;
}

// The columns of a text on the terminal, and how many of its bytes fill at
// most width of them: a character of the locale may take several bytes
// ("ä" two), and a byte that begins none takes one column, as in C.
struct Fit {
    std::size_t bytes = 0;
    std::size_t columns = 0;
};

Fit fit(std::string_view text, std::size_t width)
{
    Fit fitted;
    std::mbstate_t state{};
    while (fitted.bytes < text.size()) {
        wchar_t character = 0;
        const std::size_t length =
            std::mbrtowc(&character, text.data() + fitted.bytes, text.size() - fitted.bytes, &state);
        std::size_t bytes = 1;
        std::size_t wide = 1;
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2))
            state = {};
        else if (length > 0)
            bytes = length;
        if (bytes > 1)
            wide = static_cast<std::size_t>(std::max(0, wcwidth(character)));
        // The first character whole, however narrow the width.
        if (fitted.columns + wide > width && fitted.bytes > 0)
            break;
        fitted.bytes += bytes;
        fitted.columns += wide;
    }
    return fitted;
}

std::size_t columns(std::string_view text)
{
    return fit(text, std::string_view::npos).columns;
}

void line(int y, const std::string& text)
{
    mvaddnstr(y, 0, text.c_str(), static_cast<int>(fit(text, static_cast<std::size_t>(COLS)).bytes));
    clrtoeol();
}

std::string padded(std::string text, std::size_t width)
{
    if (const std::size_t shown = columns(text); shown < width)
        text.append(width - shown, ' ');
    return text;
}

// Word by word onto lines of width characters; a word longer than a line
// is cut where the line ends.
std::vector<std::string> wrapped(const std::string& text, std::size_t width)
{
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t start = text.find_first_not_of(' '); start != std::string::npos;) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        std::string piece = text.substr(start, end - start);
        start = text.find_first_not_of(' ', end);
        if (!current.empty() && columns(current) + 1 + columns(piece) <= width) {
            current += ' ' + piece;
            continue;
        }
        if (!current.empty())
            lines.push_back(current);
        for (std::size_t cut = fit(piece, width).bytes; cut < piece.size(); cut = fit(piece, width).bytes) {
            lines.push_back(piece.substr(0, cut));
            piece.erase(0, cut);
        }
        current = piece;
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

// The title's clauses, then the legend of the marks: each on the line
// before if it fits there, else on a line of its own, and only a clause
// wider than the screen wrapped word by word.
std::vector<std::string> title_lines(const std::vector<std::string>& clauses, std::size_t width)
{
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < clauses.size(); ++i)
        pieces.push_back(clauses[i] + (i + 1 < clauses.size() ? ";" : ""));
    pieces.emplace_back(_("(* blocked, ! pending)"));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string gap = i + 1 == pieces.size() ? "   " : " ";
        if (!lines.empty() && columns(lines.back()) + gap.size() + columns(pieces[i]) <= width) {
            lines.back() += gap + pieces[i];
            continue;
        }
        const auto words = wrapped(pieces[i], width);
        lines.insert(lines.end(), words.begin(), words.end());
    }
    return lines;
}

} // namespace

void View::record(const std::vector<Event>& events)
{
    for (const Event& event : events) {
        story.tell(event);
        log.push_back(event);
        if (event.kind == Kind::seen || event.kind == Kind::created)
            looked_.erase(event.pid); // another process, if the PID was had before
        if (event.kind != Kind::seen && event.kind != Kind::gone)
            changed[event.pid] = event.time;
    }
    while (log.size() > log_kept)
        log.pop_front();
}

void View::look(const std::map<pid_t, Process>& looked)
{
    for (const auto& [pid, process] : looked)
        looked_[pid] = process;
}

void View::update(double time)
{
    now = time;
    for (const auto& [pid, when] : std::map(story.gone()))
        if (now - when > gone_shown_seconds) {
            story.forget(pid);
            changed.erase(pid);
            looked_.erase(pid);
        }
    processes = story.processes();
    gone = story.gone();
    for (auto& [pid, process] : processes)
        if (const auto found = looked_.find(pid); found != looked_.end()) {
            process.blocked = found->second.blocked;
            process.pending = found->second.pending;
            process.command = found->second.command;
        }
}

namespace {

volatile sig_atomic_t stop_signal = 0;

void stop(int signal)
{
    stop_signal = signal;
}

} // namespace

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = stop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

bool quit_asked(const Screen& screen, const View& view)
{
    for (int typed = Screen::key(0); typed != Screen::none; typed = Screen::key(0)) {
        if (typed == 'q' || typed == 'Q')
            return true;
        if (typed == Screen::resized)
            screen.draw(view);
    }
    return stop_signal != 0;
}

void end_as_signalled()
{
    if (stop_signal == SIGTERM || stop_signal == SIGHUP) {
        signal(stop_signal, SIG_DFL);
        raise(stop_signal);
    }
}

bool colour_allowed()
{
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

Screen::Screen()
{
    if (isatty(STDIN_FILENO) == 0) {
        terminal_ = std::fopen("/dev/tty", "re");
        if (terminal_ == nullptr)
            throw std::runtime_error(std::string("/dev/tty: ") + std::strerror(errno));
        newterm(nullptr, stdout, terminal_);
    } else {
        initscr();
    }
    cbreak(); // keys one at a time, while Ctrl-C still sends SIGINT
    noecho();
    curs_set(0);
    keypad(stdscr, TRUE);
    colour_ = has_colors() && colour_allowed();
    if (colour_) {
        start_color();
        use_default_colors();
        init_pair(highlight_pair, COLOR_YELLOW, -1);
        init_pair(zombie_pair, COLOR_RED, -1);
    }
}

Screen::~Screen()
{
    endwin();
    if (terminal_ != nullptr)
        std::fclose(terminal_);
}

int Screen::keys() const
{
    return terminal_ != nullptr ? fileno(terminal_) : STDIN_FILENO;
}

int Screen::key(int ms)
{
    timeout(ms);
    const int typed = getch();
    if (typed == KEY_RESIZE)
        return resized;
    return typed == ERR ? none : typed;
}

void Screen::draw(const View& view) const
{
    erase();
    const auto width = static_cast<std::size_t>(COLS);
    if (COLS < min_columns || LINES < min_lines) {
        // Said in full however small: over as many lines as it takes.
        const auto lines = wrapped(filled(_("procwatch: the terminal is too small (%s, needs %s)"),
                                       {std::to_string(COLS) + "x" + std::to_string(LINES),
                                           std::to_string(min_columns) + "x" + std::to_string(min_lines)}),
            width);
        for (std::size_t y = 0; y < lines.size() && y < static_cast<std::size_t>(LINES); ++y)
            line(static_cast<int>(y), lines[y]);
        refresh();
        return;
    }
    int y = 0;
    attron(A_REVERSE);
    for (const std::string& text : title_lines(view.title, width))
        line(y++, padded(text, width));
    attroff(A_REVERSE);

    // The tree gets what it needs, the log at least three lines, but for
    // a row of the tree where a long title leaves no more.
    const auto rows = tree(view.processes);
    // A state or a cell wider than its column in the user's language (as
    // "t (vom Tracer angehalten)") widens the column, heading and all.
    std::size_t state_width = 18;
    std::size_t cell_width = 10;
    for (const auto& [process, depth] : rows) {
        const std::string state =
            view.gone.contains(process->pid) ? std::string(spoken(Kind::gone)) : spoken_state(process->state);
        state_width = std::max(state_width, columns(state) + 2);
        for (const int signal : {SIGINT, SIGQUIT, SIGCHLD})
            cell_width = std::max(cell_width, columns(signal_cell(*process, signal)) + 1);
    }
    attron(A_BOLD);
    line(y++,
        padded("PID", 8) + padded("PPID", 8) + padded(_("STATE"), state_width) + padded(_("COMMAND"), 19) +
            padded("SIGINT", cell_width) + padded("SIGQUIT", cell_width) + padded("SIGCHLD", cell_width) + _("OTHERS"));
    attroff(A_BOLD);
    const int room = LINES - y - 1;
    int log_lines = std::max(3, room - static_cast<int>(rows.size()));
    if (room - log_lines < 1)
        log_lines = std::max(1, room - 1);
    const int tree_lines = room - log_lines;
    const int tree_top = y;
    for (const auto& [process, depth] : rows) {
        if (y - tree_top >= tree_lines)
            break;
        const auto depth_size = static_cast<std::size_t>(depth) * 2;
        // A gone process is shown as last known, but for its state, which
        // it has no more.
        const bool gone = view.gone.contains(process->pid);
        std::string text = padded(std::to_string(process->pid), 8) + padded(std::to_string(process->ppid), 8) +
            padded(gone ? std::string(spoken(Kind::gone)) : spoken_state(process->state), state_width) +
            padded(std::string(depth_size, ' ') + shown_command(process->command),
                std::max<std::size_t>(19, depth_size + 16)) +
            padded(signal_cell(*process, SIGINT), cell_width) + padded(signal_cell(*process, SIGQUIT), cell_width) +
            padded(signal_cell(*process, SIGCHLD), cell_width) + other_signals(*process);
        attr_t attributes = A_NORMAL;
        short pair = 0;
        if (gone) {
            attributes = A_DIM;
        } else if (const auto changed = view.changed.find(process->pid);
                   changed != view.changed.end() && view.now - changed->second < highlight_seconds) {
            attributes = A_BOLD;
            pair = highlight_pair;
        } else if (process->state == 'Z') {
            pair = zombie_pair;
        }
        attr_set(attributes, colour_ ? pair : 0, nullptr);
        line(y++, text);
        attr_set(A_NORMAL, 0, nullptr);
    }

    y = LINES - log_lines - 1;
    attron(A_BOLD);
    line(y++, _("EVENTS"));
    attroff(A_BOLD);
    const std::size_t shown = std::min(view.log.size(), static_cast<std::size_t>(log_lines));
    for (auto it = view.log.end() - static_cast<std::ptrdiff_t>(shown); it != view.log.end(); ++it)
        line(y++, spoken_line(*it));
    refresh();
}

} // namespace procwatch
