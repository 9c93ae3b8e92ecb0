// SPDX-License-Identifier: MIT
// sigtoggle: catching, ignoring and restoring the keyboard signals.
//
// At the start both SIGINT (Ctrl-C) and SIGQUIT (Ctrl-\) are caught by
// catcher. The first of the two to arrive is reported and from then on
// ignored, and the other one is handed to toggle, which gives the first one
// its default action back each time it arrives: the first signal then ends
// the program. Try Ctrl-C, Ctrl-C (nothing), Ctrl-\, Ctrl-C (the end).
// Watch `grep Sig /proc/<pid>/status` in a second terminal: the SigCgt and
// SigIgn masks change with every step (SIGINT is bit 2, SIGQUIT bit 3, from 1).
// The program busy-waits, so `top` shows it using a whole processor.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace {

// stdio is not safe inside a signal handler, and on a pipe or a file its
// buffered lines would be lost when the next signal's default action ends the
// process. So the handlers write each whole line with one write(2).
void say(const char* text)
{
    // A handler has nobody to tell that its line could not be written.
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, text, std::strlen(text));
}

// Writes before, the number in decimal and after as one line in one write(2).
// The number is a signal number: positive and at most a few digits.
void say(const char* before, int number, const char* after)
{
    char digits[8];
    char* first = std::end(digits);
    do {
        *--first = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);

    char line[128];
    std::size_t length = 0;
    const auto append = [&](const char* text, std::size_t size) {
        std::memcpy(line + length, text, size);
        length += size;
    };
    append(before, std::strlen(before));
    append(first, static_cast<std::size_t>(std::end(digits) - first));
    append(after, std::strlen(after));
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, length);
}

// Installs a disposition that stays after delivery (no SA_RESETHAND), resumes
// interrupted system calls, and holds both keyboard signals back while a
// handler runs, so that the handlers never run nested.
void set(int signal, void (*disposition)(int))
{
    struct sigaction action {};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGQUIT);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

void toggle(int signal)
{
    if (signal == SIGQUIT) {
        say("Funktion von SIGINT wieder hergestellt...\n");
        set(SIGINT, SIG_DFL);
    }
    if (signal == SIGINT) {
        say("Funktion von SIGQUIT wieder hergestellt...\n");
        set(SIGQUIT, SIG_DFL);
    }
}

void catcher(int signal)
{
    say("Signal ", signal, " abgefangen\n");
    if (signal == SIGQUIT) {
        set(SIGQUIT, SIG_IGN);
        set(SIGINT, toggle);
    }
    if (signal == SIGINT) {
        set(SIGINT, SIG_IGN);
        set(SIGQUIT, toggle);
    }
}

} // namespace

int main()
{
    set(SIGQUIT, catcher);
    set(SIGINT, catcher);

    // Busy waiting; all further work happens in the handlers. The loop reads
    // a volatile because a loop without side effects may be assumed to end,
    // and clang then removes it, letting main return.
    volatile bool idle = true;
    while (idle) {}
}
