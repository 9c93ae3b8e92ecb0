// SPDX-License-Identifier: MIT
// Reading a whole number the user typed on standard input.
#pragma once

enum class read_result {
    number,       // a number that fits in an int was read
    out_of_range, // digits were read, but the number does not fit in an int
    no_number,    // no digits: other text, or the input ended first
};

// Reads like scanf("%d"): skips leading white space (line breaks too),
// takes an optional sign and the decimal digits that follow, and leaves the
// first character that cannot continue the number in the input for the next
// read. Unlike scanf, a number beyond the range of int never wraps: all its
// digits are read and out_of_range is returned. value is set only when the
// result is number.
read_result read_number(int& value);
