// SPDX-License-Identifier: MIT
// tower: a parent that waits for its child.
//
// The parent announces its child and blocks in wait while the child builds
// a tower of ten blocks, one line a block; when the child has ended, the
// parent reports the child's exit code. Because the parent is still there,
// the PPID the child shows is always the tower parent's PID, never 1.
// Redirect the output to a file and see the child's work arrive in one
// piece when it exits: only its first line is flushed early.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/child_status.h"

int main()
{
    keep_child_status();

    const pid_t pid = fork();
    switch (pid) {
    case -1:
        std::printf("Elternprozess erzeugte Kindprozess PID %d\n", pid);
        std::printf("Fehler, es konnte kein Kindprozess erzeugt werden.\n");
        return EXIT_FAILURE;

    case 0:
        std::printf("Ich bin das Kind. Elterprozess PPID ist %d\n", getppid());
        // Out now, so that this line shows when it happened, not when the child ends.
        std::fflush(stdout);
        std::printf("Kind arbeitet jetzt!!! Es baut einen Turm\n");
        std::printf("Klotz Nr. %d auf Boden gestellt\n", 1);
        for (int block = 2; block <= 10; ++block)
            std::printf("Klotz Nr. %d auf Klotz Nr %d gestellt\n ", block, block - 1);
        // exit writes out what is left in the buffer: the work and the tower.
        std::exit(EXIT_SUCCESS);

    default: {
        std::printf("Elternprozess erzeugte Kindprozess PID %d\n", pid);
        // Out before we block in wait, or it would trail the child's output.
        std::fflush(stdout);
        int status = 0;
        if (wait(&status) == pid)
            std::printf("Kindprozess mit %d beendet\n", child_exit_code(status));
        return EXIT_SUCCESS;
    }
    }
}
