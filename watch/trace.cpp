// SPDX-License-Identifier: MIT
#include "trace.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "proc.h"

namespace procwatch {

namespace {

// The system calls the filter below looks for are those of this
// architecture; on another one no filter is installed and waits go unseen.
#if defined(__x86_64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t this_arch = 0; // not filtered: waits go unseen
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return {code, 0, 0, k};
}

sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false)
{
    return {code, if_true, if_false, k};
}

// Runs in the child before its exec: from here on, and in every process it
// creates, wait4, waitid and rt_sigaction stop in the tracer, and every other
// system call runs without a stop. The waits' results and the changes of a
// signal's disposition are what no fork, exec, signal or exit stop shows.
// Root may install a filter as it is; anybody else must first give up
// gaining privileges by exec, which a traced program cannot anyway.
void install_filter()
{
    // cppcheck-suppress knownConditionTrueFalse ; zero only where no filter is known
    if (this_arch == 0)
        return;
    constexpr auto load = static_cast<std::uint16_t>(BPF_LD | BPF_W | BPF_ABS);
    constexpr auto equal = static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K);
    constexpr auto give = static_cast<std::uint16_t>(BPF_RET | BPF_K);
    sock_filter filter[] = {
        statement(load, offsetof(seccomp_data, arch)),
        jump(equal, this_arch, 1, 0),
        statement(give, SECCOMP_RET_ALLOW),
        statement(load, offsetof(seccomp_data, nr)),
        jump(equal, SYS_wait4, 3, 0),
        jump(equal, SYS_waitid, 2, 0),
        jump(equal, SYS_rt_sigaction, 1, 0),
        statement(give, SECCOMP_RET_ALLOW),
        statement(give, SECCOMP_RET_TRACE),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0)
        return;
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

constexpr int trace_options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
    PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD |
    // Without their tracer the filter would fail every wait with ENOSYS;
    // better that they end with procwatch than run on broken.
    PTRACE_O_EXITKILL;

bool stop_signal(int signal)
{
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// Stops procwatch by the signal that stopped the program, so that the shell
// tells the same; procwatch ignores the keyboard's stop, so it is let
// through for this once.
void stop_as(int signal)
{
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    struct sigaction before {};
    sigaction(signal, &standard, &before);
    kill(getpid(), signal);
    sigaction(signal, &before, nullptr);
}

// What the tracer knows of each process it traces.
struct Tracee {
    Process last;       // as /proc showed it, or as a fork or an exec made it
    bool shown = false; // its new line is out; until then it tells nothing
    bool dead = false;  // it has ended; its parent may not have collected it yet
    int status = 0;     // how it ended, as wait(2) reports it
    long waiting = -1;  // the wait or sigaction it is in, between its seccomp and its exit stop
    std::uint64_t args[6] = {};
};

class Tracer {
public:
    Tracer(pid_t started, const TraceSink& sink) : started_(started), sink_(sink) {}

    // Follows every stop until every traced process has ended.
    void run();
    bool exec_seen() const { return exec_seen_; }
    int started_status() const { return started_status_; }

private:
    void on_stop(pid_t pid, int status);
    void on_end(pid_t pid, int status);
    void on_fork(pid_t pid, const Tracee& tracee, int event);
    void on_exec(pid_t pid, Tracee& tracee);
    static void on_seccomp(pid_t pid, Tracee& tracee);
    void on_group_stop(pid_t pid, int signal);
    void on_syscall_exit(pid_t pid, Tracee& tracee);
    void on_signal(pid_t pid, const Tracee& tracee, int signal);

    void emit(pid_t pid, Kind kind, std::string details);
    void show_new(pid_t pid);
    // Reads the process anew and tells what changed in its parent and signals.
    void refresh(pid_t pid);
    void update(Tracee& tracee, const Process& now);
    std::optional<Process> read(pid_t pid);
    bool all_ended() const;
    // Takes the stops that are already there: the rest of a job stopping.
    void settle();

    pid_t started_;
    const TraceSink& sink_;
    ProcessTable table_;
    std::map<pid_t, Tracee> tracees_;
    std::set<pid_t> early_; // children whose first stop came before their parent's fork stop
    std::set<pid_t> threads_;
    bool exec_seen_ = false;
    bool started_reaped_ = false;
    int started_status_ = 0;
};

std::optional<Process> Tracer::read(pid_t pid)
{
    auto found = table_.read({pid});
    if (found.empty())
        return std::nullopt;
    // Read at one of its stops, a process shows as stopped by its tracer;
    // it runs on as soon as the tracer lets go.
    if (found.front().state == 't')
        found.front().state = 'R';
    return found.front();
}

void Tracer::emit(pid_t pid, Kind kind, std::string details)
{
    const auto it = tracees_.find(pid);
    const std::string command = it != tracees_.end() ? it->second.last.command : "?";
    sink_.event({sink_.now(), pid, command, kind, std::move(details)});
}

void Tracer::show_new(pid_t pid)
{
    Tracee& tracee = tracees_[pid];
    if (const auto now = read(pid))
        tracee.last = *now;
    tracee.shown = true;
    emit(pid, Kind::created, description(tracee.last));
}

void Tracer::refresh(pid_t pid)
{
    if (const auto now = read(pid))
        update(tracees_[pid], *now);
}

void Tracer::update(Tracee& tracee, const Process& now)
{
    if (tracee.shown)
        for (const Event& event : changes(tracee.last, now, sink_.now()))
            if (event.kind == Kind::signal || event.kind == Kind::parent)
                sink_.event(event);
    tracee.last = now;
}

bool Tracer::all_ended() const
{
    return started_reaped_ && std::ranges::all_of(tracees_, [](const auto& entry) { return entry.second.dead; });
}

void Tracer::run()
{
    tracees_[started_].last.command = "procwatch";
    while (!all_ended()) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // nothing left to wait for
        }
        if (WIFSTOPPED(status))
            on_stop(pid, status);
        else
            on_end(pid, status);
    }
}

void Tracer::settle()
{
    for (int round = 0; round < 50; ++round) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid < 0)
            return;
        if (pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (WIFSTOPPED(status))
            on_stop(pid, status);
        else
            on_end(pid, status);
    }
}

void Tracer::on_end(pid_t pid, int status)
{
    if (threads_.erase(pid) != 0)
        return;
    Tracee& tracee = tracees_[pid];
    if (tracee.shown)
        emit(pid, Kind::exit, exit_details(status));
    tracee.dead = true;
    tracee.status = status;
    if (pid == started_) {
        // procwatch is the started program's parent: collecting it is ours.
        started_reaped_ = true;
        started_status_ = status;
        if (tracee.shown)
            emit(pid, Kind::gone, {});
    }
    // Its children have been handed to their adopter by now, zombies too.
    // A collected one is no longer here: the wait that collected it forgot it.
    for (auto& [child, other] : tracees_)
        if (other.last.ppid == pid)
            refresh(child);
}

void Tracer::on_fork(pid_t pid, const Tracee& tracee, int event)
{
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, pid, 0, &message);
    const auto child = static_cast<pid_t>(message);
    // A thread is no process of its own: reading it as one finds nothing.
    if (event == PTRACE_EVENT_CLONE && !read(child)) {
        threads_.insert(child);
    } else if (tracee.shown) {
        emit(pid, Kind::fork, "child " + std::to_string(child));
        Tracee& born = tracees_[child];
        born.last = forked(tracee.last, child);
        born.shown = true;
        emit(child, Kind::created, description(born.last));
    } else {
        tracees_[child];
    }
    // The parent goes on first, as it does after a fork without a tracer.
    ptrace(PTRACE_CONT, pid, 0, 0);
    if (early_.erase(child) != 0)
        ptrace(PTRACE_CONT, child, 0, 0);
}

void Tracer::on_exec(pid_t pid, Tracee& tracee)
{
    const std::string before = tracee.last.command;
    if (pid == started_ && !exec_seen_) {
        // The start of the program itself: until here it was procwatch.
        exec_seen_ = true;
        show_new(pid);
    } else if (tracee.shown) {
        const Process after = executed(tracee.last, command_of(pid));
        sink_.event({sink_.now(), pid, after.command, Kind::exec, before + " -> " + after.command});
        tracee.last.command = after.command;
        update(tracee, after); // its handlers are gone
    }
    ptrace(PTRACE_CONT, pid, 0, 0);
}

void Tracer::on_seccomp(pid_t pid, Tracee& tracee)
{
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        tracee.waiting = static_cast<long>(info.seccomp.nr);
        std::memcpy(tracee.args, info.seccomp.args, sizeof tracee.args);
    }
    // On to the call's end, to see what it returned.
    ptrace(PTRACE_SYSCALL, pid, 0, 0);
}

void Tracer::on_group_stop(pid_t pid, int signal)
{
    if (!stop_signal(signal)) {
        // A new child's first stop, or the end of a job stop.
        ptrace(PTRACE_CONT, pid, 0, 0);
        return;
    }
    // A stop from job control: it stays stopped until SIGCONT, and so does
    // procwatch, so that the shell sees the job stopped.
    ptrace(PTRACE_LISTEN, pid, 0, 0);
    if (pid == started_) {
        settle();
        stop_as(signal);
    }
}

void Tracer::on_syscall_exit(pid_t pid, Tracee& tracee)
{
    __ptrace_syscall_info info{};
    const long call = tracee.waiting;
    tracee.waiting = -1;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_EXIT)
        return;
    if (call == SYS_rt_sigaction) {
        refresh(pid);
        return;
    }
    pid_t collected = 0;
    if (call == SYS_wait4 && info.exit.rval > 0)
        collected = static_cast<pid_t>(info.exit.rval);
    if (call == SYS_waitid && info.exit.rval == 0 && (tracee.args[3] & WNOWAIT) == 0 && tracee.args[2] != 0) {
        siginfo_t child{};
        iovec local{&child, sizeof child};
        iovec remote{reinterpret_cast<void*>(tracee.args[2]), sizeof child}; // NOLINT(performance-no-int-to-ptr)
        if (process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof child))
            collected = child.si_pid;
    }
    if (collected <= 0)
        return;
    // The status word as the parent got it, or as the child ended.
    const auto known = tracees_.find(collected);
    int status_word = known != tracees_.end() ? known->second.status : 0;
    if (call == SYS_wait4 && tracee.args[1] != 0) {
        iovec local{&status_word, sizeof status_word};
        iovec remote{reinterpret_cast<void*>(tracee.args[1]), sizeof status_word}; // NOLINT(performance-no-int-to-ptr)
        process_vm_readv(pid, &local, 1, &remote, 1, 0);
    }
    emit(pid, Kind::wait, wait_details(collected, status_word));
    if (known != tracees_.end()) {
        if (known->second.shown)
            emit(collected, Kind::gone, {});
        // Gone for good: its PID may come back as another process.
        tracees_.erase(known);
    }
}

void Tracer::on_signal(pid_t pid, const Tracee& tracee, int signal)
{
    // Every change of a disposition stops at its rt_sigaction or its exec,
    // so what the tracer knows is what the kernel will do with the signal.
    if (tracee.shown)
        emit(pid, Kind::received, received_details(signal, disposition(tracee.last, signal)));
    // The signal goes on to the process, to do what its disposition says.
    ptrace(PTRACE_CONT, pid, 0, signal);
}

void Tracer::on_stop(pid_t pid, int status)
{
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (threads_.contains(pid)) {
        ptrace(PTRACE_CONT, pid, 0, event == 0 && signal != SIGTRAP ? signal : 0);
        return;
    }
    if (!tracees_.contains(pid) && pid != started_) {
        // A child's first stop, before its parent's fork stop told of it.
        early_.insert(pid);
        return;
    }
    Tracee& tracee = tracees_[pid];
    switch (event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        on_fork(pid, tracee, event);
        return;
    case PTRACE_EVENT_EXEC:
        on_exec(pid, tracee);
        return;
    case PTRACE_EVENT_SECCOMP:
        on_seccomp(pid, tracee);
        return;
    case PTRACE_EVENT_STOP:
        on_group_stop(pid, signal);
        return;
    default:
        break;
    }
    if (signal == (SIGTRAP | 0x80)) {
        on_syscall_exit(pid, tracee);
        ptrace(PTRACE_CONT, pid, 0, 0);
        return;
    }
    on_signal(pid, tracee, signal);
}

} // namespace

int trace_run(const std::vector<std::string>& command, const TraceSink& sink)
{
    // execvp takes the words as char*, and changes none of them.
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::ranges::transform(
        command, argv.begin(), [](const std::string& part) { return const_cast<char*>(part.c_str()); });

    int go[2];
    int failed[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "procwatch: %s\n", std::strerror(errno));
        return 1;
    }
    // Until procwatch ignores the keyboard's signals, they wait; the child
    // gets them back as procwatch found them.
    sigset_t keyboard;
    sigset_t before;
    sigemptyset(&keyboard);
    for (const int signal : {SIGINT, SIGQUIT, SIGTSTP})
        sigaddset(&keyboard, signal);
    sigprocmask(SIG_BLOCK, &keyboard, &before);

    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "procwatch: cannot start %s: %s\n", argv[0], std::strerror(errno));
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return 1;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        char ready = 0;
        // Nothing happens before the tracer holds on.
        if (read(go[0], &ready, 1) != 1)
            _exit(1);
        install_filter();
        execvp(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t told = write(failed[1], &error, sizeof error);
        _exit(error == ENOENT ? 127 : 126);
    }

    // As a shell does while its foreground job runs: the keyboard's signals
    // are for the program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old[3]{};
    sigaction(SIGINT, &ignore, &old[0]);
    sigaction(SIGQUIT, &ignore, &old[1]);
    sigaction(SIGTSTP, &ignore, &old[2]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(go[0]);
    close(failed[1]);

    const auto restore = [&] {
        sigaction(SIGINT, &old[0], nullptr);
        sigaction(SIGQUIT, &old[1], nullptr);
        sigaction(SIGTSTP, &old[2], nullptr);
        close(failed[0]);
    };
    if (ptrace(PTRACE_SEIZE, child, 0, trace_options) != 0) {
        const int error = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(go[1]);
        restore();
        std::fprintf(
            stderr, "procwatch: cannot trace %s: %s (is ptrace forbidden here?)\n", argv[0], std::strerror(error));
        return 1;
    }
    [[maybe_unused]] const ssize_t sent = write(go[1], "g", 1);
    close(go[1]);

    int status = 0;
    bool ran = false;
    {
        Tracer tracer(child, sink);
        tracer.run();
        status = tracer.started_status();
        ran = tracer.exec_seen();
    }
    int error = 0;
    if (!ran && read(failed[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        std::fprintf(stderr, "procwatch: %s: %s\n", argv[0], std::strerror(error));
        restore();
        return error == ENOENT ? 127 : 126;
    }
    restore();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace procwatch
