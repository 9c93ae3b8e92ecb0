// SPDX-License-Identifier: MIT
// zombie: a child whose parent never collects it.
//
// The child announces its parent and ends at once. The parent never calls
// wait and leaves SIGCHLD at its default, so the ended child stays in the
// process table as a zombie for as long as the parent runs; every 10 seconds
// the parent names the child's PID again. Watch `ps -o pid,ppid,stat,cmd`
// in a second terminal: the child shows Z in the STAT column and <defunct>
// as its command. End the parent (Ctrl-C) and the zombie is gone, collected
// by the process that adopts it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/child_status.h"

int main()
{
    keep_child_status();

    const pid_t pid = fork();
    if (pid == 0) {
        std::printf("Ich bin das Kind und werde jetzt zum ZOMBIE:(     PPID: %d  \n", getppid());
        // The line must be out before this process ends and turns into the zombie.
        std::fflush(stdout);
        return EXIT_SUCCESS;
    }

    // The parent, also when fork failed: its line then shows -1.
    for (;;) {
        sleep(10);
        std::printf("Elternprozess erzeugte Kindprozess PID %d\n", pid);
        // A pipe or a file would otherwise hold the reports back for kilobytes.
        std::fflush(stdout);
    }
}
