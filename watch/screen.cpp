// SPDX-License-Identifier: MIT
#include "screen.h"

#include <curses.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <vector>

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
    std::string cell(word(disposition(process, signal)));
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

void line(int y, const std::string& text)
{
    mvaddnstr(y, 0, text.c_str(), COLS);
    clrtoeol();
}

std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

} // namespace

void View::record(const std::vector<Event>& events)
{
    for (const Event& event : events) {
        log.push_back(event);
        if (event.kind == Kind::gone)
            gone[event.pid] = event.time;
        else if (event.kind != Kind::seen)
            changed[event.pid] = event.time;
    }
    while (log.size() > log_kept)
        log.pop_front();
}

void View::update(const std::map<pid_t, Process>& followed, double time)
{
    now = time;
    for (auto it = gone.begin(); it != gone.end();) {
        if (now - it->second > gone_shown_seconds && !followed.contains(it->first)) {
            processes.erase(it->first);
            changed.erase(it->first);
            it = gone.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [pid, process] : followed) {
        processes[pid] = process;
        gone.erase(pid);
    }
}

void View::remember(const std::map<pid_t, Process>& departed)
{
    for (const auto& [pid, process] : departed)
        if (gone.contains(pid))
            processes[pid] = process;
}

bool colour_allowed()
{
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

Screen::Screen()
{
    initscr();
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
    if (COLS < min_columns || LINES < min_lines) {
        line(0,
            "procwatch: the terminal is too small (" + std::to_string(COLS) + "x" + std::to_string(LINES) + ", needs " +
                std::to_string(min_columns) + "x" + std::to_string(min_lines) + ")");
        refresh();
        return;
    }
    attron(A_REVERSE);
    line(0, padded(view.title, static_cast<std::size_t>(COLS)));
    attroff(A_REVERSE);
    attron(A_BOLD);
    line(1, "PID     PPID    STATE             COMMAND            SIGINT    SIGQUIT   SIGCHLD   OTHERS");
    attroff(A_BOLD);

    // The tree gets what it needs, the log at least three lines.
    const auto rows = tree(view.processes);
    const int log_lines = std::max(3, LINES - 3 - static_cast<int>(rows.size()));
    const int tree_lines = LINES - 3 - log_lines;
    int y = 2;
    for (const auto& [process, depth] : rows) {
        if (y - 2 >= tree_lines)
            break;
        const auto depth_size = static_cast<std::size_t>(depth) * 2;
        std::string text = padded(std::to_string(process->pid), 8) + padded(std::to_string(process->ppid), 8) +
            padded(state_text(process->state), 18) +
            padded(std::string(depth_size, ' ') + shown_command(process->command),
                std::max<std::size_t>(19, depth_size + 16)) +
            padded(signal_cell(*process, SIGINT), 10) + padded(signal_cell(*process, SIGQUIT), 10) +
            padded(signal_cell(*process, SIGCHLD), 10) + other_signals(*process);
        attr_t attributes = A_NORMAL;
        short pair = 0;
        if (view.gone.contains(process->pid)) {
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
    line(y++, "EVENTS");
    attroff(A_BOLD);
    const std::size_t shown = std::min(view.log.size(), static_cast<std::size_t>(log_lines));
    for (auto it = view.log.end() - static_cast<std::ptrdiff_t>(shown); it != view.log.end(); ++it)
        line(y++, log_line(*it));
    refresh();
}

} // namespace procwatch
