// The login history: the e-mails signed in with on this PC and their remembered passwords.
#include "workspace/login_history.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/encoding.h"
#include "core/files.h"
#include "core/secure_zero.h"
#include "j2534/wire.h"
#include "workspace/account.h"
#include "workspace/page.h"
#include "workspace/paths.h"
#include "workspace/state_file.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// Holds the list of sign-in e-mails and their protected passwords, in memory and in one JSON file
// whose path comes from the state path. Addresses are normalised by LoginHistoryEmail before they
// are stored or looked up, so plain string equality finds them. WriteLoginHistoryLocked stamps the
// file with the server address, device and TLS mode; LoadLoginHistory takes entries only when that
// stamp matches, and the same scope is sealed inside each protected password. Methods ending in
// Locked expect the caller to hold loginMu_.
constexpr size_t kMaxEmail = 254;
// 1 << 20 is 1,048,576 bytes, far more than ten entries need; it bounds what LoadLoginHistory asks
// to read.
constexpr size_t kMaxHistoryFile = 1 << 20;
constexpr std::string_view kOlderCredentialSuffix = ".account-login.dpapi";

// With a plain signed char, bytes above 0x7f would be negative: the first test would miss them and
// std::isalnum would be undefined for them.
bool AText(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in addresses; the whole text is checked for validity
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// One or more runs of atext joined by single dots.
bool DotAtom(std::string_view s) {
  // The empty test must come first, since front() and back() are undefined on an empty view. It
  // also covers "@example.com" and "alice@".
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // The back() test above rules out a trailing dot, so s[i + 1] stays in range. "al..ice"
      // stops here at i = 2.
      if (s[i + 1] == '.') return false;
    } else if (!AText(c)) {
      return false;
    }
  }
  return true;
}

// A quoted string: printable characters but backslash and quote, spaces, and backslash pairs.
bool QuotedString(std::string_view s) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash just before the closing quote has nothing to escape: in "a\" (four bytes with
      // its quotes) i is 2 and 2 + 2 reaches the size.
      if (i + 2 >= s.size()) return false;
      // Stepping over the second byte of the pair keeps an escaped quote from reaching the branch
      // that refuses bare quotes.
      const unsigned char next = static_cast<unsigned char>(s[++i]);
      if (next < 0x20 && next != '\t') return false;
      if (next == 0x7f) return false;
    } else if (c == '"' || c == 0x7f || (c < 0x20 && c != '\t')) {
      return false;
    }
  }
  return true;
}

// "[" printable characters but "[", "]" and backslash "]".
bool DomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The range 33 to 126 shuts out spaces, control characters and non-ASCII bytes, so a UTF-8
    // domain passes only as a dot-atom.
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string LoginHistoryEmail(std::string_view text) {
  // Trimming and lower-casing come first so that the checks below, the byte limit included, judge
  // the text that will be stored.
  std::string s = LowerCase(TrimWhiteSpace(text));
  if (s.empty()) return "";
  // The explicit length 3 is needed because the set starts with NUL, which would otherwise end the
  // literal at once.
  if (s.size() > kMaxEmail || s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
      !j2534::ValidUTF8(s)) {
    return "";
  }
  // The domain never holds an at sign, so the last one splits; a quoted local part may hold one.
  const size_t at = s.rfind('@');
  if (at == std::string::npos) return "";
  // For "a@b"@example.com with the quotes, local is the quoted "a@b" and passes; without them,
  // local is a@b, which neither form accepts.
  const std::string_view local = std::string_view(s).substr(0, at);
  const std::string_view domain = std::string_view(s).substr(at + 1);
  if (!(DotAtom(local) || QuotedString(local))) return "";
  if (!(DotAtom(domain) || DomainLiteral(domain))) return "";
  return s;
}

core::Json ToJson(const std::vector<LoginHistoryEntry>& entries) {
  // A default Json stays null until the first push_back, so an empty history would reach the page
  // as null.
  core::Json out = core::Json::array();
  for (const auto& e : entries) {
    out.push_back(core::Json{{"email", e.email}, {"hasPassword", e.hasPassword}});
  }
  return out;
}

// One function builds the scope for the file, for the check on loading and for the protected
// record. Changing a key or value here makes existing files and remembered passwords stop
// matching.
core::Json WorkspaceService::LoginHistoryScopeJson() const {
  return core::Json{{"serverAddress", controlAddress_},
                    {"deviceId", identity_ ? identity_->DeviceUUID() : std::string()},
                    {"tls", controlTLS_}};
}

// Decodes the whole file into a local list and fills loginHistory_ only after the scope check, so
// one malformed entry discards them all rather than leaving half a list. A missing file is silent;
// other read or parse failures are logged and leave the history empty.
void WorkspaceService::LoadLoginHistory() {
  loginHistory_.clear();
  if (statePath_.empty()) return;
  const std::string older = statePath_ + std::string(kOlderCredentialSuffix);
  if (::unlink(older.c_str()) != 0 && errno != ENOENT) {
    Log().Warn("无法删除旧版自动登录凭据",
               {{"error", core::Error::New(older + ": " + core::ErrnoText(errno))}});
  }
  auto text = core::ReadFileLimited(LoginHistoryPath(statePath_), kMaxHistoryFile,
                                    core::FinalSymlink::kRefuse);
  if (!text) {
    if (!core::IsNotExist(text.error())) Log().Warn("无法读取登录历史", {{"error", text.error()}});
    return;
  }
  const auto undecodable = [&](const core::Error& err) {
    Log().Warn("无法解析登录历史", {{"error", err}});
    loginHistory_.clear();
  };
  auto doc = core::ParseJson(*text);
  if (!doc) return undecodable(doc.error());
  if (!doc->is_object()) return undecodable(core::NotAnObjectError(*doc, "login history"));
  const core::Json* scope = core::JsonFind(*doc, "scope");
  const core::Json* entries = core::JsonFind(*doc, "entries");
  // Null is accepted because WriteLoginHistoryLocked writes it for an emptied list.
  if (entries && !entries->is_null() && !entries->is_array()) {
    return undecodable(core::Error::New("json: cannot decode entries"));
  }
  std::vector<SavedLoginEntry> list;
  if (entries && entries->is_array()) {
    for (const auto& e : *entries) {
      SavedLoginEntry entry;
      std::string protected_text;
      if (!e.is_object()) return undecodable(core::NotAnObjectError(e, "login history entry"));
      for (auto [key, out] :
           {std::pair{"email", &entry.email}, std::pair{"protectedPassword", &protected_text}}) {
        const core::Json* v = core::JsonFind(e, key);
        // A missing key is no error: the string stays empty. An entry without an e-mail is then
        // dropped by the normalising step below, and one without a password is kept as a bare
        // address.
        if (v == nullptr) continue;
        if (auto st = core::ReadJsonString(*v, key, *out); !st) return undecodable(st.error());
      }
      if (!protected_text.empty()) {
        auto blob = core::Base64Decode(protected_text);
        if (!blob) return undecodable(blob.error());
        entry.protected_password = std::move(*blob);
      }
      list.push_back(std::move(entry));
    }
  }
  // A file of another control endpoint, device or TLS mode stays invisible.
  const core::Json current = LoginHistoryScopeJson();
  if (scope == nullptr || !scope->is_object()) return;
  // Each key must be present and equal; further keys in the file's scope are ignored. On a
  // mismatch the history stays empty and the file is left untouched.
  for (const auto& key : {"serverAddress", "deviceId", "tls"}) {
    const core::Json* v = core::JsonFind(*scope, key);
    if (v == nullptr || *v != current[key]) return;
  }
  for (auto& entry : list) {
    // The limit counts kept entries, so invalid and repeated addresses use up no places.
    if (loginHistory_.size() == kLoginHistoryLimit) break;
    entry.email = LoginHistoryEmail(entry.email);
    if (entry.email.empty()) continue;
    bool seen = false;
    // The file is written newest first, so the first of two equal addresses is the newer one and
    // wins.
    for (const auto& kept : loginHistory_) seen = seen || kept.email == entry.email;
    if (!seen) loginHistory_.push_back(std::move(entry));
  }
}

std::vector<LoginHistoryEntry> WorkspaceService::LoginHistoryPageLocked() const {
  std::vector<LoginHistoryEntry> out;
  // hasPassword says only that a blob is stored, not that it can be opened; GetRememberedPassword
  // may still fail for such an entry.
  for (const auto& e : loginHistory_) out.push_back({e.email, !e.protected_password.empty()});
  return out;
}

std::vector<LoginHistoryEntry> WorkspaceService::GetLoginHistory() {
  std::lock_guard lock(loginMu_);
  return LoginHistoryPageLocked();
}

// Has three outcomes: an empty string when the address is invalid, unlisted or has no stored
// password; an error when a stored blob cannot be opened or does not match; otherwise the
// password.
core::Result<std::string> WorkspaceService::GetRememberedPassword(const std::string& email) {
  const std::string normal = LoginHistoryEmail(email);
  std::lock_guard lock(loginMu_);
  const SavedLoginEntry* found = nullptr;
  for (const auto& e : loginHistory_) {
    if (!normal.empty() && e.email == normal && !e.protected_password.empty()) found = &e;
  }
  if (found == nullptr) return std::string();
  const auto unavailable = [] { return core::Fail(std::string(kRememberedPasswordUnavailable)); };
  auto plain = SecretScope() ? usersecret::Unprotect(found->protected_password, *SecretScope())
                             : usersecret::Unprotect(found->protected_password);
  if (!plain) return unavailable();
  auto record = core::ParseJson(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The decrypted bytes are wiped right after parsing, ahead of the returns that follow.
  core::SecureZero(*plain);
  if (!record || !record->is_object()) return unavailable();
  std::string password;
  std::vector<uint8_t> bytes;
  bool good = false;
  const core::Json* scope = core::JsonFind(*record, "scope");
  const core::Json* recorded_email = core::JsonFind(*record, "email");
  core::Json* encoded = const_cast<core::Json*>(core::JsonFind(*record, "password"));
  // The record repeats the scope and e-mail, so a blob moved to another entry or endpoint is
  // refused here even though it decrypts.
  if (scope && *scope == LoginHistoryScopeJson() && recorded_email && recorded_email->is_string() &&
      recorded_email->get_ref<const std::string&>() == normal && encoded && encoded->is_string()) {
    auto decoded = core::Base64Decode(encoded->get_ref<const std::string&>());
    if (decoded && !decoded->empty()) {
      bytes = std::move(*decoded);
      password.assign(bytes.begin(), bytes.end());
      good = true;
    }
  }
  // Wiped outside the branch above so that a record refused for its scope or e-mail is cleared as
  // well.
  if (encoded && encoded->is_string()) core::SecureZero(encoded->get_ref<std::string&>());
  core::SecureZero(bytes);
  if (!good) return unavailable();
  return password;
}

core::Result<std::vector<uint8_t>> WorkspaceService::ProtectLoginPassword(
    const std::string& email, const std::string& password) {
  // An empty address or device id would bind the password to no particular server or PC, so such a
  // state is refused.
  if (statePath_.empty() || controlAddress_.empty() || !identity_ ||
      identity_->DeviceUUID().empty() || password.empty()) {
    return core::Fail(std::string(kRememberedPasswordStorageUnavailable));
  }
  // Written by hand so that the password's only copies are the two buffers zeroed below.
  std::string encoded = core::Base64Encode(password);
  // The e-mail goes through DumpJson because a quoted local part may hold quotes and backslashes.
  // The Base64 text is appended raw, as its alphabet needs no escaping.
  std::string record = "{\"scope\":" + core::DumpJson(LoginHistoryScopeJson()) +
                       ",\"email\":" + core::DumpJson(core::Json(email)) + ",\"password\":\"";
  record += encoded;
  record += "\"}";
  core::SecureZero(encoded);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(record.data()), record.size());
  auto blob = SecretScope() ? usersecret::Protect(data, *SecretScope()) : usersecret::Protect(data);
  core::SecureZero(record);
  return blob;
}

// Puts the address at the front. If protecting the password fails, the address is still stored and
// written without one, and the error is returned afterwards. An invalid address records nothing
// and counts as success.
core::Status WorkspaceService::RecordLoginHistoryLocked(const std::string& email,
                                                        const std::string& password,
                                                        bool remember) {
  const std::string normal = LoginHistoryEmail(email);
  if (normal.empty()) return core::Ok();
  SavedLoginEntry entry{normal, {}};
  std::optional<core::Error> protect_error;
  if (remember) {
    auto blob = ProtectLoginPassword(normal, password);
    if (blob) {
      entry.protected_password = std::move(*blob);
    } else {
      protect_error = blob.error();
    }
  }
  std::vector<SavedLoginEntry> list{std::move(entry)};
  for (auto& old : loginHistory_) {
    if (list.size() == kLoginHistoryLimit) break;
    // Skipping the old entry of the same address also drops its earlier password. With ten stored,
    // a new address pushes out the last; a listed one only moves to the front.
    if (old.email != normal) list.push_back(std::move(old));
  }
  loginHistory_ = std::move(list);
  auto written = WriteLoginHistoryLocked(loginHistory_);
  if (protect_error && !written)
    return core::Fail(core::Error::Join({*protect_error, written.error()}));
  if (protect_error) return core::Fail(*protect_error);
  return written;
}

// Writes only when a stored password was really cleared. Addresses are unique in the list, so the
// first match is the only one.
core::Status WorkspaceService::ForgetLoginPasswordLocked(const std::string& email) {
  const std::string normal = LoginHistoryEmail(email);
  for (auto& e : loginHistory_) {
    if (!normal.empty() && e.email == normal && !e.protected_password.empty()) {
      e.protected_password.clear();
      return WriteLoginHistoryLocked(loginHistory_);
    }
  }
  return core::Ok();
}

// The full error goes to the log, while the page receives only the fixed code.
void WorkspaceService::ReportLoginHistoryError(const core::Error& error) {
  Log().Warn("无法保存登录历史", {{"error", error}});
  Notify(kEventAppError, kLoginHistorySaveFailed);
}

core::Result<std::vector<LoginHistoryEntry>> WorkspaceService::RemoveLoginHistoryEmail(
    const std::string& email) {
  const std::string normal = LoginHistoryEmail(email);
  if (normal.empty()) return core::Fail(std::string(kInvalidLoginHistoryEmail));
  std::lock_guard lock(loginMu_);
  std::vector<SavedLoginEntry> rest;
  bool found = false;
  for (const auto& e : loginHistory_) {
    if (e.email == normal) {
      found = true;
    } else {
      // Copied, not moved, because loginHistory_ must stay whole if the write in
      // ReplaceLoginHistoryLocked fails.
      rest.push_back(e);
    }
  }
  if (!found) return LoginHistoryPageLocked();
  return ReplaceLoginHistoryLocked(std::move(rest));
}

core::Result<std::vector<LoginHistoryEntry>> WorkspaceService::ClearLoginHistory() {
  std::lock_guard lock(loginMu_);
  if (loginHistory_.empty()) return std::vector<LoginHistoryEntry>{};
  return ReplaceLoginHistoryLocked({});
}

// Writes first and swaps the list in memory only on success, so a failed removal leaves the
// entries visible and the caller can try again.
core::Result<std::vector<LoginHistoryEntry>> WorkspaceService::ReplaceLoginHistoryLocked(
    std::vector<SavedLoginEntry> list) {
  if (auto st = WriteLoginHistoryLocked(list); !st) {
    Log().Warn("无法删除登录历史", {{"error", st.error()}});
    return core::Fail(std::string(kLoginHistorySaveFailed));
  }
  loginHistory_ = std::move(list);
  return LoginHistoryPageLocked();
}

core::Status WorkspaceService::WriteLoginHistoryLocked(const std::vector<SavedLoginEntry>& list) {
  if (statePath_.empty()) return core::Ok();
  core::Json entries;  // null for an emptied list
  for (const auto& e : list) {
    core::Json entry{{"email", e.email}};
    if (!e.protected_password.empty()) {
      entry["protectedPassword"] = core::Base64Encode(e.protected_password);
    }
    // The first push_back turns the null value into an array.
    entries.push_back(std::move(entry));
  }
  const core::Json doc{{"scope", LoginHistoryScopeJson()}, {"entries", std::move(entries)}};
  return WritePrivateFile(LoginHistoryPath(statePath_), core::DumpJson(doc), ".login-history-");
}

}  // namespace movra::workspace
