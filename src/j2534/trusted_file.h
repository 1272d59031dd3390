// The rule for files that a process runs or loads and that others could have put in its way: a
// vendor's PassThru library, the staged 32-bit host, the emulator that runs it.
//
// A file passes when it is a regular file and it and every folder above its canonical path belong
// to root or to this process's (effective) user, and none of them is writable by anybody else. A
// folder with the sticky bit (such as /tmp) keeps others from renaming or removing entries they do
// not own, so it may be writable by all. A file that passes can only have been put there, and can
// only be changed, by root or by this user.
//
// OpenTrustedFile opens the file first and checks the opened file itself (fstat of the
// descriptor), so what was checked is exactly what the caller then runs or maps, even when the
// path is replaced right after the check.
//
// Standard library and C library only: the 32-bit host compiles this file too.
#pragma once

#include <expected>
#include <string>

namespace movra::j2534 {

struct TrustFailure {
  enum class Kind {
    kLookup,            // the path could not be resolved or looked at (`err` says why)
    kNotRegular,        // the file is not a regular file
    kForeignOwner,      // the file or a folder above belongs to another user (`path`)
    kWritableByOthers,  // the file or a folder above is writable by others (`path`)
  };
  Kind kind = Kind::kLookup;
  std::string path;  // the canonical file or folder at fault (for kLookup: the path given)
  int err = 0;       // errno for kLookup
};

// A checked file, open read-only and close-on-exec; the caller owns `fd`.
struct TrustedFile {
  int fd = -1;
  std::string path;  // canonical
};

// The canonical path of a file that passes the rule.
std::expected<std::string, TrustFailure> TrustedPath(const std::string& path);
// Opens a file that passes the rule (see above).
std::expected<TrustedFile, TrustFailure> OpenTrustedFile(const std::string& path);

}  // namespace movra::j2534
