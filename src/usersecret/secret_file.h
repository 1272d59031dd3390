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
// left behind.
//
// A file system without hard links refuses the link (for any reason but "exists"); path is then
// created in place instead, exclusively (O_CREAT|O_EXCL, no link followed, nothing replaced), and
// written, fsynced and closed while the creator holds an exclusive flock on the folder. Readers can
// meet such a file unfinished; they wait for that lock (AwaitCreation) and read again. A failed
// write in place removes the file it made. Either way path in the end does not exist or holds all
// of data.
//
// Returns true when this call created path and false when path existed already (left untouched,
// whatever it holds; a creation in place that was under way has ended). The folder must exist.
// Errors are file-system errors carrying a core::PathError.
core::Result<bool> CreateSecretFileOnce(const std::filesystem::path& path,
                                        std::span<const uint8_t> data,
                                        std::string_view temp_prefix);

// Reads a secret file of exactly out.size() bytes into out. Refuses a final symbolic link, anything
// but a regular file, a file not owned by the effective user or open to group or others, and a file
// of another size ("secret file /x/y: damaged (wrong size)"; a file of another size is read once
// more after AwaitCreation, since it may be one being written in place). A missing file fails with
// a core::PathError for which core::IsNotExist holds. On failure out may hold part of the file; the
// caller zeroes it either way.
core::Status ReadSecretFile(const std::filesystem::path& path, std::span<uint8_t> out);

// Waits until no creator is writing a file in place in path's folder (see CreateSecretFileOnce):
// takes the folder's flock shared and lets it go, at most 10 s. Fails when the folder cannot be
// opened or the wait ends first.
core::Status AwaitCreation(const std::filesystem::path& path);

// The call that makes the hard link: ::link, unless a test puts another in its place (to act as a
// file system without hard links). Replace it only while no file is being created.
using LinkCall = int (*)(const char* existing, const char* created);
void SetLinkCallForTesting(LinkCall call);  // nullptr: ::link again
// A link call that answers as a file system without hard links (vfat) does: "exists" (EEXIST)
// when the name is taken, "not permitted" (EPERM) otherwise.
int RefuseHardLinkForTesting(const char* existing, const char* created);

}  // namespace movra::usersecret
