// SPDX-License-Identifier: MIT
// The command table and the start of a command by its table entry.
#pragma once

// The index is the menu number. The last name normally names no program:
// it stands for the menu's "kein Befehl" (no command).
inline constexpr const char* command_table[] = {"who", "ls", "date", "keinbefehl"};

// Replaces the process image by the program found along PATH under the
// entry's name, with the name as argument zero and nothing else.
// Returns only when the start failed; errno then says why.
// entry must be from 0 to 3.
void start_command(int entry);
