/* SPDX-License-Identifier: MIT */
/* One record of the kernel programs' ring buffer, as the kernel programs
 * write it and procwatch reads it: C, for both sides. */
#ifndef PROCWATCH_RECORD_H
#define PROCWATCH_RECORD_H

#include <linux/types.h>

enum procwatch_record_type {
    PROCWATCH_FORK = 1,      /* pid: the child; other: its parent */
    PROCWATCH_EXEC = 2,      /* comm: the new name; other: the parent */
    PROCWATCH_EXIT = 3,      /* the last thread's end; status, flags */
    PROCWATCH_RECEIVED = 4,  /* signal, handler, flags: reset at delivery */
    PROCWATCH_EXECUTING = 5, /* an exec about to reset the handlers: caught, ignored */
    PROCWATCH_CHANGED = 6,   /* a sigaction made: caught, ignored as they are now */
    PROCWATCH_WAITED = 7,    /* pid: the parent whose wait collected other; status */
};

/* What a disposition does with a signal. */
enum procwatch_handler {
    PROCWATCH_DEFAULT = 0,
    PROCWATCH_IGNORED = 1,
    PROCWATCH_CAUGHT = 2,
};

enum procwatch_flags {
    PROCWATCH_RESET = 1,         /* received: SA_RESETHAND put the default back */
    PROCWATCH_BY_NAME = 2,       /* exec: not followed before, its new name asked for */
    PROCWATCH_REAPED = 4,        /* exit: collected at once by the kernel */
    PROCWATCH_DISPOSITIONS = 8,  /* caught and ignored hold the process's, as they are now */
    PROCWATCH_MANY_ZOMBIES = 16, /* exit: more zombie children than zombies holds */
};

struct procwatch_record {
    __u64 ns;   /* CLOCK_MONOTONIC */
    __u64 lost; /* records dropped before this one */
    __u32 type;
    __s32 pid;    /* the process (thread group) the record is of */
    __s32 thread; /* the thread that did it */
    __s32 other;
    __s32 status; /* as wait(2) reports it */
    __s32 signal;
    __u32 handler;
    __u32 flags;
    __u64 start;   /* exec by name: its start, in ns after boot */
    __u64 caught;  /* the signals it catches, bit n-1 for n */
    __u64 ignored; /* and those it ignores */
    __u64 blocked; /* exec by name: those it blocks */
    char comm[16];
    /* exit: its children that are zombies still, which an adopter collects */
    __u32 zombie_count;
    __s32 zombies[15];
};

#endif
