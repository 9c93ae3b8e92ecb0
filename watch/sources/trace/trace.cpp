// SPDX-License-Identifier: MIT
#include "trace.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "attach_refusal.h"
#include "language.h"
#include "proc.h"
#include "trace_core.h"

namespace procwatch {

namespace {

// The system calls the filter below looks for are those of this
// architecture, and on x86-64 those of 32-bit programs too; on another
// one no filter is installed and waits go unseen.
#if defined(__x86_64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t compat_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t compat_arch = this_arch; // none: the native one again
#else
constexpr std::uint32_t this_arch = 0; // not filtered: waits go unseen
constexpr std::uint32_t compat_arch = this_arch;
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
// creates, wait4, waitid, rt_sigaction and prctl's PR_SET_NAME stop in the
// tracer, and every other system call runs without a stop. The waits'
// results, the changes of a signal's disposition and a new name are what no
// fork, exec, signal or exit stop shows.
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
    constexpr std::uint32_t trace = SECCOMP_RET_TRACE;
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    // A jump counts the statements it skips; each block of calls ends in
    // its own returns.
    sock_filter filter[] = {
        statement(load, offsetof(seccomp_data, arch)),
        jump(equal, this_arch, 2, 0),
        jump(equal, compat_arch, 11, 0),
        statement(give, allow),
        // The native calls.
        statement(load, offsetof(seccomp_data, nr)),
        jump(equal, SYS_wait4, 7, 0),
        jump(equal, SYS_waitid, 6, 0),
        jump(equal, SYS_rt_sigaction, 5, 0),
        jump(equal, SYS_prctl, 1, 0),
        statement(give, allow),
        // prctl only to give a new name: its option, the low half of the first argument.
        statement(load, offsetof(seccomp_data, args)),
        jump(equal, PR_SET_NAME, 1, 0),
        statement(give, allow),
        statement(give, trace),
        // A 32-bit program's, by their numbers there.
        statement(load, offsetof(seccomp_data, nr)),
        jump(equal, i386::waitpid, 10, 0),
        jump(equal, i386::wait4, 9, 0),
        jump(equal, i386::waitid, 8, 0),
        jump(equal, i386::rt_sigaction, 7, 0),
        jump(equal, i386::sigaction, 6, 0),
        jump(equal, i386::signal, 5, 0),
        jump(equal, i386::prctl, 1, 0),
        statement(give, allow),
        statement(load, offsetof(seccomp_data, args)),
        jump(equal, PR_SET_NAME, 1, 0),
        statement(give, allow),
        statement(give, trace),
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
    // better that they end with procwatch than run on broken. Only SIGKILL
    // comes to that: procwatch outlives every other signal (OwnSignals).
    PTRACE_O_EXITKILL;

// procwatch's own signals while it traces. The keyboard's are the job's,
// ignored here as a shell ignores them while its foreground job runs. Any
// other that would end procwatch by default waits blocked, to be read from
// a signalfd: it is not the program's business, and the program cannot
// lose its tracer (see PTRACE_O_EXITKILL). SIGCHLD waits there as well,
// as the kernel sends it for every stop and end that it reports to a
// tracer: one poll waits for both.
class OwnSignals {
public:
    // Before the fork: from here on, every one of them waits.
    OwnSignals();
    // The terminating ones stay blocked: one that comes after the last
    // traced process ended must not change procwatch's status.
    ~OwnSignals();
    OwnSignals(const OwnSignals&) = delete;
    OwnSignals& operator=(const OwnSignals&) = delete;

    // False when the kernel gave no signalfd: procwatch cannot trace then.
    bool ready() const { return fd_ >= 0; }
    // In the child before its exec: the signals as procwatch found them.
    void give_back() const { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    // In procwatch after the fork, where the child does not inherit it.
    void take_over();
    // The first terminating signal since the last call, 0 for none; never waits.
    int take() const;
    // Until a traced thread has something to report, or a signal came.
    void wait() const;

private:
    static constexpr int keyboard[] = {SIGINT, SIGQUIT, SIGTSTP};

    sigset_t before_{};
    sigset_t read_{}; // the terminating ones and SIGCHLD
    int fd_ = -1;
    bool taken_ = false;
    struct sigaction keyboard_before_[std::size(keyboard)]{};
    struct sigaction child_before_ {};
};

OwnSignals::OwnSignals()
{
    sigemptyset(&read_);
    for (const int signal : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
             SIGPWR, SIGSTKFLT, SIGCHLD})
        sigaddset(&read_, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&read_, signal);
    sigset_t held = read_;
    for (const int signal : keyboard)
        sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &before_);
    fd_ = signalfd(-1, &read_, SFD_NONBLOCK | SFD_CLOEXEC);
}

OwnSignals::~OwnSignals()
{
    if (taken_) {
        for (std::size_t i = 0; i < std::size(keyboard); ++i)
            sigaction(keyboard[i], &keyboard_before_[i], nullptr);
        sigaction(SIGCHLD, &child_before_, nullptr);
    }
    sigset_t after;
    sigorset(&after, &before_, &read_);
    if (sigismember(&before_, SIGCHLD) == 0)
        sigdelset(&after, SIGCHLD);
    sigprocmask(SIG_SETMASK, &after, nullptr);
    if (fd_ >= 0)
        close(fd_);
}

void OwnSignals::take_over()
{
    taken_ = true;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < std::size(keyboard); ++i)
        sigaction(keyboard[i], &action, &keyboard_before_[i]);
    // A log whose reader went away is a log that cannot be written, said
    // as a write error while the program runs on; for the rest of
    // procwatch's life, as the log is closed after the trace.
    sigaction(SIGPIPE, &action, nullptr);
    // Ignored, SIGCHLD would not be sent for the stops; and the flags of a
    // handler that procwatch found must not keep it from being sent.
    action.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &action, &child_before_);
    sigset_t mask;
    sigorset(&mask, &before_, &read_);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

int OwnSignals::take() const
{
    int first = 0;
    signalfd_siginfo got[8];
    for (;;) {
        const ssize_t size = read(fd_, got, sizeof got);
        if (size <= 0)
            return first;
        for (std::size_t i = 0; i < static_cast<std::size_t>(size) / sizeof got[0]; ++i)
            if (first == 0 && got[i].ssi_signo != SIGCHLD)
                first = static_cast<int>(got[i].ssi_signo);
        // Less than asked for: that was all.
        if (static_cast<std::size_t>(size) < sizeof got)
            return first;
    }
}

void OwnSignals::wait() const
{
    pollfd signals{fd_, POLLIN, 0};
    poll(&signals, 1, -1);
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

// procwatch's own signals while attached, where it has a terminal of its
// own and every call of every traced thread stops: the wait for the next
// stop is a plain waitpid, which each signal that would end procwatch by
// default interrupts, Ctrl-C and Ctrl-\ among them; its handler only
// notes it. One that comes just before the waitpid blocks is noted by the
// next stop, or by the timer's tick at the latest. Ctrl-Z is ignored, as a
// stopped tracer would hold every traced process at its next stop.
volatile sig_atomic_t attached_signal = 0;

void note_signal(int signal)
{
    if (attached_signal == 0)
        attached_signal = signal;
}

class AttachSignals {
public:
    AttachSignals();
    // The terminating ones stay blocked, as after --run.
    ~AttachSignals();
    AttachSignals(const AttachSignals&) = delete;
    AttachSignals& operator=(const AttachSignals&) = delete;

    // The first terminating signal since the last call, 0 for none.
    static int take()
    {
        const int signal = attached_signal;
        attached_signal = 0;
        return signal;
    }

private:
    sigset_t ending_{};
};

constexpr suseconds_t tick_us = 100'000;

AttachSignals::AttachSignals()
{
    sigemptyset(&ending_);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_signal; // without SA_RESTART: the waitpid returns
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
             SIGIO, SIGPWR, SIGSTKFLT}) {
        sigaddset(&ending_, signal);
        sigaction(signal, &action, nullptr);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaddset(&ending_, signal);
        sigaction(signal, &action, nullptr);
    }
    // The tick only ends a waitpid.
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = SIG_IGN;
    sigaction(SIGTSTP, &action, nullptr);
    // A log whose reader went away is a write error, as for --run.
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sigprocmask(SIG_UNBLOCK, &ending_, nullptr);
    const itimerval tick{{0, tick_us}, {0, tick_us}};
    setitimer(ITIMER_REAL, &tick, nullptr);
}

AttachSignals::~AttachSignals()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigprocmask(SIG_BLOCK, &ending_, nullptr);
}

// The first line of /proc/<tid>/status that starts with name, as a number.
pid_t status_field(const std::string& text, const char* name)
{
    const auto at = text.find(name);
    return at == std::string::npos
        ? 0
        : static_cast<pid_t>(std::strtol(text.c_str() + at + std::strlen(name), nullptr, 10));
}

// /proc for the trace core.
class ProcSource : public ProcessSource {
public:
    std::optional<Process> describe(pid_t pid) override
    {
        auto found = table_.read({pid});
        if (found.empty() || torn_down(found.front()))
            return std::nullopt;
        // Read at one of its stops, a process shows as stopped by its tracer;
        // it runs on as soon as the tracer lets go.
        if (found.front().state == 't')
            found.front().state = 'R';
        return found.front();
    }

    std::string command(pid_t pid) override { return command_of(pid); }

    std::optional<Identity> identify(pid_t tid) override
    {
        // A thread's /proc/<tid> is there although no listing shows it.
        std::FILE* file = std::fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "re");
        if (file == nullptr)
            return std::nullopt;
        std::string text(2048, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), file));
        std::fclose(file);
        const Identity who{status_field(text, "\nTgid:"), status_field(text, "\nPPid:")};
        if (who.group <= 0)
            return std::nullopt;
        return who;
    }

private:
    ProcessTable table_;
};

// The part of the trace that talks to the kernel: it waits for each stop,
// reads what the core needs to know of it, and resumes the thread as the
// core says.
class Tracer {
public:
    Tracer(pid_t started, const TraceSink& sink, const OwnSignals& signals)
        : core_(started, source_), sink_(sink), signals_(&signals)
    {
    }
    // For --attach: the process is not held yet; each thread is added as
    // it is seized.
    Tracer(const TraceSink& sink, pid_t attached) : core_(source_, attached, {}), sink_(sink), attached_(true) {}

    // Follows every stop until every traced process has ended, or, when
    // attached, until procwatch has let go of them.
    void run();
    bool exec_seen() const { return core_.exec_seen(); }
    int started_status() const { return core_.started_status(); }
    TraceCore& core() { return core_; }

private:
    // A signal to procwatch ends the story, and nothing else; when
    // attached, it ends the trace too (leaving_).
    void notice();
    // Lets go of every traced thread, each where it is; stopped, with its
    // status, is one whose stop was reported already, 0 for none.
    void leave(pid_t stopped, int status);
    void handle(pid_t tid, int status);
    void read_stop(Stop& stop) const;
    void track_calls(const Stop& stop);
    // Takes the stops that are already there: the rest of a job stopping.
    void settle();

    ProcSource source_;
    TraceCore core_;
    const TraceSink& sink_;
    const OwnSignals* signals_ = nullptr; // with --run; attached, AttachSignals
    // Attached: the threads whose last syscall stop was a call's entry, so
    // that its exit is known as such without asking the kernel.
    std::set<pid_t> in_call_;
    int stop_as_ = 0;
    bool telling_ = true;
    // No filter chooses the calls: every one stops at its entry and its
    // exit, and the trace is left by detaching.
    bool attached_ = false;
    bool leaving_ = false;
    bool left_ = false;
};

// A traced program that runs makes its next call within microseconds,
// mostly: the tracer that asks again for that long is there when it
// stops, where one that went to sleep must first be woken, on another
// processor, and the program waits for that at each of its stops. After
// that time it sleeps, and costs nothing while the program does not run.
constexpr auto awake_for = std::chrono::microseconds(20);

pid_t next_stop(int& status)
{
    // At least one ask, however late the scheduler lets it come.
    const auto until = std::chrono::steady_clock::now() + awake_for;
    pid_t tid = 0;
    do
        tid = waitpid(-1, &status, __WALL | WNOHANG);
    while (tid == 0 && std::chrono::steady_clock::now() < until);
    return tid;
}

void Tracer::run()
{
    while (attached_ && !core_.finished() && !left_) {
        int status = 0;
        pid_t tid = next_stop(status);
        if (tid == 0)
            tid = waitpid(-1, &status, __WALL);
        if (tid > 0) {
            handle(tid, status);
            continue;
        }
        if (errno != EINTR)
            break; // nothing left to wait for
        notice();
        if (leaving_)
            leave(0, 0);
    }
    while (!attached_ && !core_.finished()) {
        int status = 0;
        const pid_t tid = next_stop(status);
        if (tid == 0) {
            signals_->wait();
            notice();
            continue;
        }
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            break; // nothing left to wait for
        }
        handle(tid, status);
        if (stop_as_ != 0) {
            settle();
            stop_as(stop_as_);
            stop_as_ = 0;
        }
    }
}

void Tracer::settle()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        const pid_t tid = waitpid(-1, &status, __WALL | WNOHANG);
        if (tid < 0)
            return;
        if (tid == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            handle(tid, status);
    }
}

void Tracer::read_stop(Stop& stop) const
{
    switch (stop.kind) {
    case Stop::Kind::fork:
    case Stop::Kind::clone:
    case Stop::Kind::exec:
        ptrace(PTRACE_GETEVENTMSG, stop.tid, 0, &stop.message);
        return;
    case Stop::Kind::entry: {
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, stop.tid, sizeof info, &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
            stop.call = static_cast<long>(info.seccomp.nr);
            stop.compat = info.arch != this_arch;
            std::memcpy(stop.args.data(), info.seccomp.args, sizeof info.seccomp.args);
        }
        return;
    }
    case Stop::Kind::exit: {
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, stop.tid, sizeof info, &info) <= 0) {
            stop.kind = Stop::Kind::other;
            return;
        }
        // Attached, every call stops at its entry too, where no filter
        // picked it: only the calls the core knows go on to their exit
        // with anything to read.
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            stop.kind = Stop::Kind::entry;
            // cppcheck-suppress knownConditionTrueFalse ; the same two where there is no 32-bit ABI
            stop.compat = compat_arch != this_arch && info.arch == compat_arch;
            stop.call = static_cast<long>(info.entry.nr);
            std::memcpy(stop.args.data(), info.entry.args, sizeof info.entry.args);
            return;
        }
        if (info.op != PTRACE_SYSCALL_INFO_EXIT) {
            stop.kind = Stop::Kind::other;
            return;
        }
        stop.result = static_cast<long>(info.exit.rval);
        if (const auto peek = core_.to_read(stop.tid)) {
            stop.memory.resize(peek->size);
            iovec local{stop.memory.data(), peek->size};
            iovec remote{reinterpret_cast<void*>(peek->address), peek->size}; // NOLINT(performance-no-int-to-ptr)
            if (process_vm_readv(stop.tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(peek->size))
                stop.memory.clear();
        }
        return;
    }
    default:
        return;
    }
}

// A program of an architecture that the filter does not know runs its
// waits and sigactions unseen: the run says so rather than tell a story
// without them.
void tell_if_unfiltered(pid_t tid)
{
    // cppcheck-suppress knownConditionTrueFalse ; zero only where no filter is known
    if (this_arch == 0)
        return; // the manual page says what is unseen there
    __ptrace_syscall_info info{};
    // cppcheck-suppress knownConditionTrueFalse ; the same two where there is no 32-bit ABI
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0 || info.arch == this_arch ||
        info.arch == compat_arch)
        return;
    std::fprintf(stderr,
        _("procwatch: %d runs a program of another architecture (0x%x): its waits and changes of a disposition go "
          "untold\n"),
        static_cast<int>(tid), static_cast<unsigned>(info.arch));
}

void Tracer::notice()
{
    const int signal = attached_ ? AttachSignals::take() : signals_->take();
    if (signal == 0 || !telling_)
        return;
    telling_ = false;
    for (const Event& event : core_.let_go(signal, sink_.now()))
        sink_.event(event);
    sink_.end();
    leaving_ = attached_;
    std::fprintf(stderr, _("procwatch: %s: stopped watching; the traced processes go on as without procwatch\n"),
        signal_name(signal).c_str());
}

// Detaches a thread at the stop that status reports, with the signal it
// was about to get; a process it made meanwhile goes into holding, as it
// was traced from its fork on.
void let_go_at(pid_t tid, int status, std::set<pid_t>& holding)
{
    holding.erase(tid);
    if (!WIFSTOPPED(status))
        return;
    const int event = status >> 16;
    int signal = 0;
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long child = 0;
        if (ptrace(PTRACE_GETEVENTMSG, tid, 0, &child) == 0 && child > 0)
            holding.insert(static_cast<pid_t>(child));
    } else if (event == 0 && WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        signal = WSTOPSIG(status);
    }
    ptrace(PTRACE_DETACH, tid, 0, signal);
}

// A thread can only be let go at a stop: each is interrupted, and at the
// stop it reports then, or at one it reached before, it is detached with
// the signal it was about to get, so that nothing is lost and nothing is
// added. One that was in a call goes back into it; one in a group stop
// stays stopped, as the kernel keeps the stop for a thread let go there.
// What is left when the time is up is let go as procwatch ends, by the
// kernel.
void Tracer::leave(pid_t stopped, int status)
{
    left_ = true;
    std::set<pid_t> holding;
    for (const pid_t tid : core_.threads())
        if (tid != stopped && ptrace(PTRACE_INTERRUPT, tid, 0, 0) == 0)
            holding.insert(tid);
    if (stopped != 0)
        let_go_at(stopped, status, holding);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!holding.empty() && std::chrono::steady_clock::now() < until) {
        int next = 0;
        const pid_t tid = waitpid(-1, &next, __WALL | WNOHANG);
        if (tid < 0 && errno != EINTR)
            return;
        if (tid <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            let_go_at(tid, next, holding);
    }
}

void Tracer::track_calls(const Stop& stop)
{
    switch (stop.kind) {
    case Stop::Kind::entry:
        in_call_.insert(stop.tid);
        break;
    case Stop::Kind::exec:
        // The thread that called exec has the process's ID now, and is
        // still in the call; the others have ended.
        in_call_.erase(static_cast<pid_t>(stop.message));
        in_call_.insert(stop.tid);
        break;
    case Stop::Kind::ended:
        in_call_.erase(stop.tid);
        break;
    default:
        break;
    }
}

void Tracer::handle(pid_t tid, int status)
{
    // A signal that came before this stop was reported ends the story
    // before it: the kernel has it pending from the moment it was sent.
    notice();
    if (leaving_) {
        leave(tid, status);
        return;
    }
    Stop stop = classify(tid, status);
    // Attached, a thread's entry and exit stops alternate, with at most an
    // event stop between them (ptrace(2)): the exit of a call the core did
    // not ask for needs nothing read, which is half of every stop.
    const bool known_exit = attached_ && stop.kind == Stop::Kind::exit && in_call_.erase(tid) > 0;
    if (known_exit && !core_.in_call(tid))
        stop.kind = Stop::Kind::other;
    else
        read_stop(stop);
    if (attached_)
        track_calls(stop);
    if (stop.kind == Stop::Kind::exec && telling_ && !attached_)
        tell_if_unfiltered(tid);
    const Outcome outcome = core_.step(stop, sink_.now());
    for (const Event& event : outcome.events)
        sink_.event(event);
    // A thread that died meanwhile refuses: its end is the next stop.
    switch (outcome.resume) {
    case Resume::none:
        break;
    case Resume::cont:
        ptrace(attached_ ? PTRACE_SYSCALL : PTRACE_CONT, tid, 0, outcome.signal);
        break;
    case Resume::syscall:
        ptrace(PTRACE_SYSCALL, tid, 0, 0);
        break;
    case Resume::listen:
        ptrace(PTRACE_LISTEN, tid, 0, 0);
        break;
    }
    if (outcome.stop_as != 0)
        stop_as_ = outcome.stop_as;
}

// Why the child cannot be traced, after "cannot trace PROGRAM: ". A
// process has one tracer at most, and under strace -f or a debugger that
// follows forks the child is theirs from its fork on.
std::string refusal(pid_t child, int error)
{
    if (const pid_t tracer = tracer_of(child); tracer > 0) {
        std::string text = filled(_("it is traced already by %s"), {std::to_string(tracer)});
        if (const std::string name = command_of(tracer); !name.empty())
            text += " (" + name + ")";
        return text;
    }
    std::string text = std::strerror(error);
    if (const std::string scope = ptrace_scope(); !scope.empty() && scope != "0")
        text += filled(_(" (kernel.yama.ptrace_scope is %s)"), {scope});
    return text;
}

// What /proc says of a process that --attach is asked for.
struct Found {
    pid_t group = 0; // its process; pid may be one of its threads
    pid_t parent = 0;
    pid_t tracer = 0;
    UserIds users{};
    std::string name;
    char state = 0;
};

std::optional<Found> look_up(pid_t pid)
{
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (file == nullptr)
        return std::nullopt;
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    Found found;
    found.group = status_field(text, "\nTgid:");
    found.parent = status_field(text, "\nPPid:");
    found.tracer = status_field(text, "\nTracerPid:");
    if (const auto at = text.find("\nState:\t"); at != std::string::npos)
        found.state = text[at + 8];
    if (text.starts_with("Name:\t"))
        found.name = text.substr(6, text.find('\n') - 6);
    if (const auto at = text.find("\nUid:"); at != std::string::npos) {
        const char* next = text.c_str() + at + 5;
        for (long& user : found.users) {
            char* end = nullptr;
            user = std::strtol(next, &end, 10);
            next = end;
        }
    }
    if (found.group <= 0)
        return std::nullopt;
    return found;
}

// A kernel thread has PF_KTHREAD among the flags, the ninth field of
// /proc/<pid>/stat; its name in the second may hold blanks and parentheses.
bool kernel_thread(pid_t pid)
{
    constexpr unsigned long pf_kthread = 0x00200000;
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (file == nullptr)
        return false;
    std::string text(1024, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return false;
    const char* field = text.c_str() + end + 1;
    // state, ppid, pgrp, session, tty_nr, tpgid, then flags.
    for (int skip = 0; skip < 6; ++skip) {
        field = std::strchr(field + 1, ' ');
        if (field == nullptr)
            return false;
    }
    return (std::strtoul(field, nullptr, 10) & pf_kthread) != 0;
}

bool procwatch_or_ancestor(pid_t pid)
{
    for (pid_t at = getpid(); at > 0;) {
        if (at == pid)
            return true;
        const auto found = look_up(at);
        at = found ? found->parent : 0;
    }
    return false;
}

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        if (const long tid = std::strtol(entry.path().filename().c_str(), nullptr, 10); tid > 0)
            tids.push_back(static_cast<pid_t>(tid));
    return tids;
}

// The options of --attach: no filter to report, and no PTRACE_O_EXITKILL,
// so that the traced processes outlive procwatch however it ends.
constexpr int attach_options =
    PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD;

std::string traced_by(pid_t tracer)
{
    std::string text = filled(_("it is traced already by %s"), {std::to_string(tracer)});
    if (const std::string name = command_of(tracer); !name.empty())
        text += " (" + name + ")";
    return text;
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
    // Until procwatch has taken its signals over, they wait; the child gets
    // them back as procwatch found them.
    OwnSignals signals;
    if (!signals.ready()) {
        std::fprintf(stderr, "procwatch: %s\n", std::strerror(errno));
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, _("procwatch: cannot start %s: %s\n"), argv[0], std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        signals.give_back();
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

    signals.take_over();
    close(go[0]);
    close(failed[1]);

    if (ptrace(PTRACE_SEIZE, child, 0, trace_options) != 0) {
        // Asked before the child is killed, while its tracer still holds it.
        const std::string why = refusal(child, errno);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(go[1]);
        close(failed[0]);
        std::fprintf(stderr, _("procwatch: cannot trace %s: %s\n"), argv[0], why.c_str());
        return 1;
    }
    [[maybe_unused]] const ssize_t sent = write(go[1], "g", 1);
    close(go[1]);

    int status = 0;
    bool ran = false;
    {
        Tracer tracer(child, sink, signals);
        tracer.run();
        status = tracer.started_status();
        ran = tracer.exec_seen();
    }
    int error = 0;
    const bool not_run = !ran && read(failed[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    close(failed[0]);
    if (not_run) {
        std::fprintf(stderr, "procwatch: %s: %s\n", argv[0], std::strerror(error));
        return error == ENOENT ? 127 : 126;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int trace_attach(pid_t pid, const TraceSink& sink)
{
    const auto found = look_up(pid);
    if (!found) {
        std::fprintf(stderr, _("procwatch: no process with PID %d\n"), static_cast<int>(pid));
        return attach_status::no_process;
    }
    const pid_t process = found->group;
    const auto refuse = [&](int status, const std::string& why) {
        std::fprintf(stderr, _("procwatch: cannot attach to %d (%s): %s\n"), static_cast<int>(process),
            found->name.c_str(), why.c_str());
        return status;
    };
    // A zombie runs no more: it only waits to be collected.
    if (found->state == 'Z' || found->state == 'X')
        return refuse(attach_status::no_process, _("it has ended, and waits to be collected by its parent"));
    if (kernel_thread(process))
        return refuse(attach_status::kernel_thread, _("it is a kernel thread, which runs no program to trace"));
    if (process == getpid())
        return refuse(attach_status::own, _("it is procwatch itself"));
    // Its stops would hold the shell or terminal procwatch itself needs.
    if (procwatch_or_ancestor(process))
        return refuse(attach_status::own, _("procwatch runs under it; attach from another terminal"));
    if (found->tracer > 0)
        return refuse(attach_status::traced, traced_by(found->tracer));

    const AttachSignals signals;
    Tracer tracer(sink, process);
    // Read before the trace holds it, so that it shows as it runs.
    const std::vector<Event> first = tracer.core().begin(sink.now());
    if (ptrace(PTRACE_SEIZE, process, 0, attach_options) != 0) {
        const int error = errno;
        if (error == ESRCH) {
            std::fprintf(stderr, _("procwatch: no process with PID %d\n"), static_cast<int>(pid));
            return attach_status::no_process;
        }
        if (const pid_t tracer_now = tracer_of(process); tracer_now > 0)
            return refuse(attach_status::traced, traced_by(tracer_now));
        if (error == EPERM)
            return refuse(
                attach_status::not_allowed, not_allowed(found->users, static_cast<long>(geteuid()), ptrace_scope()));
        return refuse(1, std::strerror(error));
    }
    // Each thread stops at once, and goes on to stop at every call; those
    // it starts are traced from their start, and one that a thread not yet
    // seized starts shows in the next listing.
    ptrace(PTRACE_INTERRUPT, process, 0, 0);
    std::set<pid_t> seized{process};
    for (bool more = true; more;) {
        more = false;
        for (const pid_t tid : threads_of(process))
            if (!seized.contains(tid) && ptrace(PTRACE_SEIZE, tid, 0, attach_options) == 0) {
                ptrace(PTRACE_INTERRUPT, tid, 0, 0);
                tracer.core().add_thread(tid, process);
                seized.insert(tid);
                more = true;
            }
    }
    for (const Event& event : first)
        sink.event(event);
    tracer.run();
    return 0;
}

} // namespace procwatch
