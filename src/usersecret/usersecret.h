// Protection of small secrets for the current user (the identity seed, remembered passwords).
//
// A protected blob opens only for the user and the computer it was made for. Each user has one
// random 256-bit key in a key file (mode 0600, in a folder made 0700) that Protect creates on first
// use; blobs are AES-256-GCM under that key, with the user ID and the machine ID bound in as
// associated data, so a blob fails to open under another user's key, or with the key file copied
// to another account or computer, or when a single bit of it changed.
//
// Blob layout: version (1 byte, 1), nonce (12 bytes), ciphertext (as long as the data), tag
// (16 bytes).
//
// Stateless: the key file is read on every call and its bytes are zeroed afterwards. Any thread.
// Callers own the plaintext they pass in and get back, and zero it after use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::usersecret {

inline constexpr std::string_view kKeyFileName = "user-secret.key";

// Whose secrets: the folder holding the key file, and the user and computer every blob is bound to.
struct Scope {
  std::filesystem::path key_dir;
  uint32_t uid = 0;
  std::string machine_id;
};

// The running user's scope: the key folder is $XDG_DATA_HOME/movra (when that is an absolute path)
// or ~/.local/share/movra, the user is the effective user ID, and the machine ID is the one in
// /etc/machine-id (or /var/lib/dbus/machine-id). Fails when there is no home or no machine ID.
core::Result<Scope> CurrentUserScope();

// Blob fails to open: made for another user or computer, under another key, or damaged.
const core::Error& ErrNotProtectedForThisUser();

// Protects data for the current user (CurrentUserScope) or the given scope, creating the key
// file when it is missing. Two processes creating it at once end with the same key.
core::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data);
core::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data, const Scope& scope);

// Opens a blob made by Protect for the same scope. A missing or unsafe key file fails (it is never
// created here); a blob that does not open fails with ErrNotProtectedForThisUser.
core::Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> blob);
core::Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> blob, const Scope& scope);

}  // namespace movra::usersecret
