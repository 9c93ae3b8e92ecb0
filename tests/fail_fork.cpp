// SPDX-License-Identifier: MIT
// Stands in for fork when preloaded: no child can be created, as when the
// process table or the user's process limit is full.
#include <sys/types.h>

#include <cerrno>

extern "C" pid_t fork()
{
    errno = EAGAIN;
    return -1;
}
