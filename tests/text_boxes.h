// SPDX-License-Identifier: MIT
// The text of a picture as boxes, as the layout sizes it: where each text
// stands, how big it is drawn, and whether it belongs to the legend. Made
// and real pictures are held to the same: no text covers another, none is
// too small on a projector, the legend keeps to its share of the height.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "svg.h"

namespace text_boxes {

// The box of a text, as wide as text_width makes it.
struct Box {
    double left, right, top, bottom;
    double size;
    bool legend; // within the legend's group
    std::string text;
};

// A number attribute of an element's text, or otherwise.
inline double attribute(const std::string& element, const std::string& name, double otherwise)
{
    const auto at = element.find(" " + name + "=\"");
    return at == std::string::npos ? otherwise : std::stod(element.substr(at + name.size() + 3));
}

inline std::vector<Box> boxes_of(const std::string& svg)
{
    std::vector<Box> boxes;
    std::vector<std::string> groups; // the open groups' attributes, which their texts take
    // The svg element's own font size is every text's unless one says otherwise.
    const std::string root = svg.substr(svg.find("<svg "), svg.find('>', svg.find("<svg ")) - svg.find("<svg "));
    for (auto at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        if (svg.compare(at, 3, "<g ") == 0 || svg.compare(at, 3, "<g>") == 0) {
            groups.push_back(svg.substr(at, svg.find('>', at) - at));
            continue;
        }
        if (svg.compare(at, 4, "</g>") == 0) {
            groups.pop_back();
            continue;
        }
        if (svg.compare(at, 6, "<text ") != 0)
            continue;
        std::string element = svg.substr(at, svg.find('>', at) - at);
        bool legend = false;
        for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
            element += group->substr(2);
            legend = legend || group->find(" class=\"legend\"") != std::string::npos;
        }
        element += root.substr(4);
        std::string text;
        bool in_tag = false;
        for (std::size_t i = svg.find('>', at) + 1; i < svg.size() && svg.compare(i, 7, "</text>") != 0; ++i) {
            if (svg[i] == '<' || svg[i] == '>')
                in_tag = svg[i] == '<';
            else if (!in_tag)
                text += svg[i];
        }
        const double size = attribute(element, "font-size", 16);
        const double width = procwatch::text_width(text, size);
        double left = attribute(element, "x", 0);
        if (element.find("text-anchor=\"end\"") != std::string::npos)
            left -= width;
        if (element.find("text-anchor=\"middle\"") != std::string::npos)
            left -= width / 2;
        const double y = attribute(element, "y", 0);
        boxes.push_back({left, left + width, y - size * 0.75, y + size * 0.2, size, legend, text});
    }
    return boxes;
}

// The texts that cover another, each pair once.
inline std::vector<std::pair<std::string, std::string>> overlaps(const std::vector<Box>& boxes)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const Box& a = boxes[i];
            const Box& b = boxes[j];
            if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
                found.emplace_back(a.text, b.text);
        }
    return found;
}

// The picture's width, as its svg element says.
inline double width_of(const std::string& svg)
{
    return attribute(svg.substr(svg.find("<svg ")), "width", 0);
}

inline double height_of(const std::string& svg)
{
    return attribute(svg.substr(svg.find("<svg ")), "height", 0);
}

// How big its smallest text is when the picture is shown width pixels wide.
inline double smallest_text(const std::string& svg, double width)
{
    const std::vector<Box> boxes = boxes_of(svg);
    const auto smallest = std::ranges::min(boxes, {}, &Box::size).size;
    return smallest * width / std::max(width_of(svg), 1.0);
}

// The share of the height that a legend under the graph takes, from a row
// above its first text to the bottom; none for a legend beside the graph.
inline double legend_share(const std::string& svg)
{
    const std::vector<Box> boxes = boxes_of(svg);
    double legend_top = height_of(svg);
    double graph_right = 0;
    double legend_left = width_of(svg);
    for (const Box& box : boxes) {
        if (box.legend) {
            legend_top = std::min(legend_top, box.top);
            legend_left = std::min(legend_left, box.left);
        } else {
            graph_right = std::max(graph_right, box.right);
        }
    }
    if (legend_left >= graph_right || legend_top >= height_of(svg))
        return 0;
    return (height_of(svg) - (legend_top - 12)) / height_of(svg);
}

} // namespace text_boxes
