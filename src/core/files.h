// Safe file operations: atomic replacement, owner-only folders, bounded reads.
//
// Failures carry a PathError payload (operation, path, errno) so that callers can tell a missing
// file (IsNotExist) from other failures; texts read "open /path/file: No such file or directory".
// Functions are thread-safe; concurrent writers of the same path each replace the file whole
// (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::core {

// Payload of file errors, found with Error::As<PathError>().
struct PathError {
  std::string op;  // "open", "write", "rename", ...
  std::string path;
  int errno_value = 0;  // 0 when the failure is not a system error (for example "too large")
};

// The errno text in lower case, like the rest of the system's English error texts
// ("no such file or directory"; "I/O error" stays).
std::string ErrnoText(int err);

// True when err (or its chain) is a PathError with ENOENT.
bool IsNotExist(const Error& err);

// Sentinel cause of ReadFileLimited's "file is larger than" error, matched with Is().
const Error& ErrFileTooLarge();

// Replaces path with data so that a reader sees either the old or the new file whole, also after
// a crash: writes a new temporary file in the same folder (created with O_EXCL|O_NOFOLLOW), writes
// all of data, fchmod(mode), fsync, renames it over path and fsyncs the folder. The temporary file
// is removed on every failure path. A symbolic link at path is replaced, not followed. Once the
// rename succeeded the file is the new one: a failed folder sync is logged, not returned.
Status WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       mode_t mode = 0600);
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = 0600);

// Creates path and its missing parents; the folders it creates get mode 0700 (set explicitly, so
// the umask does not matter). Folders that already exist keep their mode. Fails when the final
// component exists and is not a folder. A final symbolic link is accepted only when it is this
// user's (or root's) and leads to a folder that this user owns and neither group nor others may
// write: a link the user made to move the folder elsewhere, never one planted by someone else.
Status MakePrivateDir(const std::filesystem::path& path);

// Flushes the entries of folder dir (a rename made in it) to disk.
Status SyncDir(const std::filesystem::path& dir);

enum class FinalSymlink { kFollow, kRefuse };

// Reads a whole regular file of at most max_bytes. Files that are larger (also ones that grow
// while being read) fail with "read <path>: file is larger than <max_bytes> bytes"; FIFOs, devices
// and folders are refused without blocking. With kRefuse a final symbolic link is not followed
// (the open fails with ELOOP).
Result<std::string> ReadFileLimited(const std::filesystem::path& path, size_t max_bytes,
                                    FinalSymlink final_symlink = FinalSymlink::kFollow);

}  // namespace movra::core
