// SPDX-License-Identifier: MIT
// A user's session with one of the built programs: start it with its
// standard output on a pipe or on a pseudo-terminal, type at it, read what it
// shows, send it signals, and see how it ended. Every wait is bounded, and a
// Program that goes out of scope takes its whole process group with it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// How a process ended: through exit with a code, or by a signal.
struct Ending {
    int code = -1;  // the exit code; -1 when a signal ended it
    int signal = 0; // the signal that ended it; 0 when it exited
    friend bool operator==(const Ending&, const Ending&) = default;
};
inline Ending exited(int code)
{
    return {code, 0};
}
inline Ending killed_by(int signal)
{
    return {-1, signal};
}
void PrintTo(const Ending& ending, std::ostream* out);

enum class Screen {
    pipe,     // standard input and output are pipes
    terminal, // both are a pseudo-terminal, the program's controlling terminal
    file,     // standard input is a pipe, standard output the file Setup::file
    closed,   // standard input is a pipe, standard output is not open at all
};

void PrintTo(Screen screen, std::ostream* out);

struct Setup {
    Screen screen = Screen::pipe;
    std::optional<std::string> path = {}; // PATH for the program; the test's own if unset
    std::vector<std::string> env = {};    // further NAME=value entries, replacing those of the same name
    std::string file = {};                // with Screen::file: where standard output goes
    std::vector<int> ignored = {};        // signals the program inherits as ignored; all others are at their default
    std::vector<std::string> args = {};   // arguments after the program's name
    unsigned short rows = 24;             // with Screen::terminal: the terminal's size
    unsigned short columns = 80;
    bool unprivileged = false; // runs as the user nobody, without root's privileges (see can_drop_privileges)
};

class Program {
public:
    explicit Program(const std::string& file, const Setup& setup = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // Typing. On a terminal, end_input types Ctrl-D at the start of a line;
    // on a pipe it closes the pipe.
    void type(std::string_view text) const;
    void end_input();

    // Reads until the output holds text; false when limit passed first or
    // the output ended without it.
    bool wait_for(std::string_view text, milliseconds limit);
    // Reads until the program and everything it started have closed their
    // output (standard error alone with Screen::file); false when limit
    // passed first.
    bool read_to_end(milliseconds limit);
    // Reads whatever arrives within limit.
    void read_for(milliseconds limit);
    // Reads what arrives until condition holds, on the output or elsewhere
    // (/proc, the errors); false when limit passed first.
    bool read_until(const std::function<bool()>& condition, milliseconds limit);

    // Everything read from standard output (on a terminal, the screen,
    // echo included) and from standard error so far.
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

    void send(int signal) const;
    // On a terminal: changes its size, which sends SIGWINCH to the program.
    void resize(unsigned short rows, unsigned short columns) const;
    // On a terminal: its settings as the program leaves them.
    termios terminal_modes() const;
    // On a terminal: its settings as it was made, before the program
    // started and could change them.
    const termios& terminal_modes_at_start() const { return modes_at_start_; }
    // Stops reading its standard output, as a reader that has had enough.
    void close_output();
    // Waits for the program itself to end, reading its output meanwhile.
    std::optional<Ending> wait_exit(milliseconds limit);
    // The most memory the ended program held resident, in KiB.
    long peak_memory_kib() const { return peak_memory_kib_; }

private:
    bool pump(milliseconds limit); // one round of reading; false once both outputs ended

    pid_t pid_ = -1;
    bool reaped_ = false;
    Screen screen_;
    int input_ = -1;     // our end of its standard input (the terminal's master on a terminal)
    int screen_fd_ = -1; // our end of its standard output
    int error_fd_ = -1;  // our end of its standard error
    int modes_fd_ = -1;  // the terminal's master, kept open for its settings after the program ended
    termios modes_at_start_{};
    std::string output_;
    std::string errors_;
    std::optional<Ending> ending_;
    long peak_memory_kib_ = 0;
};

// Types input, ends the input, reads to the end and waits for the exit,
// all within limit.
void answer(Program& program, std::string_view input, milliseconds limit);

// One whole run: start, then answer. ending is empty when the limit passed first.
struct Result {
    std::string output;
    std::string errors;
    std::optional<Ending> ending;
};
Result run(const std::string& file, std::string_view input, const Setup& setup = {}, milliseconds limit = 5s);

// One whole run, expected to show exactly output on standard output, to end
// so, and to write nothing on standard error.
void expect_run(const std::string& file, std::string_view input, const std::string& output, const Ending& ending,
    const Setup& setup = {});

// Names each case of a table of test cases by its member name.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// A temporary folder, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A folder of stand-in utilities for PATH: small shell scripts.
class FakeUtilities {
public:
    // Adds an executable script called name running body under /bin/sh.
    void add(const std::string& name, const std::string& body, unsigned mode = 0755) const;
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// A named pipe that is full: a program that writes to it blocks until
// the test lets the writes through with drain.
class FullPipe {
public:
    FullPipe();
    ~FullPipe();
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;
    // For Setup::file.
    const std::string& path() const { return path_; }
    // Reads until what was written after the filling holds at least size
    // bytes or limit passes; returns what was written after the filling.
    std::string drain(std::size_t size, milliseconds limit);

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::size_t filled_ = 0;
    std::string read_;
};

// Polls condition until it holds or limit passes.
bool eventually(const std::function<bool()>& condition, milliseconds limit);

// The process's state letter from /proc (R, S, Z, ...); 0 when it is gone.
char proc_state(pid_t pid);
// The processor time the process has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid);
// A field of /proc/<pid>/status, such as "SigIgn"; empty when missing.
std::string proc_status(pid_t pid, std::string_view field);
// Whether signal is set in a hexadecimal signal mask of /proc/<pid>/status.
bool in_mask(const std::string& hex_mask, int signal);
// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid);
// Whether programs can be started with Setup::unprivileged: the tests run
// as root and there is a user nobody.
bool can_drop_privileges();
// How many messages the kernel dropped because the process's netlink
// socket was full, from /proc/net/netlink; -1 when it holds none.
long netlink_drops(pid_t pid);
// The IDs of the threads of a process, its first thread's (its PID) among
// them; empty when the process is gone.
std::vector<pid_t> threads_of(pid_t pid);
// Makes the calling test process the child subreaper: orphans of the
// programs it starts are handed to it instead of init.
void become_subreaper();
// Collects the ended children of this process in a program's process group
// (adopted orphans, and the program itself if nobody waited for it) until
// none is left or limit passes; returns how many it collected.
int collect_adopted(pid_t group, milliseconds limit);

} // namespace session
