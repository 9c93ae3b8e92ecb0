// SPDX-License-Identifier: MIT
#include "spoken.h"

#include <array>
#include <utility>

#include "language.h"

namespace procwatch {

namespace {

// "S (sleeping)" with its word spoken; anything else as it is.
std::string spoken_state_text(std::string_view text)
{
    if (text.size() < 5 || text[1] != ' ' || text[2] != '(' || !text.ends_with(')'))
        return std::string(text);
    const std::string english(text.substr(3, text.size() - 4));
    return std::string(text.substr(0, 3)).append(gettext(english.c_str())).append(")");
}

bool is_disposition(std::string_view word)
{
    return word == "default" || word == "ignored" || word == "caught";
}

// One piece of details, between two ", ": the words the model writes, each
// with the number, name or state it holds.
std::string spoken_piece(std::string_view piece)
{
    if (piece == "core dumped")
        return _("core dumped");
    if (piece == "default action")
        return _("default action");
    if (is_disposition(piece))
        return gettext(std::string(piece).c_str());
    if (const auto arrow = piece.find(" -> "); arrow != std::string_view::npos)
        return spoken_piece(piece.substr(0, arrow)) + " -> " + spoken_piece(piece.substr(arrow + 4));
    if (piece.ends_with(" (adopted)"))
        return filled(_("%s (adopted)"), {piece.substr(0, piece.size() - 10)});
    if (piece.starts_with("state "))
        return filled(_("state %s"), {spoken_state_text(piece.substr(6))});
    constexpr std::string_view after = "after ";
    constexpr std::string_view to_procwatch = " to procwatch";
    if (piece.starts_with(after) && piece.ends_with(to_procwatch))
        return filled(_("after %s to procwatch"),
            {piece.substr(after.size(), piece.size() - after.size() - to_procwatch.size())});
    // The longer words first: "exit code " before "code ".
    static const std::array<std::pair<std::string_view, const char*>, 7> worded{{
        {"parent ", N_("parent %s")},
        {"child ", N_("child %s")},
        {"collected ", N_("collected %s")},
        {"status ", N_("status %s")},
        {"exit code ", N_("exit code %s")},
        {"code ", N_("code %s")},
        {"killed by ", N_("killed by %s")},
    }};
    for (const auto& [words, pattern] : worded)
        if (piece.starts_with(words))
            return filled(gettext(pattern), {piece.substr(words.size())});
    // "SIGINT caught", as seen and new list the signals not at their default.
    if (const auto blank = piece.rfind(' '); blank != std::string_view::npos && is_disposition(piece.substr(blank + 1)))
        return std::string(piece.substr(0, blank + 1)).append(gettext(std::string(piece.substr(blank + 1)).c_str()));
    return spoken_state_text(piece);
}

} // namespace

std::string spoken_state(char state)
{
    return spoken_state_text(state_text(state));
}

// The model's words are literals, whole to their NUL, and gettext gives the
// word itself back where it knows no other.
std::string_view spoken(Disposition disposition)
{
    return gettext(word(disposition).data());
}

std::string_view spoken(Kind kind)
{
    return gettext(word(kind).data());
}

std::string spoken_details(std::string_view details)
{
    std::string text;
    for (;;) {
        const std::size_t at = details.find(", ");
        text.append(spoken_piece(details.substr(0, at)));
        if (at == std::string_view::npos)
            return text;
        text.append(", ");
        details.remove_prefix(at + 2);
    }
}

std::string spoken_details(const Event& event)
{
    // An exec's details are command names, which may hold any word.
    if (event.kind != Kind::exec)
        return spoken_details(event.details);
    if (!names_no_program(event))
        return event.details;
    const std::string before = event.details.substr(0, event.details.rfind(" -> "));
    return filled(_("%s -> ? (ended before its name was read)"), {before});
}

std::string spoken_line(const Event& event)
{
    std::string line = log_line({event.time, event.pid, event.command, event.kind, {}});
    line.resize(line.size() - word(event.kind).size());
    line.append(spoken(event.kind));
    if (!event.details.empty())
        line.append(" ").append(shown_command(spoken_details(event)));
    return line;
}

} // namespace procwatch
