// SPDX-License-Identifier: MIT
#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace session {

namespace {

using clock = std::chrono::steady_clock;

// Takes the reason from errno, so it has to come directly after the call that failed; another
// library call in between could replace the number.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The user and group IDs of the user nobody, where there is one.
std::optional<std::pair<uid_t, gid_t>> user_nobody()
{
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> text{};
    // getpwnam_r also returns 0 when there is no such user, and only found tells the two apart.
    // The strings in entry point into text, so just the two numbers leave this function.
    if (getpwnam_r("nobody", &entry, text.data(), text.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return std::pair{entry.pw_uid, entry.pw_gid};
}

std::vector<std::string> environment_for(const Setup& setup)
{
    std::vector<std::string> result;
    const auto replaced = [&](std::string_view entry) {
        // The name keeps its equals sign, so that PATH= does not match PATHS=x. In an entry
        // without one, npos + 1 wraps to 0 and the name is empty.
        const auto name = entry.substr(0, entry.find('=') + 1);
        if (setup.path && name == "PATH=")
            return true;
        return std::ranges::any_of(
            setup.env, [&](std::string_view own) { return own.substr(0, own.find('=') + 1) == name; });
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!replaced(*entry))
            result.emplace_back(*entry);
    if (setup.path)
        result.push_back("PATH=" + *setup.path);
    result.insert(result.end(), setup.env.begin(), setup.env.end());
    return result;
}

Ending ending_of(int status)
{
    // The status comes from a wait without WUNTRACED, so a stopped program is not reported and
    // these two cases are enough.
    if (WIFSIGNALED(status))
        return killed_by(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

// The time from now to deadline, and zero once it has passed.
milliseconds until(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
    // poll takes a negative timeout as no timeout at all, so a deadline just missed must give
    // zero. The cast cuts off fractions: with 0.7 ms left this is 0 too, and the callers go round
    // again until the clock reaches the deadline.
    return std::max(left, milliseconds::zero());
}

// The -1 makes a second call do nothing; the old number may by then belong to another open file.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

// GoogleTest finds this by argument-dependent lookup when a comparison fails. An Ending of {-1,
// 15} prints as "killed by signal 15 (TERM)".
void PrintTo(const Ending& ending, std::ostream* out)
{
    if (ending.signal != 0)
        *out << "killed by signal " << ending.signal << " (" << sigabbrev_np(ending.signal) << ")";
    else
        *out << "exited with " << ending.code;
}

void PrintTo(Screen screen, std::ostream* out)
{
    // Indexed by the enumerator's value, so the order has to follow that of Screen.
    const char* names[] = {"pipe", "terminal", "file", "closed"};
    *out << "standard output: " << names[static_cast<int>(screen)];
}

// Whatever allocates memory or looks up names is done before the fork, because the child may only
// make async-signal-safe calls. The child then arranges its descriptors, signals, limits and user,
// and executes the file.
Program::Program(const std::string& file, const Setup& setup) : screen_(setup.screen)
{
    // A program that has ended must not take the test with it when we type.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> env = environment_for(setup);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    // envp, like argv below, only borrows the strings' buffers, so env and arguments must stay
    // unchanged until the exec. The null pointer added last is how execve finds the end.
    std::ranges::transform(env, std::back_inserter(envp), [](std::string& entry) { return entry.data(); });
    envp.push_back(nullptr);
    std::vector<std::string> arguments{file};
    arguments.insert(arguments.end(), setup.args.begin(), setup.args.end());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    std::ranges::transform(arguments, std::back_inserter(argv), [](std::string& a) { return a.data(); });
    argv.push_back(nullptr);

    // An end still at -1 does not exist in the chosen mode; the child and the closing loop after
    // the fork both test for that.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    std::string terminal;
    // The copies dup2 makes do not carry the close-on-exec flag, so the program keeps just its
    // standard descriptors. Had it inherited the writing end of its own input, it would not see
    // the end of that input.
    if (pipe2(err, O_CLOEXEC) != 0)
        fail("pipe2");
    if (screen_ == Screen::terminal) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave side can be opened only after it has been granted and unlocked.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            fail("posix_openpt");
        char name[128];
        if (ptsname_r(master, name, sizeof name) != 0)
            fail("ptsname_r");
        terminal = name;
        // Set before the fork, so the program finds this size at its first look.
        const winsize size{setup.rows, setup.columns, 0, 0};
        ioctl(master, TIOCSWINSZ, &size);
        // One descriptor serves both directions here. Code that closes either one must compare the
        // two first, or the same number is closed or used again.
        input_ = screen_fd_ = master;
        // pump closes screen_fd_ when the terminal ends; this second descriptor still reaches the
        // settings and the size afterwards.
        modes_fd_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
        if (tcgetattr(master, &modes_at_start_) != 0)
            fail("tcgetattr");
    } else {
        if (pipe2(in, O_CLOEXEC) != 0)
            fail("pipe2");
        input_ = in[1];
        // With Screen::closed neither branch runs: out[1] stays -1 and the child closes its
        // standard output. In that mode and with Screen::file, screen_fd_ stays -1, so output_
        // remains empty.
        if (screen_ == Screen::file) {
            out[1] = open(setup.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out[1] < 0)
                fail("open " + setup.file);
        } else if (screen_ == Screen::pipe) {
            if (pipe2(out, O_CLOEXEC) != 0)
                fail("pipe2");
            screen_fd_ = out[0];
        }
    }
    error_fd_ = err[0];
    const auto nobody = setup.unprivileged ? user_nobody() : std::nullopt;
    if (setup.unprivileged && !nobody)
        fail("getpwnam_r nobody");
    // The zeros are placeholders: the child applies user and group only when unprivileged is set,
    // and then nobody holds a value.
    const uid_t user = nobody ? nobody->first : 0;
    const gid_t group = nobody ? nobody->second : 0;

    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to the exec.
        if (screen_ == Screen::terminal) {
            // Only a session leader without a terminal can acquire one with TIOCSCTTY. The new
            // session also brings a process group numbered like the PID, which the destructor's
            // killpg needs.
            setsid();
            const int slave = open(terminal.c_str(), O_RDWR);
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
                _exit(126);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            // If the test was itself started with a standard descriptor closed, slave may be one
            // of 0 to 2 and has to stay open.
            if (slave > STDERR_FILENO)
                close(slave);
        } else {
            setpgid(0, 0);
            dup2(in[0], STDIN_FILENO);
            if (out[1] >= 0)
                dup2(out[1], STDOUT_FILENO);
            else
                close(STDOUT_FILENO);
        }
        // Standard error is a pipe of its own even on a terminal, so errors_ never mixes with the
        // screen.
        dup2(err[1], STDERR_FILENO);
        // The program starts with every signal at its default, as from a shell,
        // and a SIGQUIT leaves no core file in the test folder.
        for (int signal = 1; signal < NSIG; ++signal)
            std::signal(signal, SIG_DFL);
        for (int signal : setup.ignored)
            std::signal(signal, SIG_IGN);
        // The signal mask survives fork and exec as well; a signal blocked in the test would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A program may raise it again, to show a core dump.
        rlimit no_core{};
        // Read first to keep the hard limit; only the soft one drops to zero, which is why the
        // program can raise it.
        getrlimit(RLIMIT_CORE, &no_core);
        no_core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &no_core);
        // The user ID goes last, since changing the groups needs the privileges that setuid gives
        // up.
        if (setup.unprivileged && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0))
            _exit(126);
        execve(file.c_str(), argv.data(), envp.data());
        // Reached only when the exec failed. _exit skips the exit handlers and does not write out
        // the child's copy of the test's buffered output.
        _exit(127);
    }
    if (screen_ != Screen::terminal)
        setpgid(pid_, pid_); // as the child does; whichever comes first
    // If the parent kept the writing ends, the reads in pump would not meet an end after the
    // program closed its side, and read_to_end would run into its limit.
    for (int fd : {in[0], out[1], err[1]})
        if (fd >= 0)
            close(fd);
}

Program::~Program()
{
    // The program's group holds it and everything it started, orphans too;
    // no new process gets the group's ID while one of them is left. The
    // program's own ID is free again once it has been reaped.
    killpg(pid_, SIGKILL);
    if (!reaped_) {
        kill(pid_, SIGKILL); // in case it has not yet made its own group
        waitpid(pid_, nullptr, 0);
    }
    // Finds orphans only if the test process is their subreaper; otherwise it returns at once.
    collect_adopted(pid_, 5s);
    if (screen_fd_ != input_)
        close_fd(input_);
    close_fd(screen_fd_);
    close_fd(error_fd_);
    close_fd(modes_fd_);
}

void Program::type(std::string_view text) const
{
    // A write may take just part of the text, and the rest goes round again. With SIGPIPE ignored,
    // an ended reader shows up as an error here, and so does an input_ of -1.
    while (!text.empty()) {
        const ssize_t written = write(input_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // the program no longer reads
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Program::end_input()
{
    if (screen_ == Screen::terminal) {
        // The end-of-file character is looked up in the current settings, as the program may have
        // changed it.
        termios modes{};
        tcgetattr(input_, &modes);
        type(std::string(1, static_cast<char>(modes.c_cc[VEOF])));
    } else {
        close_fd(input_);
    }
}

bool Program::pump(milliseconds limit)
{
    // poll skips negative descriptors, so a stream that has ended can stay in the array.
    pollfd fds[2] = {{screen_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0)
        return false;
    const int ready = poll(fds, 2, static_cast<int>(limit.count()));
    // Nothing arrived or a signal interrupted the wait; the streams are still open, and the
    // callers check their own deadline.
    if (ready <= 0)
        return true;
    for (auto& fd : fds) {
        // revents may report a hang-up or an error without being asked; the read below then finds
        // the end.
        if (fd.fd < 0 || fd.revents == 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(fd.fd, buffer, sizeof buffer);
        if (got > 0) {
            (fd.fd == screen_fd_ ? output_ : errors_).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // The end: EOF on a pipe, EIO on a terminal nobody holds open any more.
            if (fd.fd == screen_fd_) {
                if (input_ == screen_fd_)
                    input_ = -1;
                close_fd(screen_fd_);
            } else {
                close_fd(error_fd_);
            }
        }
    }
    return screen_fd_ >= 0 || error_fd_ >= 0;
}

bool Program::wait_for(std::string_view text, milliseconds limit)
{
    const auto deadline = clock::now() + limit;
    // Searches all output so far, so text read earlier counts at once and text split over two
    // reads is found. The search precedes the tests for the end, so text that came with the last
    // read is not missed.
    while (output_.find(text) == std::string::npos) {
        if (clock::now() >= deadline || screen_fd_ < 0)
            return false;
        pump(until(deadline));
    }
    return true;
}

bool Program::read_to_end(milliseconds limit)
{
    const auto deadline = clock::now() + limit;
    while (screen_fd_ >= 0 || error_fd_ >= 0) {
        if (clock::now() >= deadline)
            return false;
        pump(until(deadline));
    }
    return true;
}

void Program::read_for(milliseconds limit)
{
    const auto deadline = clock::now() + limit;
    // Lasts the whole limit even when both streams have ended, which keeps read_until from
    // spinning.
    while (clock::now() < deadline)
        if (!pump(until(deadline)))
            std::this_thread::sleep_until(deadline);
}

bool Program::read_until(const std::function<bool()>& condition, milliseconds limit)
{
    return eventually(
        [&] {
            read_for(5ms);
            return condition();
        },
        limit);
}

void Program::send(int signal) const
{
    // Reaches the program alone, not the processes it started.
    kill(pid_, signal);
}

void Program::resize(unsigned short rows, unsigned short columns) const
{
    const winsize size{rows, columns, 0, 0};
    ioctl(modes_fd_, TIOCSWINSZ, &size);
}

termios Program::terminal_modes() const
{
    termios modes{};
    tcgetattr(modes_fd_, &modes);
    return modes;
}

void Program::close_output()
{
    if (input_ == screen_fd_)
        input_ = -1;
    close_fd(screen_fd_);
}

std::optional<Ending> Program::wait_exit(milliseconds limit)
{
    const auto deadline = clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        rusage usage{};
        // The status can be collected only once, so it is stored and later calls return it
        // directly. wait4 also delivers the resource usage, whose ru_maxrss Linux counts in KiB.
        if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            reaped_ = true;
            ending_ = ending_of(status);
            peak_memory_kib_ = usage.ru_maxrss;
            // What it wrote before it ended may still be in the pipe, and a
            // child that outlives it may keep the pipe open: take what is there.
            std::size_t had = 0;
            // With 10000 bytes left in the pipe, the rounds take 4096, 4096 and 1808 bytes, and
            // the next one adds nothing and ends the loop.
            do {
                had = output_.size() + errors_.size();
            } while (pump(0ms) && output_.size() + errors_.size() > had);
            break;
        }
        if (clock::now() >= deadline)
            break;
        // Reading while waiting keeps the program from blocking on a full pipe. Once both streams
        // have ended pump returns immediately, hence the sleep.
        if (!pump(5ms))
            std::this_thread::sleep_for(5ms);
    }
    return ending_;
}

void answer(Program& program, std::string_view input, milliseconds limit)
{
    const auto deadline = clock::now() + limit;
    program.type(input);
    program.end_input();
    program.read_to_end(limit);
    // Gets what reading left over: of a limit of 5 s with 4 s used, 1 s remains.
    program.wait_exit(until(deadline));
}

Result run(const std::string& file, std::string_view input, const Setup& setup, milliseconds limit)
{
    Program program(file, setup);
    answer(program, input, limit);
    // A limit of zero returns the ending already stored, or takes one last look.
    return {program.output(), program.errors(), program.wait_exit(0ms)};
}

void expect_run(const std::string& file, std::string_view input, const std::string& output, const Ending& ending,
    const Setup& setup)
{
    SCOPED_TRACE(testing::Message() << file << " answered " << testing::PrintToString(std::string(input)));
    const Result result = run(file, input, setup);
    EXPECT_EQ(result.output, output);
    EXPECT_EQ(result.ending, ending);
    EXPECT_EQ(result.errors, "");
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "unixdemos-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place.
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failed removal there; an exception leaving a
    // destructor would end the test run.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void FakeUtilities::add(const std::string& name, const std::string& body, unsigned mode) const
{
    const std::string file = dir_.path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before its mode is set.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), mode);
}

// dir_ is declared before path_ and so is created first; path_ depends on that order.
FullPipe::FullPipe() : path_(dir_.path() + "/screen")
{
    if (mkfifo(path_.c_str(), 0600) != 0)
        fail("mkfifo");
    // Held open for reading and writing, so that the program's open does not
    // wait for a reader and the pipe is never without a writer.
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        fail("open " + path_);
    // Single bytes leave no gap at the end that a larger piece would not fit into. The descriptor
    // does not block, so the write fails once the pipe is full.
    while (write(fd_, ".", 1) == 1)
        ++filled_;
}

FullPipe::~FullPipe()
{
    close_fd(fd_);
}

std::string FullPipe::drain(std::size_t size, milliseconds limit)
{
    eventually(
        [&] {
            char buffer[4096];
            for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;)
                read_.append(buffer, static_cast<std::size_t>(got));
            // read_ is kept between calls, so size counts from the filling and not from the
            // previous drain. After drain(10), drain(25) waits for 25 bytes in all and returns the
            // first 10 again.
            return read_.size() >= filled_ + size;
        },
        limit);
    // substr throws when its start lies beyond the end, which is possible if time ran out before
    // the filling was read.
    return read_.size() > filled_ ? read_.substr(filled_) : "";
}

bool eventually(const std::function<bool()>& condition, milliseconds limit)
{
    const auto deadline = clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // zero.
    while (!condition()) {
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

namespace {

// The fields of /proc/<pid>/stat after the command name, which may hold blanks.
std::vector<std::string> stat_fields(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    // The name may itself contain a parenthesis, so the last one counts: "7 (a) b) S 1" gives the
    // fields S and 1. For a process that is gone the line is empty.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

} // namespace

char proc_state(pid_t pid)
{
    const auto fields = stat_fields(pid);
    return fields.empty() ? '\0' : fields[0][0];
}

double cpu_seconds(pid_t pid)
{
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    const auto fields = stat_fields(pid);
    if (fields.size() < 13)
        return 0;
    // Field n of the file has index n - 3 here. At 100 ticks a second, 150 and 50 ticks make 2
    // seconds.
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string proc_status(pid_t pid, std::string_view field)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        // The colon has to follow directly, so that a field name does not match a longer one that
        // begins with it.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            const auto value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

bool in_mask(const std::string& hex_mask, int signal)
{
    const unsigned long long mask = std::stoull(hex_mask, nullptr, 16);
    // Signal n is bit n - 1: for signal 17 the mask 10000 has bit 16 set. stoull throws on an
    // empty string, so the field must have been found.
    return ((mask >> (signal - 1)) & 1U) != 0;
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto fields = stat_fields(std::stoi(name));
        // A process that vanished since the listing has no fields and is skipped. Zombies still
        // have theirs and are counted.
        if (fields.size() > 1 && std::stoi(fields[1]) == pid)
            children.push_back(std::stoi(name));
    }
    return children;
}

bool can_drop_privileges()
{
    return geteuid() == 0 && user_nobody().has_value();
}

long netlink_drops(pid_t pid)
{
    std::vector<std::string> sockets;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // The link reads like socket:[12345]; taking off 8 characters in front and 1 behind leaves
        // the inode 12345, which the table lists in its last column.
        if (target.starts_with("socket:["))
            sockets.push_back(target.substr(8, target.size() - 9));
    }
    // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field[10];
        for (std::string& f : field)
            fields >> f;
        if (std::ranges::find(sockets, field[9]) != sockets.end())
            return std::stol(field[8]);
    }
    return -1;
}

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> threads;
    std::error_code gone;
    // The process may end during the walk. increment reports that in gone, where the ++ of a
    // range-based loop would throw.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", gone), end;
         !gone && it != end; it.increment(gone))
        threads.push_back(std::stoi(it->path().filename().string()));
    return threads;
}

void become_subreaper()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl");
}

int collect_adopted(pid_t group, milliseconds limit)
{
    const auto deadline = clock::now() + limit;
    int collected = 0;
    for (;;) {
        // A negative ID means any child in that group. The result is 0 while such children exist
        // but none has ended, and -1 when there are none.
        const pid_t ended = waitpid(-group, nullptr, WNOHANG);
        if (ended > 0)
            ++collected;
        else if (ended < 0 || clock::now() >= deadline)
            return collected; // none of that group left to us, or out of time
        else
            std::this_thread::sleep_for(2ms);
    }
}

} // namespace session
