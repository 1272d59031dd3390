#include "j2534/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace movra::j2534 {
namespace {

std::unexpected<TrustFailure> Fail(TrustFailure::Kind kind, std::string path, int err = 0) {
  return std::unexpected(TrustFailure{kind, std::move(path), err});
}

// One file or folder of the rule; `file` for the file itself (no sticky-bit exception).
std::expected<void, TrustFailure> CheckEntry(const struct stat& st, const std::string& path,
                                             bool file) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return Fail(TrustFailure::Kind::kForeignOwner, path);
  const bool writable_by_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (writable_by_others && (file || (st.st_mode & S_ISVTX) == 0))
    return Fail(TrustFailure::Kind::kWritableByOthers, path);
  return {};
}

// The folders above a canonical path, up to "/".
std::expected<void, TrustFailure> CheckFolders(const std::string& canonical) {
  std::string current = canonical;
  while (current != "/") {
    const size_t slash = current.find_last_of('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return Fail(TrustFailure::Kind::kLookup, current, errno);
    if (auto ok = CheckEntry(st, current, false); !ok) return ok;
  }
  return {};
}

std::expected<std::string, TrustFailure> Canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Fail(TrustFailure::Kind::kLookup, path, errno);
  std::string canonical(real);
  std::free(real);
  return canonical;
}

}  // namespace

std::expected<std::string, TrustFailure> TrustedPath(const std::string& path) {
  auto canonical = Canonical(path);
  if (!canonical) return canonical;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0)
    return Fail(TrustFailure::Kind::kLookup, *canonical, errno);
  if (!S_ISREG(st.st_mode)) return Fail(TrustFailure::Kind::kNotRegular, *canonical);
  if (auto ok = CheckEntry(st, *canonical, true); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckFolders(*canonical); !ok) return std::unexpected(ok.error());
  return canonical;
}

std::expected<TrustedFile, TrustFailure> OpenTrustedFile(const std::string& path) {
  auto canonical = Canonical(path);
  if (!canonical) return std::unexpected(canonical.error());
  // The folders first: once they pass, only root or this user can swap what the name leads to.
  if (auto ok = CheckFolders(*canonical); !ok) return std::unexpected(ok.error());
  const int fd = ::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(TrustFailure::Kind::kLookup, *canonical, errno);
  struct stat st {};
  std::expected<void, TrustFailure> ok;
  if (::fstat(fd, &st) != 0) {
    ok = Fail(TrustFailure::Kind::kLookup, *canonical, errno);
  } else if (!S_ISREG(st.st_mode)) {
    ok = Fail(TrustFailure::Kind::kNotRegular, *canonical);
  } else {
    ok = CheckEntry(st, *canonical, true);
  }
  if (!ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO; reads of a regular file never wait.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return TrustedFile{fd, std::move(*canonical)};
}

}  // namespace movra::j2534
