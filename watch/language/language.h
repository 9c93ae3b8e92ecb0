// SPDX-License-Identifier: MIT
// The user's language for everything a person reads: help, messages, the
// screen and the picture. The log is a file format and stays in English.
#pragma once

#include <libintl.h>

#include <initializer_list>
#include <string>
#include <string_view>

// A text in the user's language; N_ marks one that is looked up later,
// where it is shown. xgettext finds both.
#define _(text) gettext(text)
#define N_(text) text

namespace procwatch {

// Takes the locale from the environment and opens procwatch's catalogue,
// found beside the program first, so that a build runs in its language
// before it is installed. Numbers keep the C locale's decimal point: the
// log's times are a file format, read back by --draw.
void speak_the_users_language();

// The pattern with each %s replaced by the next of the values, in order: a
// translated sentence that holds a name or a number.
std::string filled(std::string_view pattern, std::initializer_list<std::string_view> values);

} // namespace procwatch
