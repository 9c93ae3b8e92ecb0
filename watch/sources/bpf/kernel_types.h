/* SPDX-License-Identifier: MIT */
/* The few kernel types the kernel programs read, each with the fields they
 * use alone: preserve_access_index has the loader find every field where
 * the running kernel keeps it (CO-RE), so that the build needs no copy of
 * any one kernel's headers. */
#ifndef PROCWATCH_KERNEL_TYPES_H
#define PROCWATCH_KERNEL_TYPES_H

#include <linux/types.h>

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

typedef struct {
    int counter;
} atomic_t;

typedef struct {
    unsigned long sig[1];
} sigset_t;

struct sigaction {
    void* sa_handler;
    unsigned long sa_flags;
};

struct k_sigaction {
    struct sigaction sa;
};

struct sighand_struct {
    struct k_sigaction action[64];
};

struct signal_struct {
    atomic_t live;
    unsigned int flags;
    int group_exit_code;
};

struct list_head {
    struct list_head* next;
};

struct task_struct {
    int exit_state;
    int exit_code;
    int pid;
    int tgid;
    struct task_struct* real_parent;
    struct task_struct* group_leader;
    __u64 start_boottime;
    char comm[16];
    struct signal_struct* signal;
    struct sighand_struct* sighand;
    sigset_t blocked;
    struct list_head children;
    struct list_head sibling;
};

struct linux_binprm;
struct kernel_siginfo;

#pragma clang attribute pop

#endif
