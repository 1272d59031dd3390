// File operations for folders where a link planted by someone else must not redirect a write:
// the PassThru install folder, the staged 32-bit host, the per-share library links and the
// library's log files.
//
//  - Nothing here follows a symbolic link in the final path component: files are opened with
//    O_NOFOLLOW and looked at with lstat. (Links in the folders above are the folder owner's
//    business; the callers check the folders themselves with RequireOrdinaryDirectory.)
//  - New files are created with O_CREAT|O_EXCL, so an existing file or link is never reused.
//  - StagedFile writes a complete file under a unique temporary name, flushes it, and then either
//    renames it into place (readers see the old or the new file whole) or links it; the temporary
//    name never survives the StagedFile.
//
// Failures carry a core::PathError payload (core::IsNotExist works). The refusals below are
// sentinels matched with Is(); their texts name the path ("/x/Movra.so: not a regular file").
// Every function is thread-safe; concurrent changes of one path are the callers' to serialise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace movra::platform {

const core::Error& ErrNotRegularFile();        // a link, folder, device or FIFO stands there
const core::Error& ErrNotOrdinaryDirectory();  // a link or a non-folder stands there
const core::Error& ErrMultipleLinks();         // a regular file with more than one hard link
const core::Error& ErrWrongOwner();            // owned by another user
const core::Error& ErrUnsafeMode();            // mode bits the caller forbids are set

enum class FileKind { kMissing, kRegular, kDirectory, kSymlink, kOther };

// What stands at path, without following a final link.
core::Result<FileKind> KindOf(const std::filesystem::path& path);

// Ok when path is a folder and not a symbolic link; ErrNotOrdinaryDirectory otherwise (missing:
// the lstat error).
core::Status RequireOrdinaryDirectory(const std::filesystem::path& path);
// Creates the folder when it is missing (with exactly `mode`, whatever the umask), then requires
// RequireOrdinaryDirectory. An existing folder keeps its mode.
core::Status EnsureDirectory(const std::filesystem::path& path, mode_t mode);

// open(2) with O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK added (a FIFO planted in place of a file never
// blocks the caller). A symbolic link fails with ELOOP.
core::Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path, int flags,
                                    mode_t mode = 0600);
// Creates a new file for writing (O_CREAT|O_EXCL|O_NOFOLLOW) with exactly `mode`. Fails with
// EEXIST when anything (a link included) is there.
core::Result<UniqueFd> CreateNewFile(const std::filesystem::path& path, mode_t mode);

// Ok when fd is a regular file with exactly one link (ErrNotRegularFile, ErrMultipleLinks).
// `path` only names the file in the error.
core::Status RequireSingleLinkFile(int fd, const std::filesystem::path& path);
// Ok when fd belongs to `owner` and none of `forbidden` mode bits is set (ErrWrongOwner,
// ErrUnsafeMode); for example forbidden = 022 refuses files that group or others may write.
core::Status RequireOwnerAndMode(int fd, uid_t owner, mode_t forbidden,
                                 const std::filesystem::path& path);

// True when path is a regular file (not followed through a link) whose bytes equal `data`.
// A missing file is false, not an error; a link or non-file is ErrNotRegularFile. Reads at most
// data.size() + 1 bytes.
core::Result<bool> FileEquals(const std::filesystem::path& path, std::span<const uint8_t> data);

// Removes a file or link (never a folder); a missing one is fine.
core::Status RemoveFile(const std::filesystem::path& path);

// A complete file under a temporary name in its final folder.
//
// Create writes `data` to "<folder>/<prefix><16 random hex digits>" (new file, mode exactly
// `mode`), fsyncs and closes it. The destructor removes the temporary name unless Commit moved
// it. Move-only; one owner.
class StagedFile {
 public:
  static core::Result<StagedFile> Create(const std::filesystem::path& folder,
                                         std::string_view prefix, std::span<const uint8_t> data,
                                         mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& Path() const { return path_; }
  // Renames the file over target (replacing a file there, never following a link: a link at
  // target is itself replaced) and fsyncs the folder. Afterwards nothing is left to remove.
  core::Status Commit(const std::filesystem::path& target);
  // Makes target a new hard link to the staged file; fails with EEXIST when target exists. The
  // temporary name is still removed by the destructor.
  core::Status Link(const std::filesystem::path& target) const;

 private:
  explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once committed or moved from
};

}  // namespace movra::platform
