// The login history: the e-mails signed in with on this PC (newest first) and, for those the user
// asked for, the password protected for the current user.
//
// Pure helpers; the history itself lives in WorkspaceService under loginMu. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace movra::workspace {

inline constexpr size_t kLoginHistoryLimit = 10;
inline constexpr std::string_view kRememberedPasswordUnavailable = "RememberedPasswordUnavailable";
inline constexpr std::string_view kInvalidLoginHistoryEmail = "InvalidLoginHistoryEmail";
inline constexpr std::string_view kLoginHistorySaveFailed = "LoginHistorySaveFailed";
inline constexpr std::string_view kRememberedPasswordStorageUnavailable =
    "remembered password storage is unavailable";

// One entry as the page sees it.
struct LoginHistoryEntry {
  std::string email;
  bool hasPassword = false;
  bool operator==(const LoginHistoryEntry&) const = default;
};

// [{"email":..,"hasPassword":..}, ...]; an empty list is [] (never null).
core::Json ToJson(const std::vector<LoginHistoryEntry>& entries);

// The normalised e-mail: trimmed, ASCII letters lower-cased, and kept only when it is at most 254
// bytes, holds no NUL, CR or LF, and is one bare address (local part "@" domain: dot-atoms, a
// quoted local part or a bracketed domain literal; no display name, angle brackets or comments).
// Anything else gives "".
std::string LoginHistoryEmail(std::string_view text);

}  // namespace movra::workspace
