/*
 * Parses release versions into numbers and pre-release identifiers, and orders them by semantic
 * version precedence. Parsing cuts the text from the back: build metadata is checked and dropped,
 * then the pre-release part is taken off, and three numbers must remain. Comparison relies on what
 * parsing guarantees, namely that numeric identifiers have no leading zeros, so they can be
 * compared as text.
 */
#include "updater/semver.h"

#include <algorithm>

namespace movra::updater {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> Number(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, below the uint64_t limit of
  // 18446744073709551615, so the loop cannot overflow.
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

bool Identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces: "1..2" gives three and an empty text gives one, so callers can refuse stray
// dots.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (text.empty() || text[0] != 'v') return std::nullopt;
  text.remove_prefix(1);
  // Metadata goes first because it may contain a dash: in v1.0.0+a-b, "b" is no pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(text.substr(plus + 1), '.'))
      if (!Identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto parts = Split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto major = Number(parts[0]), minor = Number(parts[1]), patch = Number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : Split(pre, '.')) {
      if (!Identifier(id) || (AllDigits(id) && !Number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // True counts as greater, so the version without identifiers orders last.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = AllDigits(a.pre[i]), bn = AllDigits(b.pre[i]);
    if (an && bn) {
      if (int c = cmp(a.pre[i].size(), b.pre[i].size())) return c;  // no leading zeros
      if (int c = cmp(a.pre[i], b.pre[i])) return c;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers order before alphanumeric ones
    } else if (int c = cmp(a.pre[i], b.pre[i])) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list is later.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace movra::updater
