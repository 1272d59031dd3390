// Secret files that are written once and never replaced (the user-secret key, the device
// identity): whoever creates one first wins, and a later writer reads the winner's file back.
// Thread-safe; safe across processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"

namespace movra::usersecret {

// Creates path holding data unless path already exists. data goes to a new temporary file in the
// same folder, named temp_prefix followed by a random suffix, created exclusively with mode 0600
// (set before any byte is written) without following links; it is fsynced, closed and hard-linked
// to path, and the folder is fsynced. The temporary name is removed on every way out, so none is
// left behind; path either does not exist or holds all of data.
//
// Returns true when this call created path and false when path existed already (left untouched,
// whatever it holds). The folder must exist. Errors are file-system errors carrying a
// core::PathError.
core::Result<bool> CreateSecretFileOnce(const std::filesystem::path& path,
                                        std::span<const uint8_t> data,
                                        std::string_view temp_prefix);

// Reads a secret file of exactly out.size() bytes into out. Refuses a final symbolic link, anything
// but a regular file, a file not owned by the effective user or open to group or others, and a file
// of another size ("secret file /x/y: damaged (wrong size)"). A missing file fails with a
// core::PathError for which core::IsNotExist holds. On failure out may hold part of the file; the
// caller zeroes it either way.
core::Status ReadSecretFile(const std::filesystem::path& path, std::span<uint8_t> out);

}  // namespace movra::usersecret
