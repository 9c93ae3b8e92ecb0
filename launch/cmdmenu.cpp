// SPDX-License-Identifier: MIT
// cmdmenu: a menu that runs each chosen utility in a child process.
//
// For every choice the menu forks; the child replaces itself by the utility
// (execlp) while the parent waits for it and then reports the child's exit
// code, taken from the status word of wait. Watch `ps -o pid,ppid,cmd` in a
// second terminal while a utility runs: its PPID is the menu's PID. A utility
// killed by a signal (`kill -KILL <pid>`) is reported with 0.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/child_status.h"
#include "common/commands.h"
#include "common/read_number.h"

int main()
{
    keep_child_status();

    for (;;) {
        std::printf("Eingabe:  0=who, 1=ls, 2=date, 3=kein Befehl, 4=ENDE : ");

        int choice = 0;
        const read_result answer = read_number(choice);
        if (answer == read_result::no_number) {
            std::printf("Keine Zahl eingegeben\n");
            return EXIT_FAILURE;
        }
        if (answer == read_result::out_of_range || choice > 4 || choice < 0) {
            std::printf("Fehlerhafte Eingabe\n");
            return EXIT_FAILURE;
        }
        if (choice == 4) {
            std::printf("Adios Amigo\n");
            return EXIT_SUCCESS;
        }
        if (choice == 3) {
            std::printf("Fehler, hier ist kein Programm hinterlegt.\n");
            return EXIT_FAILURE;
        }

        // The child gets a copy of our buffer; what is still in it would be
        // written a second time by a child whose start fails.
        std::fflush(stdout);
        const pid_t pid = fork();
        switch (pid) {
        case -1:
            std::printf("Fehler, es konnte kein Kindprozess erzeugt werden.\n");
            return EXIT_FAILURE;
        case 0:
            start_command(choice);
            std::printf("Kommando gibt es nicht!!!\n");
            std::fflush(stdout);
            // _exit, not exit: this copy of the menu leaves without the menu's
            // clean-up. At exit stdio may move the file offset of standard
            // input (POSIX asks it to), and the child shares that offset
            // with the parent.
            _exit(1);
        default: {
            int status = 0;
            if (wait(&status) == pid)
                std::printf("Kindprozess mit %d beendet\n", child_exit_code(status));
            break;
        }
        }
    }
}
