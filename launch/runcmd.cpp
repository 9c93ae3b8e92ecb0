// SPDX-License-Identifier: MIT
// runcmd: a program that turns itself into another program.
//
// It asks for a menu number and then replaces its own process image by the
// chosen utility (execlp). No child process is made: the utility runs under
// runcmd's process ID, on the same terminal, and its exit status is the
// status of the run. Watch `echo $?` after the run, or start `ps -o pid,cmd`
// in a second terminal while the utility runs: the PID is the same one,
// now showing the utility's name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/commands.h"
#include "common/read_number.h"

int main()
{
    std::printf("Eingabe:  0=who, 1=ls, 2=date, 3=kein Befehl : ");

    int choice = 0;
    const read_result answer = read_number(choice);
    if (answer == read_result::no_number) {
        std::printf("Keine Zahl eingegeben\n");
        return EXIT_FAILURE;
    }
    if (answer == read_result::out_of_range || choice > 3 || choice < 0) {
        std::printf("Fehlerhafte Eingabe\n");
        return EXIT_SUCCESS;
    }

    // On a pipe or a file the prompt still sits in our buffer, and the exec
    // throws the buffer away together with the rest of this process image.
    std::fflush(stdout);
    start_command(choice);

    // Still here: the start failed. Report it as a shell would, 127 for a
    // program that is not there, 126 for one that is there but cannot run.
    const int status = errno == ENOENT ? 127 : 126;
    std::printf("Fehler, hier ist kein Programm hinterlegt.\n");
    return status;
}
