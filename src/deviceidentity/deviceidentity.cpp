#include "deviceidentity/deviceidentity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controlauth/token.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/random.h"
#include "core/secure_zero.h"
#include "deviceidentity/certificate.h"
#include "usersecret/secret_file.h"

namespace movra::deviceidentity {
namespace {

namespace fs = std::filesystem;

constexpr size_t kUUIDLength = 36;
constexpr size_t kMaxFileSize = 64 * 1024;
constexpr std::string_view kTempPrefix = ".identity-";

// The JSON text's bytes, zeroed when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { core::SecureZero(text); }
};
struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() { core::SecureZero(bytes); }
};

}  // namespace

// Builds identities for Load; the only code that reaches Identity's private parts.
class IdentityBuilder {
 public:
  // An identity from a UUID and a 32-byte seed; the seed is copied, the caller zeroes its own.
  static core::Result<Identity> FromSeed(std::string device_uuid, std::span<const uint8_t> seed) {
    auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
    if (!pub) return core::Fail(pub.error());
    Identity id;
    id.device_uuid_ = std::move(device_uuid);
    id.public_key_ = *pub;
    std::memcpy(id.private_key_.data(), seed.data(), controlauth::kEd25519SeedSize);
    std::memcpy(id.private_key_.data() + controlauth::kEd25519SeedSize, pub->data(), pub->size());
    return id;
  }
  static void SetInstanceID(Identity& id, std::string instance_id) {
    id.instance_id_ = std::move(instance_id);
  }
};

namespace {

// A random version-4 UUID: 16 random bytes, version nibble 0100, variant bits 10.
std::string NewUUID() {
  std::array<uint8_t, 16> b;
  core::RandomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = core::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

core::Result<std::string> ReadFile(const fs::path& path) {
  return core::ReadFileLimited(path, kMaxFileSize, core::FinalSymlink::kRefuse);
}

// The identity in the file's text.
core::Result<Identity> Decode(std::string file, const usersecret::Scope& scope) {
  WipedText text{std::move(file)};

  auto json = core::ParseJson(text.text);
  if (!json || !(json->is_object() || json->is_null())) return core::Fail(ErrInvalidIdentityFile());
  std::string device_uuid;
  std::vector<uint8_t> protected_seed;
  if (const core::Json* v = core::JsonFind(*json, "deviceUUID"); v != nullptr && !v->is_null()) {
    auto s = core::JsonString(*v);
    if (!s) return core::Fail(ErrInvalidIdentityFile());
    device_uuid = std::move(*s);
  }
  if (const core::Json* v = core::JsonFind(*json, "protectedSeed"); v != nullptr && !v->is_null()) {
    auto s = core::JsonString(*v);
    if (!s) return core::Fail(ErrInvalidIdentityFile());
    auto raw = core::Base64Decode(*s);
    if (!raw) return core::Fail(ErrInvalidIdentityFile());
    protected_seed = std::move(*raw);
  }
  if (device_uuid.size() != kUUIDLength) return core::Fail(ErrInvalidIdentityFile());

  auto seed = usersecret::Unprotect(protected_seed, scope);
  if (!seed) return core::Fail(seed.error());
  WipedBytes wiped{std::move(*seed)};
  if (wiped.bytes.size() != controlauth::kEd25519SeedSize) return core::Fail(ErrInvalidDeviceKey());
  return IdentityBuilder::FromSeed(std::move(device_uuid), wiped.bytes);
}

// The identity in the file's text; a text that is not a whole identity file is read once more
// after usersecret::AwaitCreation, since on a file system without hard links the file is written
// in place and may be met unfinished.
core::Result<Identity> DecodeOrWait(const fs::path& path, std::string file,
                                    const usersecret::Scope& scope) {
  auto identity = Decode(std::move(file), scope);
  if (identity || !identity.error().Is(ErrInvalidIdentityFile())) return identity;
  if (!usersecret::AwaitCreation(path)) return identity;  // no creator to wait for: damaged
  auto again = ReadFile(path);
  if (!again) return core::Fail(again.error());
  return Decode(std::move(*again), scope);
}

core::Result<Identity> Read(const fs::path& path, const usersecret::Scope& scope) {
  auto file = ReadFile(path);
  if (!file) return core::Fail(file.error());
  return DecodeOrWait(path, std::move(*file), scope);
}

core::Result<Identity> Create(const fs::path& path, const usersecret::Scope& scope) {
  std::string device_uuid = NewUUID();
  WipedBytes seed{std::vector<uint8_t>(controlauth::kEd25519SeedSize)};
  core::RandomBytes(seed.bytes);
  auto identity = IdentityBuilder::FromSeed(device_uuid, seed.bytes);
  if (!identity) return core::Fail(identity.error());

  auto sealed = usersecret::Protect(seed.bytes, scope);
  if (!sealed) return core::Fail(sealed.error());
  WipedBytes protected_seed{std::move(*sealed)};
  core::Json stored = core::Json::object();
  stored["deviceUUID"] = device_uuid;
  stored["protectedSeed"] = core::Base64Encode(protected_seed.bytes);
  WipedText json{core::DumpJson(stored)};
  if (auto* s = stored["protectedSeed"].get_ptr<std::string*>()) core::SecureZero(*s);

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = core::MakePrivateDir(dir); !made) return core::Fail(made.error());
  auto created = usersecret::CreateSecretFileOnce(
      path, std::span(reinterpret_cast<const uint8_t*>(json.text.data()), json.text.size()),
      kTempPrefix);
  if (!created) return core::Fail(created.error());
  // Another process won the race: its identity is the one, the new key is dropped.
  if (!*created) return Read(path, scope);
  return identity;
}

core::Result<Identity> LoadWith(const fs::path& path, const usersecret::Scope& scope) {
  // Only a missing identity file leads to a new identity; a missing key file, say, does not.
  auto file = ReadFile(path);
  if (!file && !core::IsNotExist(file.error())) return core::Fail(file.error());
  auto identity = file ? DecodeOrWait(path, std::move(*file), scope) : Create(path, scope);
  if (!identity) return identity;
  IdentityBuilder::SetInstanceID(*identity, NewUUID());
  return identity;
}

}  // namespace

TLSCertificate::~TLSCertificate() { core::SecureZero(private_key); }

Identity::~Identity() { core::SecureZero(private_key_); }

controlauth::Ed25519Signature Identity::SignChallenge(std::string_view challenge_id,
                                                      std::span<const uint8_t> nonce) const {
  auto sig = controlauth::Ed25519Sign(
      private_key_, controlauth::ChallengeMessage(device_uuid_, instance_id_, challenge_id, nonce));
  // The key was checked when it was loaded, so only an exhausted allocator can get here.
  if (!sig) {
    std::fprintf(stderr, "movra: cannot sign the device challenge: %s\n",
                 sig.error().Text().c_str());
    std::abort();
  }
  return *sig;
}

core::Result<TLSCertificate> Identity::Certificate() const {
  auto der = SelfSignedCertificate(private_key_, std::chrono::system_clock::now());
  if (!der) return core::Fail(der.error());
  TLSCertificate cert;
  cert.chain.push_back(std::move(*der));
  cert.private_key = private_key_;
  return cert;
}

const core::Error& ErrInvalidIdentityFile() {
  static const core::Error& e = core::Lasting(core::Error::New("invalid device identity file"));
  return e;
}

const core::Error& ErrInvalidDeviceKey() {
  static const core::Error& e = core::Lasting(core::Error::New("invalid device key"));
  return e;
}

core::Result<Identity> Load(const fs::path& path) {
  auto scope = usersecret::CurrentUserScope();
  if (!scope) return core::Fail(scope.error());
  return LoadWith(path, *scope);
}

core::Result<Identity> Load(const fs::path& path, const usersecret::Scope& scope) {
  return LoadWith(path, scope);
}

}  // namespace movra::deviceidentity
