// SPDX-License-Identifier: MIT
#include "common/commands.h"

#include <unistd.h>

void start_command(int entry)
{
    const char* name = command_table[entry];
    // The variadic argument list must end in a null char pointer, hence the cast.
    execlp(name, name, static_cast<char*>(nullptr));
}
