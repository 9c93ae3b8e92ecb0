// SPDX-License-Identifier: MIT
#include "common/read_number.h"

#include <climits>
#include <cstdio>

namespace {

// The white space of the C locale, which is the only locale these programs run in.
bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

} // namespace

read_result read_number(int& value)
{
    int c = std::getchar();
    while (is_space(c))
        c = std::getchar();

    const bool negative = c == '-';
    if (c == '-' || c == '+')
        c = std::getchar();
    if (!is_digit(c)) {
        // As with scanf, a lone sign is gone; the character after it stays.
        if (c != EOF)
            std::ungetc(c, stdin);
        return read_result::no_number;
    }

    // The magnitude is gathered as a negative number, whose range reaches INT_MIN.
    bool fits = true;
    long long magnitude = 0;
    for (; is_digit(c); c = std::getchar()) {
        if (fits) {
            magnitude = magnitude * 10 - (c - '0');
            fits = magnitude >= INT_MIN;
        }
    }
    if (c != EOF)
        std::ungetc(c, stdin);

    if (!negative) {
        magnitude = -magnitude;
        fits = fits && magnitude <= INT_MAX;
    }
    if (!fits)
        return read_result::out_of_range;
    value = static_cast<int>(magnitude);
    return read_result::number;
}
