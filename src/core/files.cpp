#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "core/encoding.h"
#include "core/log.h"
#include "core/random.h"

namespace movra::core {

namespace {

namespace fs = std::filesystem;

Error SysFail(std::string op, const fs::path& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), ErrnoText(err));
  return Error::Make(PathError{std::move(op), path.string(), err}, std::move(text));
}

// Closes fd, retrying nothing: after EINTR the descriptor is gone on Linux.
int CloseFd(int fd) { return ::close(fd); }

Status WriteAll(int fd, std::span<const uint8_t> data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFail("write", path, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes the temporary file completely; the caller removes it when this fails.
Status FillTemp(int fd, const fs::path& tmp, std::span<const uint8_t> data, mode_t mode) {
  if (auto st = WriteAll(fd, data, tmp); !st) return st;
  if (::fchmod(fd, mode) != 0) return Fail(SysFail("chmod", tmp, errno));
  if (::fsync(fd) != 0) return Fail(SysFail("fsync", tmp, errno));
  return Ok();
}

// Sets 0700 on a folder just made, without following a link that may have replaced it.
Status SetPrivate(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysFail("open", dir, errno));
  Status st = Ok();
  if (::fchmod(fd, 0700) != 0) st = Fail(SysFail("chmod", dir, errno));
  CloseFd(fd);
  return st;
}

// The final component of MakePrivateDir's path is a symbolic link (link: its lstat): the folder
// it leads to must be this user's own and private from group and others.
Status CheckLinkedDir(const fs::path& p, const struct stat& link) {
  const uid_t me = ::geteuid();
  struct stat target {};
  if (::stat(p.c_str(), &target) != 0) return Fail(SysFail("stat", p, errno));
  if ((link.st_uid == me || link.st_uid == 0) && S_ISDIR(target.st_mode) && target.st_uid == me &&
      (target.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return Ok();
  }
  std::string text = fmt::format(
      "mkdir {}: is a symbolic link to a folder that is not private to this user", p.string());
  return Fail(Error::Make(PathError{"mkdir", p.string(), ELOOP}, std::move(text)));
}

}  // namespace

Status SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysFail("open", dir, errno));
  Status st = Ok();
  if (::fsync(fd) != 0) st = Fail(SysFail("fsync", dir, errno));
  CloseFd(fd);
  return st;
}

std::string ErrnoText(int err) {
  char buf[128];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool IsNotExist(const Error& err) {
  const PathError* pe = err.As<PathError>();
  return pe != nullptr && pe->errno_value == ENOENT;
}

const Error& ErrFileTooLarge() {
  static const Error& kErr = Lasting(Error::New("file too large"));
  return kErr;
}

Status WriteFileAtomic(const fs::path& path, std::span<const uint8_t> data, mode_t mode) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return Fail(SysFail("open", path, EISDIR));
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  std::array<uint8_t, 8> suffix;
  RandomBytes(suffix);
  const fs::path tmp = dir / fmt::format(".{}.tmp-{}", name.string(), HexEncode(suffix));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysFail("open", tmp, errno));

  Status st = FillTemp(fd, tmp, data, mode);
  if (CloseFd(fd) != 0 && st) st = Fail(SysFail("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(SysFail("rename", path, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename is durable only once the folder's entry is on disk; but the file is already the
  // new one, so a failure here is no failed write.
  if (auto synced = SyncDir(dir); !synced) {
    LogWarn("文件夹同步失败", {{"path", dir.string()}, {"error", synced.error()}});
  }
  return Ok();
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      mode);
}

Status MakePrivateDir(const fs::path& path) {
  if (path.empty()) return Fail(SysFail("mkdir", path, ENOENT));
  // The components, without the empty one that a trailing separator leaves.
  std::vector<fs::path> prefixes;
  fs::path cur;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    cur /= part;
    prefixes.push_back(cur);
  }
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const fs::path& p = prefixes[i];
    const bool final = i + 1 == prefixes.size();
    if (::mkdir(p.c_str(), 0700) == 0) {
      if (auto st = SetPrivate(p); !st) return st;
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return Fail(SysFail("mkdir", p, err));
    struct stat sb {};
    // Links above the final folder are the caller's layout (for example /var -> /private/var);
    // the final folder itself must be a real one.
    const int rc = final ? ::lstat(p.c_str(), &sb) : ::stat(p.c_str(), &sb);
    if (rc != 0) return Fail(SysFail("stat", p, errno));
    if (final && S_ISLNK(sb.st_mode)) return CheckLinkedDir(p, sb);
    if (!S_ISDIR(sb.st_mode)) return Fail(SysFail("mkdir", p, ENOTDIR));
  }
  return Ok();
}

Result<std::string> ReadFileLimited(const fs::path& path, size_t max_bytes,
                                    FinalSymlink final_symlink) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang the open
  if (final_symlink == FinalSymlink::kRefuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(SysFail("open", path, errno));

  auto too_large = [&] {
    std::string text =
        fmt::format("read {}: file is larger than {} bytes", path.string(), max_bytes);
    return Fail(
        Error::Make(PathError{"read", path.string(), 0}, std::move(text), ErrFileTooLarge()));
  };
  auto fail = [&](Error e) {
    CloseFd(fd);
    return Fail(std::move(e));
  };

  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(SysFail("stat", path, errno));
  if (!S_ISREG(sb.st_mode)) {
    std::string text = fmt::format("read {}: not a regular file", path.string());
    return fail(Error::Make(PathError{"read", path.string(), 0}, std::move(text)));
  }
  if (static_cast<uint64_t>(sb.st_size) > max_bytes) {
    CloseFd(fd);
    return too_large();
  }

  std::string out;
  out.reserve(static_cast<size_t>(sb.st_size));
  // Read one byte past the limit to notice a file that grew since fstat.
  const size_t want = max_bytes == std::numeric_limits<size_t>::max() ? max_bytes : max_bytes + 1;
  std::array<char, 16384> buf;
  while (out.size() < want) {
    const size_t chunk = std::min(buf.size(), want - out.size());
    ssize_t n = ::read(fd, buf.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysFail("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  CloseFd(fd);
  if (out.size() > max_bytes) return too_large();
  return out;
}

}  // namespace movra::core
