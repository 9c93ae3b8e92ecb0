// The child exit code, as a parent reads it from the status word of wait.
#pragma once

// Bits 8 to 15 of the status word: the value a child passed to exit, and 0
// for a child that a signal ended.
constexpr int child_exit_code(int status)
{
    return (status & 0xff00) >> 8;
}
