// SPDX-License-Identifier: MIT
#include "svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace procwatch {

namespace {

// Writes SVG markup as text: escapes strings, estimates their width, formats numbers and path
// data, and gathers elements in a buffer. Each writing call of SvgOut appends to that buffer and
// then lets spill hand it to the sink once it is large enough. A last flush is needed for what
// remains below that size. Element text goes through xml_text in text_element, whereas raw takes
// markup that is already escaped.
constexpr std::string_view replacement = "\xef\xbf\xbd"; // U+FFFD

// The length of the UTF-8 sequence at the start of text that XML may hold,
// or 0 when it is none.
std::size_t character(std::string_view text)
{
    // The text must not be empty, as its first byte is read at once.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t code = 0;
    // Of the control characters below 0x20 only the tab passes; a line break gives 0 as well.
    if (lead < 0x80)
        return lead >= 0x20 || lead == '\t' ? 1 : 0;
    // Leads 0xc0 and 0xc1 could only begin overlong forms, so every two-byte form that gets
    // through is the shortest.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
        code = (code << 6) | (byte(i) & 0x3fU);
    }
    // Too long a form, a surrogate, beyond Unicode, or one of the two that XML leaves out.
    const bool shortest = (length == 3 && code >= 0x800) || (length == 4 && code >= 0x10000) || length == 2;
    if (!shortest || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff || code == 0xfffe || code == 0xffff)
        return 0;
    return length;
}

} // namespace

// Both kinds of quotes are escaped, so the result fits an attribute value as well as element text.
std::string xml_text(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = character(text);
        if (length == 0) {
            // Only one byte is skipped, so reading picks up again at the next valid character; a
            // broken sequence may yield several replacements.
            result += replacement;
            text.remove_prefix(1);
            continue;
        }
        switch (text.front()) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '"':
            result += "&quot;";
            break;
        case '\'':
            result += "&apos;";
            break;
        default:
            result.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return result;
}

// An estimate without font metrics: each character counts as 0.56 of the size, so 5 characters at
// 12 are 33.6 wide.
double text_width(std::string_view text, double size)
{
    // A UTF-8 sequence is one character: count all but its continuation bytes.
    const auto characters =
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0U) != 0x80; });
    return static_cast<double>(characters) * size * 0.56;
}

// At size 12 a character takes 6.72. A width of 50 has room for 7.44 of them, less one for the
// ellipsis, so 6 are kept and the result is 47.04 wide. With no room at all only the ellipsis is
// left.
std::string fitted(std::string_view text, double size, double width)
{
    if (text_width(text, size) <= width)
        return std::string(text);
    // As many characters as leave room for the ellipsis, cut before a character begins.
    const auto room = static_cast<std::ptrdiff_t>(std::max(width / (size * 0.56) - 1, 0.0));
    std::ptrdiff_t characters = 0;
    std::size_t cut = 0;
    // Continuation bytes are taken without being counted, because the || skips the increment for
    // them. The loop thus stops only before a lead byte or at the end.
    while (cut < text.size() && ((static_cast<unsigned char>(text[cut]) & 0xc0U) == 0x80 || characters++ < room))
        ++cut;
    return std::string(text.substr(0, cut)).append("\u2026");
}

// At most one decimal, and none for a whole number: 12.34 gives 12.3 and 12.04 gives 12. A value
// such as -0.04 rounds to minus zero, which is replaced so that no "-0" is written. to_chars
// ignores the locale, so the decimal sign is always a point. A number too long for the buffer
// gives an empty string.
std::string number(double value)
{
    char digits[32];
    const double rounded = std::round(value * 10) / 10;
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, rounded == 0 ? 0.0 : rounded,
        std::chars_format::fixed, rounded == std::floor(rounded) ? 0 : 1);
    return {digits, error == std::errc() ? end : digits};
}

Attribute::Attribute(std::string_view name, int value) : name_(name), value_(std::to_string(value)) {}

Path& Path::to(char command, double x, double y)
{
    data_.append(1, command).append(number(x)).append(" ").append(number(y));
    return *this;
}

Path& Path::to(char command, double coordinate)
{
    data_.append(1, command).append(number(coordinate));
    return *this;
}

Path& Path::text(std::string_view steps)
{
    data_.append(steps);
    return *this;
}

// Leaves the tag unfinished; the caller adds the ending.
void SvgOut::start(std::string_view tag, Attributes attributes)
{
    buffer_.append("<").append(tag);
    for (const Attribute& attribute : attributes)
        buffer_.append(" ").append(attribute.name()).append("=\"").append(attribute.value()).append("\"");
}

void SvgOut::open(std::string_view tag, Attributes attributes)
{
    start(tag, attributes);
    buffer_.append(">");
    spill();
}

void SvgOut::element(std::string_view tag, Attributes attributes)
{
    start(tag, attributes);
    buffer_.append("/>");
    spill();
}

// The line break comes only after a closing tag. open and text_element add none, since inside a
// text element it could show as a space.
void SvgOut::close(std::string_view tag)
{
    buffer_.append("</").append(tag).append(">\n");
    spill();
}

void SvgOut::text_element(std::string_view tag, Attributes attributes, std::string_view content)
{
    start(tag, attributes);
    buffer_.append(">").append(xml_text(content)).append("</").append(tag).append(">");
    spill();
}

void SvgOut::raw(std::string_view markup)
{
    buffer_.append(markup);
    spill();
}

// Checked after a whole piece is appended, so the buffer may pass 64 KiB before it is handed over.
void SvgOut::spill()
{
    if (buffer_.size() >= std::size_t{64} * 1024)
        flush();
}

void SvgOut::flush()
{
    // The sink is never called with nothing to write.
    if (!buffer_.empty())
        sink_(buffer_);
    buffer_.clear();
}

} // namespace procwatch
