// The effective UI language: the user's setting, or the system's first preferred language.
//
// On Linux the preferred languages come from the environment as gettext reads it: LANGUAGE (a
// colon-separated list, used only when the locale is set and not C or POSIX), else the locale of
// messages, the first set of LC_ALL, LC_MESSAGES and LANG. Pure functions, thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace movra::startup {

// The effective language as a lower-case primary subtag ("zh", "en", "ru", ...) or "": the
// trimmed setting, or the trimmed system language when the setting is empty or "auto" (any
// case); "_" counts as "-" and only the part before the first "-" is kept.
std::string DesktopLanguage(std::string_view setting, std::string_view system);

// The first preferred UI language in the language-name form ("zh-CN", "pt-BR", "ru"): the
// territory after "-", without the code set (".UTF-8") and modifier ("@euro"); "" when nothing
// is set or the locale is C or POSIX. `getenv` reads one variable ("" when unset); empty: the
// process environment.
std::string SystemUILanguage(const std::function<std::string(const char*)>& getenv = {});

}  // namespace movra::startup
