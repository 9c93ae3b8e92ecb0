// SPDX-License-Identifier: MIT
// Fuzzes the reading of a typed number against a plain model of the rule:
// white space skipped, an optional sign, the digits, out of range beyond
// int, and the first character that cannot continue the number left unread.
// Any input on which the two differ aborts the run.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/read_number.h"

namespace {

struct Expected {
    read_result result;
    int value;
    std::size_t next; // where the next read starts
};

// What one read should give for the bytes from at on.
Expected model(std::string_view bytes, std::size_t at)
{
    while (at < bytes.size() && std::string_view(" \t\n\v\f\r").find(bytes[at]) != std::string_view::npos)
        ++at;
    const bool negative = at < bytes.size() && bytes[at] == '-';
    if (at < bytes.size() && (bytes[at] == '-' || bytes[at] == '+'))
        ++at;
    const std::size_t first = at;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9')
        ++at;
    if (at == first)
        return {read_result::no_number, 0, at};

    std::string_view digits = bytes.substr(first, at - first);
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    // Ten digits at most, and then compared as text with the limit.
    const std::string_view limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
        return {read_result::out_of_range, 0, at};
    const long long magnitude = std::stoll(std::string(digits));
    return {read_result::number, static_cast<int>(negative ? -magnitude : magnitude), at};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string buffer = bytes;
    FILE* input = fmemopen(buffer.data(), buffer.size(), "r");
    if (input == nullptr)
        std::abort();
    FILE* const typed = stdin;
    stdin = input;

    std::size_t at = 0;
    for (;;) {
        const Expected expected = model(bytes, at);
        int value = INT_MIN + 7;
        const read_result got = read_number(value);
        if (got != expected.result)
            std::abort();
        if (got == read_result::number && value != expected.value)
            std::abort();
        if (got != read_result::number && value != INT_MIN + 7) // value is left alone
            std::abort();
        at = expected.next;
        if (got == read_result::no_number)
            break;
    }
    // The character that stopped the last read is still there to be read.
    const int next = std::getchar();
    if (next != (at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : EOF))
        std::abort();

    stdin = typed;
    std::fclose(input);
    return 0;
}
