// SPDX-License-Identifier: MIT
// A small SVG writer: elements and their attributes into a buffer that is
// handed on in pieces, so that a picture of any size takes little memory.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace procwatch {

// Text as XML holds it: the markup characters as entities, and what XML 1.0
// cannot hold at all (control bytes, bytes that are no UTF-8) as U+FFFD. A
// command name is bytes from the kernel, not always text.
std::string xml_text(std::string_view text);

// About how wide text is in a sans-serif font of size pixels: enough to
// leave room for it, not to place it to the pixel.
double text_width(std::string_view text, double size);
// Text cut to width with an ellipsis, by text_width's measure, where it is wider.
std::string fitted(std::string_view text, double size, double width);

// A coordinate with at most one decimal, as short as it goes: "12", "12.5".
std::string number(double value);

// An attribute: a number, written with at most one decimal, or text.
class Attribute {
public:
    Attribute(std::string_view name, double value) : name_(name), value_(number(value)) {}
    Attribute(std::string_view name, int value);
    Attribute(std::string_view name, std::string_view text) : name_(name), value_(xml_text(text)) {}
    std::string_view name() const { return name_; }
    const std::string& value() const { return value_; }

private:
    std::string_view name_;
    std::string value_;
};
using Attributes = std::initializer_list<Attribute>;

// A path's data, a step at a time: Path().to('M', 10, 20).to('L', 30, 40).text("Z").
class Path {
public:
    Path& to(char command, double x, double y);
    Path& to(char command, double coordinate); // H and V
    Path& text(std::string_view steps);
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

class SvgOut {
public:
    using Sink = std::function<void(std::string_view)>;
    explicit SvgOut(Sink sink) : sink_(std::move(sink)) {}

    // <tag ...>, <tag .../> and </tag>.
    void open(std::string_view tag, Attributes attributes = {});
    void element(std::string_view tag, Attributes attributes);
    void close(std::string_view tag);
    // <tag ...>content</tag>, the content escaped.
    void text_element(std::string_view tag, Attributes attributes, std::string_view content);
    // Markup as it is.
    void raw(std::string_view markup);
    // Hands on what the buffer holds.
    void flush();

private:
    void start(std::string_view tag, Attributes attributes);
    void spill();

    std::string buffer_;
    Sink sink_;
};

} // namespace procwatch
