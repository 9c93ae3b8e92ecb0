// SPDX-License-Identifier: MIT
#include "language.h"

#include <clocale>
#include <filesystem>
#include <system_error>

namespace procwatch {

namespace {

// The catalogues as installed relative to the program (../share/locale
// from bin), where the build puts them beside the built program as well.
// Neither the environment nor the working folder chooses them: only the
// program's own place.
std::string catalogue_folder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = program.parent_path() / PROCWATCH_LOCALE_FROM_PROGRAM;
        if (std::filesystem::is_directory(beside, error))
            return beside.lexically_normal().string();
    }
    return PROCWATCH_LOCALEDIR;
}

} // namespace

void speak_the_users_language()
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    bindtextdomain("procwatch", catalogue_folder().c_str());
    textdomain("procwatch");
}

std::string filled(std::string_view pattern, std::initializer_list<std::string_view> values)
{
    std::string text;
    const auto* value = values.begin();
    for (std::size_t at = pattern.find("%s"); at != std::string_view::npos; at = pattern.find("%s")) {
        text.append(pattern.substr(0, at));
        if (value != values.end())
            text.append(*value++);
        pattern.remove_prefix(at + 2);
    }
    return text.append(pattern);
}

} // namespace procwatch
