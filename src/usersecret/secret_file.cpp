#include "usersecret/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"

namespace movra::usersecret {
namespace {

namespace fs = std::filesystem;

// "open /x/y: no such file or directory", the form core's file helpers use.
core::Error SysFail(std::string op, const fs::path& path, int err) {
  std::string reason = std::strerror(err);
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1])))
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = op + " " + path.string() + ": " + reason;
  return core::Error::Make(core::PathError{std::move(op), path.string(), err}, std::move(text));
}

core::Status WriteAll(int fd, std::span<const uint8_t> data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SysFail("write", path, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return core::Ok();
}

core::Status FillTemp(int fd, const fs::path& tmp, std::span<const uint8_t> data) {
  // Owner-only before the first byte lands, whatever the umask made of the open's mode.
  if (::fchmod(fd, 0600) != 0) return core::Fail(SysFail("chmod", tmp, errno));
  if (auto st = WriteAll(fd, data, tmp); !st) return st;
  if (::fsync(fd) != 0) return core::Fail(SysFail("fsync", tmp, errno));
  return core::Ok();
}

core::Status FsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(SysFail("open", dir, errno));
  core::Status st = core::Ok();
  if (::fsync(fd) != 0) st = core::Fail(SysFail("fsync", dir, errno));
  ::close(fd);
  return st;
}

}  // namespace

core::Result<bool> CreateSecretFileOnce(const fs::path& path, std::span<const uint8_t> data,
                                        std::string_view temp_prefix) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::array<uint8_t, 8> suffix;
    core::RandomBytes(suffix);
    tmp = dir / (std::string(temp_prefix) + core::HexEncode(suffix));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 9)) return core::Fail(SysFail("open", tmp, errno));
  }

  core::Status st = FillTemp(fd, tmp, data);
  if (::close(fd) != 0 && st) st = core::Fail(SysFail("close", tmp, errno));
  core::Result<bool> result = true;
  if (!st) {
    result = core::Fail(st.error());
  } else if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST)
      result = false;
    else
      result = core::Fail(SysFail("link", path, errno));
  }
  // The linked file keeps the data; the temporary name goes on every way out.
  ::unlink(tmp.c_str());
  if (result && *result) {
    if (auto synced = FsyncDir(dir); !synced) return core::Fail(synced.error());
  }
  return result;
}

core::Status ReadSecretFile(const fs::path& path, std::span<uint8_t> out) {
  auto refuse = [&](std::string_view what) {
    return core::Fail("secret file " + path.string() + ": " + std::string(what));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::Fail(SysFail("open", path, errno));
  struct stat st {};
  core::Status status = core::Ok();
  if (::fstat(fd, &st) != 0) {
    status = core::Fail(SysFail("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    status = refuse("not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    status = refuse("not owned by the current user");
  } else if ((st.st_mode & 077) != 0) {
    status = refuse("accessible to other users");
  } else if (st.st_size != static_cast<off_t>(out.size())) {
    status = refuse("damaged (wrong size)");
  } else {
    size_t done = 0;
    while (status && done < out.size()) {
      ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        status = core::Fail(SysFail("read", path, errno));
      else if (n == 0)
        status = refuse("damaged (wrong size)");
      else
        done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return status;
}

}  // namespace movra::usersecret
