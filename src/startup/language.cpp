/*
 * Derives the interface language in two separate steps. One turns the locale variables into a name
 * that keeps its region, such as "zh-CN"; the other chooses between a setting and a system name
 * and keeps only the lowercase primary part, such as "zh". An empty result means no language was
 * found.
 */
#include "startup/language.h"

#include <cstdlib>

namespace movra::startup {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "zh_CN.UTF-8@latin" → "zh-CN"; "C", "POSIX" and their code-set forms → "".
std::string LanguageName(std::string_view locale) {
  locale = locale.substr(0, locale.find('@'));
  locale = locale.substr(0, locale.find('.'));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string name(locale);
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

}  // namespace

std::string DesktopLanguage(std::string_view setting, std::string_view system) {
  std::string_view chosen = Trim(setting);
  // The setting is already trimmed, so " Auto " also falls back to the system name.
  if (chosen.empty() || Lower(chosen) == "auto") chosen = Trim(system);
  std::string tag(chosen);
  for (char& c : tag)
    if (c == '_') c = '-';
  return Lower(std::string_view(tag).substr(0, tag.find('-')));
}

std::string SystemUILanguage(const std::function<std::string(const char*)>& getenv) {
  auto get = [&](const char* name) -> std::string {
    if (getenv) return getenv(name);
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = get(name);
    // The first non-empty variable wins even when it is "C", so LC_ALL=C hides LANG=de_DE.
    if (!locale.empty()) break;
  }
  std::string messages = LanguageName(locale);
  // Returning before LANGUAGE is read keeps that list from overriding a "C" or unset locale.
  if (messages.empty()) return {};
  std::string language = get("LANGUAGE");
  std::string_view list = language;
  while (!list.empty()) {
    size_t colon = list.find(':');
    // Empty and "C" entries are skipped: ":C:de_DE" gives "de-DE".
    std::string first = LanguageName(list.substr(0, colon));
    if (!first.empty()) return first;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return messages;
}

}  // namespace movra::startup
