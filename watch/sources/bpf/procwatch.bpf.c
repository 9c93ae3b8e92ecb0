/* SPDX-License-Identifier: MIT OR GPL-2.0-only */
/* procwatch's kernel programs: they keep the followed processes in a map,
 * which the fork of a followed process extends before the child can run,
 * and write what happens to those processes, and nothing of any other, to
 * a ring buffer. A process is its thread group: a thread's fork or end is
 * no process's. Tracepoints but for two programs, which hear a sigaction
 * and a wait: a kernel that refuses fentry and fexit still takes the rest,
 * and the loader leaves those two out there. */
#include <linux/bpf.h>
#include <stdbool.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "kernel_types.h"
#include "record.h"

/* The kernel lends the ring buffer's and the kernel reads' helpers to
 * programs under a GPL-compatible licence alone. */
char LICENSE[] SEC("license") = "Dual MIT/GPL";

/* Kernel constants the types do not carry, unchanged since Linux 2.6. */
#define SIGNAL_GROUP_EXIT 0x00000004
#define SA_RESETHAND 0x80000000UL
#define SA_NOCLDWAIT 2UL
#define SIGKILL 9
#define SIGCHLD 17
#define EXIT_ZOMBIE 0x10
#define TRACE_SIGNAL_DELIVERED 0
#define TRACE_SIGNAL_IGNORED 1

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, __u8);
} followed SEC(".maps");

/* The names asked for, NUL-padded to 16 bytes as the kernel keeps comm. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __type(key, char[16]);
    __type(value, __u8);
} names SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4 << 20);
} records SEC(".maps");

/* What could not be told: a full ring buffer, or a child that did not fit
 * in the map. */
__u64 lost = 0;

static bool is_followed(__u32 tgid)
{
    return bpf_map_lookup_elem(&followed, &tgid) != 0;
}

static struct procwatch_record* reserve(__u32 type, int pid, int thread)
{
    struct procwatch_record* record = bpf_ringbuf_reserve(&records, sizeof *record, 0);
    if (!record) {
        __sync_fetch_and_add(&lost, 1);
        return 0;
    }
    __builtin_memset(record, 0, sizeof *record);
    record->ns = bpf_ktime_get_ns();
    record->lost = lost;
    record->type = type;
    record->pid = pid;
    record->thread = thread;
    return record;
}

static __u32 handler_of(void* handler)
{
    if (handler == 0)
        return PROCWATCH_DEFAULT;
    return (unsigned long)handler == 1 ? PROCWATCH_IGNORED : PROCWATCH_CAUGHT;
}

/* The action for signal, where the running kernel keeps it: an index into
 * the array by a variable would use the size of our own k_sigaction. */
static struct k_sigaction* action_of(struct sighand_struct* sighand, int signal)
{
    const __u64 size = bpf_core_type_size(struct k_sigaction);
    return (struct k_sigaction*)((char*)&sighand->action[0] + (__u64)((signal - 1) & 63) * size);
}

/* Every record carries them: where the kernel refuses the program at
 * sigaction, a change is told with the next record or look. */
static void note_dispositions(struct task_struct* task, struct procwatch_record* record)
{
    struct sighand_struct* sighand = BPF_CORE_READ(task, sighand);
    for (int signal = 1; signal <= 64; ++signal) {
        const __u32 handler = handler_of(BPF_CORE_READ(action_of(sighand, signal), sa.sa_handler));
        if (handler == PROCWATCH_IGNORED)
            record->ignored |= 1ULL << (signal - 1);
        else if (handler == PROCWATCH_CAUGHT)
            record->caught |= 1ULL << (signal - 1);
    }
    record->flags |= PROCWATCH_DISPOSITIONS;
}

/* The children it has not collected as its last thread ends, all of them
 * on that thread's list by then: its adopter's to collect, not its own. */
static void note_zombies(struct task_struct* task, struct procwatch_record* record)
{
    struct list_head* head = &task->children;
    struct list_head* at = BPF_CORE_READ(task, children.next);
    const __u64 sibling = bpf_core_field_offset(struct task_struct, sibling);
    for (int i = 0; i < 256 && at != head; ++i) {
        struct task_struct* child = (struct task_struct*)((char*)at - sibling);
        if (BPF_CORE_READ(child, exit_state) == EXIT_ZOMBIE) {
            const __u32 n = record->zombie_count;
            if (n >= sizeof record->zombies / sizeof record->zombies[0]) {
                record->flags |= PROCWATCH_MANY_ZOMBIES;
                return;
            }
            record->zombies[n] = BPF_CORE_READ(child, tgid);
            record->zombie_count = n + 1;
        }
        at = BPF_CORE_READ(at, next);
    }
    if (at != head)
        record->flags |= PROCWATCH_MANY_ZOMBIES;
}

/* What its parent collects: the group's code where the whole group was
 * made to exit, else the leader's own. */
static int status_of(struct task_struct* task)
{
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    if (BPF_CORE_READ(signal, flags) & SIGNAL_GROUP_EXIT)
        return BPF_CORE_READ(signal, group_exit_code);
    return BPF_CORE_READ(task, group_leader, exit_code);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct* parent, struct task_struct* child)
{
    const int tgid = BPF_CORE_READ(child, tgid);
    const int forker = BPF_CORE_READ(parent, tgid);
    if (BPF_CORE_READ(child, pid) != tgid || !is_followed((__u32)forker))
        return 0;
    const __u8 yes = 1;
    const __u32 key = (__u32)tgid;
    if (bpf_map_update_elem(&followed, &key, &yes, BPF_ANY) != 0) {
        __sync_fetch_and_add(&lost, 1);
        return 0;
    }
    struct procwatch_record* record = reserve(PROCWATCH_FORK, tgid, tgid);
    if (!record)
        return 0;
    record->other = BPF_CORE_READ(child, real_parent, tgid);
    /* The child's copy of its parent's, which are its parent's as it forked. */
    note_dispositions(child, record);
    bpf_ringbuf_submit(record, 0);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct* task, int old_pid, struct linux_binprm* binary)
{
    const int tgid = BPF_CORE_READ(task, tgid);
    char comm[16] = {};
    bpf_get_current_comm(comm, sizeof comm);
    __u32 flags = 0;
    if (!is_followed((__u32)tgid)) {
        if (!bpf_map_lookup_elem(&names, comm))
            return 0;
        const __u8 yes = 1;
        const __u32 key = (__u32)tgid;
        if (bpf_map_update_elem(&followed, &key, &yes, BPF_ANY) != 0) {
            __sync_fetch_and_add(&lost, 1);
            return 0;
        }
        flags = PROCWATCH_BY_NAME;
    }
    struct procwatch_record* record = reserve(PROCWATCH_EXEC, tgid, BPF_CORE_READ(task, pid));
    if (!record)
        return 0;
    record->flags = flags;
    record->other = BPF_CORE_READ(task, real_parent, tgid);
    __builtin_memcpy(record->comm, comm, sizeof comm);
    if (flags & PROCWATCH_BY_NAME) {
        /* Everything a look would read of it, which may be gone by then. */
        record->start = BPF_CORE_READ(task, start_boottime);
        record->blocked = BPF_CORE_READ(task, blocked.sig[0]);
        note_dispositions(task, record);
    }
    bpf_ringbuf_submit(record, 0);
    return 0;
}

/* A handler set since the last record, and reset by this exec, is told
 * before the exec; kernels before Linux 6.10 have no such tracepoint, and
 * the loader leaves this program out there. */
/* A followed process's dispositions as they are now, in a record of type. */
static void tell_dispositions(__u32 type, struct task_struct* task)
{
    const int tgid = BPF_CORE_READ(task, tgid);
    if (!is_followed((__u32)tgid))
        return;
    struct procwatch_record* record = reserve(type, tgid, BPF_CORE_READ(task, pid));
    if (!record)
        return;
    note_dispositions(task, record);
    bpf_ringbuf_submit(record, 0);
}

SEC("tp_btf/sched_prepare_exec")
int BPF_PROG(on_executing, struct task_struct* task, struct linux_binprm* binary)
{
    tell_dispositions(PROCWATCH_EXECUTING, task);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct* task)
{
    const int tgid = BPF_CORE_READ(task, tgid);
    /* Each thread passes here; the process has ended with the last. */
    if (!is_followed((__u32)tgid) || BPF_CORE_READ(task, signal, live.counter) != 0)
        return 0;
    /* Nothing more of it is told, and its PID may be another's next. */
    const __u32 key = (__u32)tgid;
    bpf_map_delete_elem(&followed, &key);
    struct procwatch_record* record = reserve(PROCWATCH_EXIT, tgid, BPF_CORE_READ(task, pid));
    if (!record)
        return 0;
    record->status = status_of(task);
    note_dispositions(task, record);
    note_zombies(task, record);
    /* A parent that ignores SIGCHLD has the kernel collect its children
     * as they end: no zombie, and no wait. */
    struct k_sigaction* child_action = action_of(BPF_CORE_READ(task, real_parent, sighand), SIGCHLD);
    const bool ignored = handler_of(BPF_CORE_READ(child_action, sa.sa_handler)) == PROCWATCH_IGNORED ||
        (BPF_CORE_READ(child_action, sa.sa_flags) & SA_NOCLDWAIT) != 0;
    if (ignored)
        record->flags |= PROCWATCH_REAPED;
    bpf_ringbuf_submit(record, 0);
    return 0;
}

static void tell_received(struct task_struct* task, int signal, __u32 handler, __u32 flags)
{
    struct procwatch_record* record = reserve(PROCWATCH_RECEIVED, BPF_CORE_READ(task, tgid), BPF_CORE_READ(task, pid));
    if (!record)
        return;
    record->signal = signal;
    record->handler = handler;
    record->flags = flags;
    note_dispositions(task, record);
    bpf_ringbuf_submit(record, 0);
}

SEC("tp_btf/signal_deliver")
int BPF_PROG(on_deliver, int signal, struct kernel_siginfo* info, struct k_sigaction* action)
{
    struct task_struct* task = (struct task_struct*)bpf_get_current_task_btf();
    /* A SIGKILL without its information is the kernel ending each thread of
     * a group that exits; a signal that ended it was told as it was sent. */
    if ((signal == SIGKILL && info == 0) || !is_followed((__u32)BPF_CORE_READ(task, tgid)))
        return 0;
    const __u32 handler = handler_of(BPF_CORE_READ(action, sa.sa_handler));
    const bool reset = handler == PROCWATCH_CAUGHT && (BPF_CORE_READ(action, sa.sa_flags) & SA_RESETHAND) != 0;
    tell_received(task, signal, handler, reset ? PROCWATCH_RESET : 0);
    return 0;
}

/* Two receptions never pass the delivery: a signal the process ignores, by
 * its handler or by its default, dropped as it is sent; and a fatal one,
 * which the kernel turns at once into the end of every thread. */
SEC("tp_btf/signal_generate")
int BPF_PROG(on_generate, int signal, struct kernel_siginfo* info, struct task_struct* task, int group, int result)
{
    if (!is_followed((__u32)BPF_CORE_READ(task, tgid)) || BPF_CORE_READ(task, exit_state) != 0)
        return 0;
    struct signal_struct* group_signal = BPF_CORE_READ(task, signal);
    const bool exiting = (BPF_CORE_READ(group_signal, flags) & SIGNAL_GROUP_EXIT) != 0;
    struct k_sigaction* action = action_of(BPF_CORE_READ(task, sighand), signal);
    const __u32 handler = handler_of(BPF_CORE_READ(action, sa.sa_handler));
    if (result == TRACE_SIGNAL_IGNORED && !exiting)
        tell_received(task, signal, handler, 0);
    else if (result == TRACE_SIGNAL_DELIVERED && exiting && handler == PROCWATCH_DEFAULT &&
        BPF_CORE_READ(group_signal, group_exit_code) == signal)
        tell_received(task, signal, handler, 0);
    return 0;
}

/* A sigaction, as it is made; one that only asks is no change. */
SEC("fexit/do_sigaction")
int BPF_PROG(on_sigaction, int signal, struct k_sigaction* action, struct k_sigaction* old, int result)
{
    if (result == 0 && action != 0)
        tell_dispositions(PROCWATCH_CHANGED, (struct task_struct*)bpf_get_current_task_btf());
    return 0;
}

/* A zombie's release by a thread of its parent is that parent's wait. The
 * kernel releases also a thread at its end, the leader a thread's exec
 * replaced, a child the kernel collects for a parent ignoring SIGCHLD, and
 * an ending parent's zombies handed to such an adopter: none in a wait of
 * the child's parent. */
SEC("fentry/release_task")
int BPF_PROG(on_release, struct task_struct* child)
{
    struct task_struct* task = (struct task_struct*)bpf_get_current_task_btf();
    const int waiter = BPF_CORE_READ(task, tgid);
    const int tgid = BPF_CORE_READ(child, tgid);
    if (BPF_CORE_READ(child, pid) != tgid || waiter == tgid || BPF_CORE_READ(child, real_parent, tgid) != waiter ||
        !is_followed((__u32)waiter))
        return 0;
    struct procwatch_record* record = reserve(PROCWATCH_WAITED, waiter, BPF_CORE_READ(task, pid));
    if (!record)
        return 0;
    record->other = tgid;
    record->status = status_of(child);
    bpf_ringbuf_submit(record, 0);
    return 0;
}
