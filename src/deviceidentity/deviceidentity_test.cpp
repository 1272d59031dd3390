/*
 * Exercises the identity file and its users end to end: creation, later loads, damaged content,
 * links, challenge signatures and certificates. The fixture gives each test a temporary folder
 * with its own key folder and scope, so no test depends on the real user's identity or key. Tests
 * either let Load create the file or plant one with WriteAll, then compare the loaded identity
 * with the bytes on disk. Signatures and certificates are also handed to OpenSSL and to Python, so
 * that the code is not checked only against itself. Those external checks are skipped where the
 * tool is absent.
 */
#include "deviceidentity/deviceidentity.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "controlauth/token.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "tests/support/control/external_tool.h"
#include "usersecret/secret_file.h"

namespace movra::deviceidentity {
namespace {

namespace fs = std::filesystem;

// A version-4 UUID in lower-case 8-4-4-4-12 form with the RFC 4122 variant.
bool IsUUIDv4(std::string_view s) {
  // Checked first, because the indexing at 14 and 19 below needs the full length.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares both ways: a missing dash at a dash position fails, and so does a dash anywhere
    // else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos)
      return false;
  }
  // The groups start at 0, 9, 14, 19 and 24, so index 14 is the version digit. Index 19 holds the
  // variant, whose top two bits are 10, which leaves 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Owns a temporary tree per test; key folder and identity file both lie under root_, so removing
// root_ clears everything the fixture's paths name.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/identity-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A fixed uid and machine ID make the protection independent of who runs the tests. The key
    // folder does not exist yet.
    scope_ = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
    // Neither "config" nor "movra" exists at this point, so the first Load has two folder levels
    // to make.
    file_ = root_ / "config" / "movra" / "device-identity.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void WriteAll(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    // Replaces earlier content. The temporary stream closes at the end of the statement, so the
    // data is in the file before the caller goes on to Load.
    std::ofstream(p, std::ios::binary) << data;
  }
  // Permission bits of the path itself, not of a link's target; the mask drops the file type, so
  // 0100600 becomes 0600.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Base64 of n bytes of value 7, protected for scope. Lengths other than 32 give a seed that
  // unprotects properly but cannot be a key. Protect must succeed, as its result is used directly.
  std::string ProtectedSeed(size_t n, const usersecret::Scope& scope) const {
    return core::Base64Encode(*usersecret::Protect(std::vector<uint8_t>(n, 7), scope));
  }

  fs::path root_;
  fs::path file_;
  usersecret::Scope scope_;
};

TEST_F(IdentityTest, FirstLoadCreatesFolderAndFile) {
  auto id = Load(file_, scope_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(IsUUIDv4(id->DeviceUUID())) << id->DeviceUUID();
  EXPECT_TRUE(IsUUIDv4(id->InstanceID())) << id->InstanceID();
  EXPECT_NE(id->DeviceUUID(), id->InstanceID());

  EXPECT_EQ(Mode(file_), 0600u);
  EXPECT_EQ(Mode(file_.parent_path()), 0700u);
  EXPECT_EQ(Mode(file_.parent_path().parent_path()), 0700u);
  // Exactly one name in the folder also shows that creation left no temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file_.parent_path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"device-identity.json"});

  // Two members in this order, compact, no final line break; the seed opens to the key's seed.
  const std::string text = ReadAll(file_);
  // The expected start is 15 characters, the 36 of the UUID and 19 more, 70 in total. Once it has
  // matched, taking the last two characters of text cannot run below zero.
  const std::string head = R"({"deviceUUID":")" + id->DeviceUUID() + R"(","protectedSeed":")";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  ASSERT_EQ(text.substr(text.size() - 2), "\"}") << text;
  // What lies between the head and the closing quote and brace, hence the 2 subtracted.
  const std::string seed_text = text.substr(head.size(), text.size() - head.size() - 2);
  ASSERT_TRUE(core::Base64Decode(seed_text)) << "standard Base64 with padding: " << seed_text;
  auto seed = usersecret::Unprotect(*core::Base64Decode(seed_text), scope_);
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->size(), 32u);
  // Ties the stored seed to the identity in memory: a file holding some other seed would give a
  // different public key on the next start.
  EXPECT_EQ(*controlauth::Ed25519PublicKeyFromSeed(*seed), id->PublicKey());
}

TEST_F(IdentityTest, LaterLoadsReadTheSameIdentityWithANewInstance) {
  auto first = Load(file_, scope_);
  ASSERT_TRUE(first);
  const std::string text = ReadAll(file_);
  // A set, so a repeated ID would not add to its size: one from the first Load and three from the
  // loop make 4.
  std::set<std::string> instances{first->InstanceID()};
  for (int i = 0; i < 3; ++i) {
    auto again = Load(file_, scope_);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->DeviceUUID(), first->DeviceUUID());
    EXPECT_EQ(again->PublicKey(), first->PublicKey());
    instances.insert(again->InstanceID());
  }
  EXPECT_EQ(instances.size(), 4u) << "every Load draws its own instance ID";
  EXPECT_EQ(ReadAll(file_), text) << "the file is never rewritten";
}

TEST_F(IdentityTest, DamagedFilesFailAndStayAsTheyAre) {
  // The letter u is no hexadecimal digit, so the cases that get past this UUID to a seed error
  // also show that Load checks its length and not its form.
  const std::string uuid36(36, 'u');
  // Differs from scope_ in the uid alone; key folder and machine ID stay the same, so a refusal
  // comes from the uid.
  usersecret::Scope other_user = scope_;
  other_user.uid = 1001;
  // Without a key, unprotecting could fail with a not-exist error instead of the one the last two
  // cases expect.
  ASSERT_TRUE(usersecret::Protect(std::vector<uint8_t>(1), scope_));  // the key exists
  struct Case {
    std::string name;
    std::string content;
    const core::Error* want;  // nullptr: usersecret's own error
  };
  // The cases follow the stages of Load: JSON, UUID length, Base64, unprotecting, seed length. The
  // wrong-length UUIDs carry a good seed, so only the UUID can be at fault. Bad Base64 counts as a
  // damaged file, while an absent seed gets as far as usersecret and fails there.
  const std::vector<Case> cases = {
      {"empty", "", &ErrInvalidIdentityFile()},
      {"not JSON", "device", &ErrInvalidIdentityFile()},
      {"cut short", R"({"deviceUUID":")" + uuid36, &ErrInvalidIdentityFile()},
      {"an array", "[]", &ErrInvalidIdentityFile()},
      {"UUID of 35 characters",
       R"({"deviceUUID":")" + std::string(35, 'u') + R"(","protectedSeed":")" +
           ProtectedSeed(32, scope_) + R"("})",
       &ErrInvalidIdentityFile()},
      {"UUID of 37 characters",
       R"({"deviceUUID":")" + std::string(37, 'u') + R"(","protectedSeed":")" +
           ProtectedSeed(32, scope_) + R"("})",
       &ErrInvalidIdentityFile()},
      {"UUID a number", R"({"deviceUUID":36,"protectedSeed":""})", &ErrInvalidIdentityFile()},
      {"seed not Base64", R"({"deviceUUID":")" + uuid36 + R"(","protectedSeed":"!!"})",
       &ErrInvalidIdentityFile()},
      {"seed of 31 bytes",
       R"({"deviceUUID":")" + uuid36 + R"(","protectedSeed":")" + ProtectedSeed(31, scope_) +
           R"("})",
       &ErrInvalidDeviceKey()},
      {"seed of 33 bytes",
       R"({"deviceUUID":")" + uuid36 + R"(","protectedSeed":")" + ProtectedSeed(33, scope_) +
           R"("})",
       &ErrInvalidDeviceKey()},
      {"seed of another user",
       R"({"deviceUUID":")" + uuid36 + R"(","protectedSeed":")" + ProtectedSeed(32, other_user) +
           R"("})",
       nullptr},
      {"no seed", R"({"deviceUUID":")" + uuid36 + R"("})", nullptr},
  };
  for (const auto& c : cases) {
    // Even the empty file counts as existing, so Load must report it rather than create an
    // identity over it.
    WriteAll(file_, c.content);
    auto id = Load(file_, scope_);
    ASSERT_FALSE(id) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(id.error().Is(*c.want)) << c.name << ": " << id.error().Text();
      // Equal text on top of Is shows that the error comes back without added context.
      EXPECT_EQ(id.error().Text(), c.want->Text()) << c.name;
    } else {
      EXPECT_TRUE(id.error().Is(usersecret::ErrNotProtectedForThisUser()))
          << c.name << ": " << id.error().Text();
    }
    EXPECT_EQ(ReadAll(file_), c.content) << c.name << ": the file is left unchanged";
  }
}

TEST_F(IdentityTest, AMissingUserKeyIsNotAMissingIdentity) {
  ASSERT_TRUE(Load(file_, scope_));
  const std::string text = ReadAll(file_);
  // Removes the key but keeps the identity file, whose seed can then no longer be opened.
  fs::remove_all(scope_.key_dir);
  auto id = Load(file_, scope_);
  ASSERT_FALSE(id);
  // This is the same kind of error as for an absent identity file. Load must not take it as a
  // reason to create one, or the device would silently change its identity.
  EXPECT_TRUE(core::IsNotExist(id.error())) << id.error().Text();
  EXPECT_FALSE(fs::exists(scope_.key_dir)) << "no new key is made for an existing identity";
  EXPECT_EQ(ReadAll(file_), text);
}

TEST_F(IdentityTest, ExtraMembersAreIgnored) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The unknown members stand before and after the known ones, so neither position nor count
  // matters when reading.
  WriteAll(file_, R"({"note":1,"deviceUUID":")" + uuid + R"(","protectedSeed":")" +
                      ProtectedSeed(32, scope_) + R"(","more":[true]})");
  auto id = Load(file_, scope_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->DeviceUUID(), uuid);
  // The same 32 bytes that ProtectedSeed(32, scope_) protected.
  std::vector<uint8_t> seed(32, 7);
  EXPECT_EQ(id->PublicKey(), *controlauth::Ed25519PublicKeyFromSeed(seed));
}

// A file system without hard links: the identity (and the user key beside it) is created in place,
// and is the same one on every later start.
TEST_F(IdentityTest, WithoutHardLinksTheFirstStartCreatesTheFileInPlace) {
  usersecret::SetLinkCallForTesting(&usersecret::RefuseHardLinkForTesting);
  auto first = Load(file_, scope_);
  auto again = Load(file_, scope_);
  // Restored before the first ASSERT, which would leave the test on failure and keep hard links
  // refused for the tests after it.
  usersecret::SetLinkCallForTesting(nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->DeviceUUID(), first->DeviceUUID());
  EXPECT_EQ(again->PublicKey(), first->PublicKey());
  EXPECT_EQ(Mode(file_), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file_.parent_path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"device-identity.json"});
  // The in-place path must write the same layout as the linked one.
  const std::string head = R"({"deviceUUID":")" + first->DeviceUUID() + R"(","protectedSeed":")";
  EXPECT_EQ(ReadAll(file_).substr(0, head.size()), head);
}

// Written in place, the file can be met unfinished by a second start; that start waits for the
// creator (who holds the folder's lock while it writes) instead of calling the file damaged.
TEST_F(IdentityTest, AnIdentityBeingWrittenInPlaceIsWaitedFor) {
  // Made elsewhere first, to have valid text to write in two parts and a user key already in
  // place. The second start then has only the identity file to wait for.
  auto made = Load(root_ / "made.json", scope_);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string text = ReadAll(root_ / "made.json");
  fs::create_directories(file_.parent_path());

  const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The test plays the creator. A flock belongs to the open file description, so it also holds
  // back a Load in this same process that opens the folder itself.
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);
  const int file = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Half of the JSON object is not valid JSON, so a Load that read now would report a damaged
  // file.
  const size_t half = text.size() / 2;
  ASSERT_EQ(::write(file, text.data(), half), static_cast<ssize_t>(half));

  core::Result<Identity> loaded = core::Fail("not run");
  // Atomic because it is read while the thread runs; loaded is not, and is read only after the
  // join.
  std::atomic<bool> done{false};
  std::thread second_start([&] {
    loaded = Load(file_, scope_);
    done = true;
  });
  // Time for a Load that does not wait to finish and set done.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "the second start did not wait for the creator";
  // The rest is written before the lock is released, so whoever gets the lock next finds the whole
  // file.
  ASSERT_EQ(::write(file, text.data() + half, text.size() - half),
            static_cast<ssize_t>(text.size() - half));
  ::close(file);
  ::flock(dir, LOCK_UN);
  ::close(dir);
  second_start.join();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->DeviceUUID(), made->DeviceUUID());
  EXPECT_EQ(loaded->PublicKey(), made->PublicKey());
}

TEST_F(IdentityTest, DoesNotFollowALinkAtThePath) {
  // The target is a valid identity under the same scope, so following the link would succeed; the
  // failure below can only come from refusing it.
  ASSERT_TRUE(Load(root_ / "real.json", scope_));
  fs::create_directories(file_.parent_path());
  fs::create_symlink(root_ / "real.json", file_);
  auto id = Load(file_, scope_);
  ASSERT_FALSE(id);
  EXPECT_TRUE(fs::is_symlink(file_)) << "the link is neither followed nor replaced";
}

TEST_F(IdentityTest, ChallengeSignature) {
  auto id = *Load(file_, scope_);
  const std::vector<uint8_t> nonce(32, 0x5a);
  auto sig = id.SignChallenge("challenge-1", nonce);
  const auto msg =
      controlauth::ChallengeMessage(id.DeviceUUID(), id.InstanceID(), "challenge-1", nonce);
  // The fields take 36, 36, 11 and 32 bytes, "challenge-1" being the 11; with 26 and four times 4
  // bytes more the message has 157.
  EXPECT_EQ(msg.size(), 26u + 4 + 36 + 4 + 36 + 4 + 11 + 4 + 32);
  EXPECT_TRUE(controlauth::Ed25519Verify(id.PublicKey(), msg, sig));
  // The same signature must fail for another challenge ID, so an answer cannot be reused for a
  // different challenge.
  EXPECT_FALSE(controlauth::Ed25519Verify(
      id.PublicKey(),
      controlauth::ChallengeMessage(id.DeviceUUID(), id.InstanceID(), "challenge-2", nonce), sig));

  // Placed after the in-process checks, so those run even without the tool.
  if (auto why = testsupport::OpenSSLMissing()) GTEST_SKIP() << *why;
  // OpenSSL's command line checks the same signature on its own.
  const std::vector<uint8_t> spki_prefix = *core::HexDecode("302a300506032b6570032100");
  // The 12 prefix bytes and the 32 raw key bytes form the 44-byte DER public key that the tool
  // reads.
  std::string pub(spki_prefix.begin(), spki_prefix.end());
  pub.append(id.PublicKey().begin(), id.PublicKey().end());
  WriteAll(root_ / "pub.der", pub);
  WriteAll(root_ / "msg.bin", std::string(msg.begin(), msg.end()));
  WriteAll(root_ / "sig.bin", std::string(sig.begin(), sig.end()));
  // Runs the tool on one message file with the fixed key and signature. The -rawin option passes
  // the message itself, as Ed25519 does not sign a digest made beforehand.
  auto verify = [&](const fs::path& message) {
    return testsupport::RunTool({testsupport::kOpenSSL, "pkeyutl", "-verify", "-pubin", "-inkey",
                                 (root_ / "pub.der").string(), "-keyform", "DER", "-rawin", "-in",
                                 message.string(), "-sigfile", (root_ / "sig.bin").string()});
  };
  auto ok = verify(root_ / "msg.bin");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0) << ok->output;
  EXPECT_NE(ok->output.find("Signature Verified Successfully"), std::string::npos) << ok->output;
  auto tampered = msg;
  // One flipped bit is enough to make the signature invalid.
  tampered.back() ^= 1;
  WriteAll(root_ / "tampered.bin", std::string(tampered.begin(), tampered.end()));
  auto bad = verify(root_ / "tampered.bin");
  // The tool must have run, so that the non-zero exit code below is its verdict and not a failed
  // start.
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->exit_code, 0) << bad->output;
}

TEST_F(IdentityTest, CertificateWorksWithOpenSSLTls) {
  auto id = *Load(file_, scope_);
  auto cert = id.Certificate();
  ASSERT_TRUE(cert) << cert.error().Text();
  ASSERT_EQ(cert->chain.size(), 1u);
  // Bytes 32 to 63 of the private key are the public key; the first 32 are the seed.
  EXPECT_TRUE(
      std::equal(cert->private_key.begin() + 32, cert->private_key.end(), id.PublicKey().begin()));

  // A separate pointer, because d2i_X509 moves it past the bytes it has parsed.
  const uint8_t* p = cert->chain[0].data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->chain[0].size()));
  ASSERT_NE(x, nullptr);
  // OpenSSL's raw Ed25519 private key is the 32-byte seed alone, so the public half is left out.
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, cert->private_key.data(), 32);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  // EXPECT from here on, so a failed check still reaches the three free calls. The context holds
  // its own references, so x and key are released separately.
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, x), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1) << "certificate and key belong together";
  EXPECT_EQ(X509_verify(x, key), 1) << "self-signed";
  SSL_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(x);

  // One certificate from above and three more; equal bytes would collapse in the set and leave
  // fewer than 4.
  std::set<std::vector<uint8_t>> certs{cert->chain[0]};
  for (int i = 0; i < 3; ++i) certs.insert(id.Certificate()->chain[0]);
  EXPECT_EQ(certs.size(), 4u) << "a new certificate on every call";
}

// Python's cryptography reads the certificate on its own: fields, extensions, validity, signature.
constexpr const char* kPythonCertificateCheck = R"PY(
import datetime, json, sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID, SignatureAlgorithmOID
req = json.load(sys.stdin)
out = []
for der_hex in req["certs"]:
    c = x509.load_der_x509_certificate(bytes.fromhex(der_hex))
    c.public_key().verify(c.signature, c.tbs_certificate_bytes)
    ku = c.extensions.get_extension_for_class(x509.KeyUsage)
    eku = c.extensions.get_extension_for_class(x509.ExtendedKeyUsage)
    kv = ku.value
    out.append({
        "version": c.version.name,
        "serial": str(c.serial_number),
        "not_before": int(c.not_valid_before.replace(tzinfo=datetime.timezone.utc).timestamp()),
        "not_after": int(c.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp()),
        "subject": len(c.subject.rdns), "issuer": len(c.issuer.rdns),
        "ed25519": c.signature_algorithm_oid == SignatureAlgorithmOID.ED25519,
        "public_key": c.public_key().public_bytes(serialization.Encoding.Raw,
                                                  serialization.PublicFormat.Raw).hex(),
        "extensions": [e.oid.dotted_string for e in c.extensions],
        "ku_critical": ku.critical,
        "ku": [kv.digital_signature, kv.content_commitment, kv.key_encipherment,
               kv.data_encipherment, kv.key_agreement, kv.key_cert_sign, kv.crl_sign],
        "eku": [u.dotted_string for u in eku.value],
    })
print(json.dumps(out))
)PY";

TEST_F(IdentityTest, CertificateFieldsCheckedByPython) {
  if (auto why = testsupport::PythonCryptographyMissing()) GTEST_SKIP() << *why;
  auto id = *Load(file_, scope_);
  // Taken before the certificates are made, so their start time can only be level with or later
  // than now - 60, apart from rounding.
  const auto made_at = std::chrono::system_clock::now();
  core::Json req = {{"certs", core::Json::array()}};
  // Hex, because JSON cannot carry raw bytes; the script turns it back with bytes.fromhex.
  for (int i = 0; i < 2; ++i) req["certs"].push_back(core::HexEncode(id.Certificate()->chain[0]));
  // The script goes in as an argument, which leaves standard input free for the request.
  auto r = testsupport::RunTool({testsupport::kPython, "-c", kPythonCertificateCheck},
                                core::DumpJson(req));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->output;
  auto parsed = core::ParseJson(r->output);
  ASSERT_TRUE(parsed) << r->output;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(made_at.time_since_epoch()).count();
  std::set<std::string> serials;
  for (const auto& c : *parsed) {
    EXPECT_EQ(c["version"], "v3");
    EXPECT_EQ(c["subject"], 0);
    EXPECT_EQ(c["issuer"], 0);
    EXPECT_TRUE(c["ed25519"].get<bool>());
    EXPECT_EQ(c["public_key"], core::HexEncode(id.PublicKey()));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(c["extensions"], (core::Json{"2.5.29.15", "2.5.29.37"})) << "nothing beyond these";
    EXPECT_TRUE(c["ku_critical"].get<bool>());
    // The order is that of the script's list, with digital signature first. The encipher-only and
    // decipher-only flags are not in it, since the library raises an error on reading them without
    // key agreement.
    EXPECT_EQ(c["ku"], (core::Json{true, false, false, false, false, false, false}));
    EXPECT_EQ(c["eku"], (core::Json{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}))
        << "client authentication, then server authentication";
    const int64_t not_before = c["not_before"].get<int64_t>();
    const int64_t not_after = c["not_after"].get<int64_t>();
    // The 2 seconds allow for whole-second rounding and the time taken to make the certificates.
    EXPECT_NEAR(static_cast<double>(not_before), static_cast<double>(now - 60), 2.0);
    // Exact, 86460 seconds, as the length of the validity does not depend on when the test runs.
    EXPECT_EQ(not_after - not_before, 60 + 24 * 3600);
    // Passed as text, since a serial number of this size does not fit a 64-bit integer.
    const std::string serial = c["serial"].get<std::string>();
    EXPECT_NE(serial, "0");
    EXPECT_LE(serial.size(), 39u) << "at most 2^128, 39 digits";
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 2u) << "each certificate has its own serial number";
}

}  // namespace
}  // namespace movra::deviceidentity
