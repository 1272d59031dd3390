/*
 * Seals small secrets into blobs and opens them again, with a key file on disk as the only state
 * that outlives a call. A call with a scope loads that scope's key and hands it to Seal or Open; a
 * call without one first builds the scope from the environment, the password database and the
 * machine ID files. Only sealing may create a missing key file. Both sides rebuild the same
 * associated data from the scope, and the blob does not store it, so a wrong user or computer
 * shows up as a failed tag check.
 */
#include "usersecret/usersecret.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/files.h"
#include "core/random.h"
#include "core/secure_zero.h"
#include "usersecret/secret_file.h"

namespace movra::usersecret {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kBlobVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 1 + 12 + 16 = 29 bytes: a 32-byte secret makes a 61-byte blob, and empty data makes a 29-byte
// one, the smallest Open accepts.
constexpr size_t kBlobOverhead = 1 + kNonceSize + kTagSize;
// Authenticated with every blob but not stored in it, so changing this text makes all existing
// blobs fail to open.
constexpr std::string_view kAssociatedDataTag = "movra.usersecret.v1";
constexpr std::string_view kKeyTempPrefix = ".user-secret-key-";
constexpr std::array<const char*, 2> kMachineIDFiles = {"/etc/machine-id",
                                                        "/var/lib/dbus/machine-id"};

enum class Direction { kProtect, kUnprotect };

// The key's bytes, zeroed however the holder leaves.
struct Key {
  std::array<uint8_t, kKeySize> bytes{};
  ~Key() { core::SecureZero(bytes); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The scope's key; with create, a missing key file is made first (the first creator wins).
core::Status LoadKey(const Scope& scope, bool create, Key& key) {
  const fs::path file = scope.key_dir / kKeyFileName;
  core::Status read = ReadSecretFile(file, key.bytes);
  // Only a missing file leads on to creation. A damaged or unsafe one is reported and kept,
  // because a new key in its place could not open the blobs sealed under the old one.
  if (read || !create || !core::IsNotExist(read.error())) return read;

  // CreateSecretFileOnce needs the folder to exist.
  if (auto made = core::MakePrivateDir(scope.key_dir); !made) return made;
  Key fresh;
  core::RandomBytes(fresh.bytes);
  auto created = CreateSecretFileOnce(file, fresh.bytes, kKeyTempPrefix);
  if (!created) return core::Fail(created.error());
  if (*created) {
    key.bytes = fresh.bytes;
    return core::Ok();
  }
  // Another creator won. Its key is the one on disk, so the fresh one is dropped; sealing with it
  // would give a blob nobody could open.
  return ReadSecretFile(file, key.bytes);
}

// Fixed order: tag text (19 bytes), version (1), uid (4, big-endian), machine ID length (4,
// big-endian), machine ID. Uid 1000 becomes 00 00 03 E8, and a 32-character ID gives 60 bytes in
// all. Any change here breaks existing blobs.
std::vector<uint8_t> AssociatedData(const Scope& scope) {
  std::vector<uint8_t> aad(kAssociatedDataTag.begin(), kAssociatedDataTag.end());
  aad.push_back(kBlobVersion);
  for (int shift = 24; shift >= 0; shift -= 8)
    aad.push_back(static_cast<uint8_t>(scope.uid >> shift));
  const auto n = static_cast<uint32_t>(scope.machine_id.size());
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<uint8_t>(n >> shift));
  aad.insert(aad.end(), scope.machine_id.begin(), scope.machine_id.end());
  return aad;
}

core::Result<std::vector<uint8_t>> Seal(const Key& key, const Scope& scope,
                                        std::span<const uint8_t> data) {
  // The EVP calls take int lengths. Subtracting the overhead from INT_MAX, instead of adding it to
  // the size, cannot wrap, and it keeps the blob within the limit Open checks.
  if (data.size() > static_cast<size_t>(INT_MAX) - kBlobOverhead)
    return core::Fail("protect user secret: data too large");
  std::vector<uint8_t> blob(kBlobOverhead + data.size());
  blob[0] = kBlobVersion;
  uint8_t* nonce = blob.data() + 1;
  uint8_t* out = nonce + kNonceSize;
  uint8_t* tag = out + data.size();
  // GCM must not see the same nonce twice under one key, so each call draws a new one.
  core::RandomBytes(std::span(nonce, kNonceSize));
  const auto aad = AssociatedData(scope);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce; associated data (null output)
  // before the plaintext; the tag only after the final step. The first failure stops the chain.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return core::Fail("protect user secret: encryption failed");
  return blob;
}

core::Result<std::vector<uint8_t>> Open(const Key& key, const Scope& scope,
                                        std::span<const uint8_t> blob) {
  // The size test comes first: it guards the read of blob[0] and keeps the subtraction for the
  // ciphertext length below from wrapping.
  if (blob.size() < kBlobOverhead || blob[0] != kBlobVersion ||
      blob.size() > static_cast<size_t>(INT_MAX))
    return core::Fail(ErrNotProtectedForThisUser());
  const uint8_t* nonce = blob.data() + 1;
  // In a 48-byte blob the ciphertext is the 19 bytes at offsets 13 to 31 and the tag the 16 from
  // 32.
  std::span<const uint8_t> sealed = blob.subspan(1 + kNonceSize, blob.size() - kBlobOverhead);
  std::array<uint8_t, kTagSize> tag;
  // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer and the blob is const.
  std::memcpy(tag.data(), blob.data() + blob.size() - kTagSize, kTagSize);
  const auto aad = AssociatedData(scope);

  std::vector<uint8_t> plain(sealed.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The update call writes plaintext before anything is verified; only the final step compares the
  // tag, which must be set by then.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(),
                        static_cast<int>(sealed.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    // Unauthenticated plaintext never leaves, not even in freed memory.
    core::SecureZero(plain);
    return core::Fail(ErrNotProtectedForThisUser());
  }
  return plain;
}

// The one routine behind Protect and Unprotect; the direction selects which.
core::Result<std::vector<uint8_t>> Dpapi(std::span<const uint8_t> input, Direction direction,
                                         const Scope& scope) {
  Key key;
  // Unprotect never asks for creation: a key made now could not open a blob that already exists.
  if (auto loaded = LoadKey(scope, direction == Direction::kProtect, key); !loaded) {
    return core::Fail(core::Error::Wrap(
        direction == Direction::kProtect ? "protect user secret" : "unprotect user secret",
        loaded.error()));
  }
  return direction == Direction::kProtect ? Seal(key, scope, input) : Open(key, scope, input);
}

// Takes the first file that holds 32 lowercase hex digits once white space is dropped, such as 32
// digits and a newline. An unreadable or malformed file is passed over for the next.
core::Result<std::string> ReadMachineID() {
  for (const char* file : kMachineIDFiles) {
    auto text = core::ReadFileLimited(file, 4096);
    if (!text) continue;
    std::string id;
    for (char c : *text)
      if (!std::isspace(static_cast<unsigned char>(c))) id.push_back(c);
    if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos) return id;
  }
  return core::Fail("no machine ID in /etc/machine-id or /var/lib/dbus/machine-id");
}

// Tries XDG_DATA_HOME, then HOME, then the password database. Values that are unset, empty or
// relative are skipped, so the key's place never depends on the working directory.
core::Result<fs::path> DataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return fs::path(home) / ".local" / "share";
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r puts the strings pw points to in this buffer, so the path is built before it goes.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir) / ".local" / "share";
  return core::Fail("no home folder for the current user");
}

}  // namespace

// Returns the same error object on each call, so callers can test for it with Is.
const core::Error& ErrNotProtectedForThisUser() {
  static const core::Error& e =
      core::Lasting(core::Error::New("user secret does not open for this user on this computer"));
  return e;
}

core::Result<Scope> CurrentUserScope() {
  auto data_home = DataHome();
  if (!data_home) return core::Fail(data_home.error());
  auto machine_id = ReadMachineID();
  if (!machine_id) return core::Fail(machine_id.error());
  return Scope{*data_home / "movra", static_cast<uint32_t>(::geteuid()), std::move(*machine_id)};
}

core::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data, const Scope& scope) {
  return Dpapi(data, Direction::kProtect, scope);
}

core::Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> blob, const Scope& scope) {
  return Dpapi(blob, Direction::kUnprotect, scope);
}

core::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) {
  auto scope = CurrentUserScope();
  if (!scope) return core::Fail(core::Error::Wrap("protect user secret", scope.error()));
  return Protect(data, *scope);
}

core::Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> blob) {
  auto scope = CurrentUserScope();
  if (!scope) return core::Fail(core::Error::Wrap("unprotect user secret", scope.error()));
  return Unprotect(blob, *scope);
}

}  // namespace movra::usersecret
