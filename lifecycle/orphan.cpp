// SPDX-License-Identifier: MIT
// orphan: a child that outlives its parent and is adopted.
//
// The parent announces its child and its own PPID (the shell's), then ends
// at once without waiting. The shell gets the terminal back, and every
// 5 seconds the orphaned child reports its parent anew: now the process that
// adopted it, init (1) or a subreaper such as `systemd --user`. Watch
// `ps -o pid,ppid,stat,cmd -p <child pid>` in a second terminal, and end
// the child with `kill <child pid>`.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main()
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            // Sleeping first means even the first report comes after the
            // parent is gone, and so names the adopter.
            sleep(5);
            std::printf("Ich bin das Kind. Elterprozess PPID ist (wenn 1, dann init) %d\n", getppid());
            // A pipe or a file would otherwise hold the reports back for kilobytes.
            std::fflush(stdout);
        }
    }

    // The parent, also when fork failed: its first line then shows -1.
    std::printf("Elternprozess erzeugte Kindprozess PID %d\n", pid);
    std::printf("Jetzige PPID ist %d\n", getppid());
    std::fflush(stdout);
    return pid == -1 ? EXIT_FAILURE : EXIT_SUCCESS;
}
