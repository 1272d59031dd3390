/*
 * Appends a detached CMS signature to a program file and checks it again on reading. A signed file
 * is the program, the DER signature, its length in eight little-endian bytes and a closing magic;
 * AppendSignature writes this layout and SplitSigned takes it apart from the end. SigningKey
 * verifies the signature over the program part and returns the signer's public key, without
 * judging whose key it is: the caller has to compare it with the one it expects. Files are read
 * whole into memory, up to a limit given by the caller.
 */
#include "updater/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/secure_file.h"
#include "platform/sys_error.h"

namespace movra::updater {

namespace {

constexpr size_t kLengthBytes = 8;

struct Free {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  // Frees the list but not the certificates in it, which suits CMS_get0_signers: its list is new,
  // but the certificates still belong to the CMS structure.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reports the earliest queued OpenSSL error and drops the rest, so that they do not turn up in the
// message of a later failure.
core::Error OpenSslError(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return core::Error::New(std::move(text));
}

// The BIO reads the caller's bytes in place, so they must outlive it. Its length is an int, which
// is why SigningKey limits both parts to INT32_MAX first.
BIO* MemBio(std::span<const uint8_t> bytes) {
  return BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

core::Result<SignedParts> SplitSigned(std::span<const uint8_t> file) {
  // The magic is checked before the length is read, so an ordinary unsigned program gets the "no
  // signature data" error.
  const size_t trailer = kLengthBytes + kSignatureMagic.size();
  if (file.size() < trailer || std::memcmp(file.data() + file.size() - kSignatureMagic.size(),
                                           kSignatureMagic.data(), kSignatureMagic.size()) != 0)
    return core::Fail(std::string(kErrNoSignatureData));
  uint64_t length = 0;
  const uint8_t* at = file.data() + file.size() - trailer;
  for (size_t i = 0; i < kLengthBytes; ++i) length |= uint64_t{at[i]} << (8 * i);
  // The subtraction cannot wrap because the size was checked above, and this bound keeps the next
  // one from wrapping. With 1000 program bytes and a length of 200, the signature is bytes 1000 to
  // 1199.
  if (length == 0 || length > file.size() - trailer)
    return core::Fail(std::string(kErrNoSignatureData));
  const size_t program = file.size() - trailer - length;
  return SignedParts{file.subspan(0, program), file.subspan(program, length)};
}

core::Result<std::vector<uint8_t>> SigningKey(std::span<const uint8_t> file) {
  auto parts = SplitSigned(file);
  if (!parts) return core::Fail(parts.error());
  if (parts->signature.size() > INT32_MAX || parts->program.size() > INT32_MAX)
    return core::Fail(core::Error::New("signed file too large"));
  // Errors left in the queue by earlier calls would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  Owned<BIO> sig_bio(MemBio(parts->signature));
  Owned<CMS_ContentInfo> cms(sig_bio ? d2i_CMS_bio(sig_bio.get(), nullptr) : nullptr);
  if (!cms) return core::Fail(OpenSslError("read the CMS signature"));
  // A signature that carries content of its own says nothing about the program before it.
  if (ASN1_OCTET_STRING** inner = CMS_get0_content(cms.get());
      inner == nullptr || *inner != nullptr)
    return core::Fail(core::Error::New("the CMS signature is not a detached one"));
  // The program goes in through a pass-through filter, not as a memory BIO: OpenSSL 3.0 copies
  // a memory BIO into one of its own, and leaks that copy when the signature names a digest it
  // does not know (any download can).
  Owned<BIO> program(MemBio(parts->program));
  Owned<BIO> content(BIO_new(BIO_f_null()));
  if (!program || !content) return core::Fail(OpenSslError("read the signed program"));
  // Linking does not transfer ownership. BIO_free releases a single BIO and not the chain, so each
  // Owned frees its own, the filter first.
  BIO_push(content.get(), program.get());
  // No certificate chain: the key is pinned (see the header), so a chain to some authority
  // would add no trust, and revocation cannot be checked offline anyway.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return core::Fail(OpenSslError("the CMS signature does not verify"));

  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0)
    return core::Fail(std::string(kErrNoSigner));
  // The signers are known only after CMS_verify has succeeded, so this cannot move up.
  Owned<STACK_OF(X509)> signers(CMS_get0_signers(cms.get()));
  X509* leaf =
      signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
  if (leaf == nullptr) return core::Fail(std::string(kErrNoSignerCertificate));
  if (i2d_X509(leaf, nullptr) <= 0) return core::Fail(std::string(kErrEmptySignerCertificate));

  // The extended usage must be present and include code signing. The plain key usage may be
  // absent, which means unrestricted, but if present it must allow digital signatures.
  const uint32_t flags = X509_get_extension_flags(leaf);
  const bool code_signing =
      (flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0;
  const bool signs =
      (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0;
  if (!code_signing || !signs)
    return core::Fail(core::Error::New("the signing certificate is not for code signing"));

  // With a null pointer OpenSSL allocates the buffer, which is freed below. The DER form of the
  // key includes its algorithm and parameters, so keys can be compared byte by byte.
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (len <= 0) return core::Fail(OpenSslError("read the signer's public key"));
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The inverse of SplitSigned for a signature that is not empty. A length of 300 is written as 2c
// 01 and six zero bytes.
std::vector<uint8_t> AppendSignature(std::span<const uint8_t> program,
                                     std::span<const uint8_t> signature) {
  std::vector<uint8_t> out(program.begin(), program.end());
  out.insert(out.end(), signature.begin(), signature.end());
  for (size_t i = 0; i < kLengthBytes; ++i)
    out.push_back(static_cast<uint8_t>(uint64_t{signature.size()} >> (8 * i)));
  out.insert(out.end(), kSignatureMagic.begin(), kSignatureMagic.end());
  return out;
}

core::Result<std::vector<uint8_t>> SignProgram(std::span<const uint8_t> program,
                                               std::string_view cert_pem,
                                               std::string_view key_pem) {
  ERR_clear_error();
  Owned<BIO> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return core::Fail(OpenSslError("read the signer certificate"));
  Owned<BIO> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return core::Fail(OpenSslError("read the signer key"));
  Owned<BIO> content(MemBio(program));
  // CMS_BINARY hashes the bytes as they are, without line-ending translation. CMS_DETACHED leaves
  // the program out of the signature, which SigningKey insists on.
  Owned<CMS_ContentInfo> cms(CMS_sign(cert.get(), key.get(), nullptr, content.get(),
                                      CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
  if (!cms) return core::Fail(OpenSslError("sign the program"));
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return core::Fail(OpenSslError("encode the signature"));
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

core::Result<std::vector<uint8_t>> ReadWholeFd(int fd, size_t max_bytes) {
  std::vector<uint8_t> out;
  uint8_t buf[1 << 16];
  for (off_t at = 0;;) {
    // Reads at an explicit offset, so it starts at the beginning wherever the descriptor stands
    // and leaves its position unchanged.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      // An interrupted read moved nothing, so the same offset is tried again.
      if (errno == EINTR) continue;
      return core::Fail(platform::SysError("read", errno));
    }
    if (n == 0) return out;
    // Checked before appending, so the result never exceeds the limit; a file of exactly max_bytes
    // still passes.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return core::Fail(core::Error::New("file too large"));
    out.insert(out.end(), buf, buf + n);
    at += n;
  }
}

core::Result<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                 size_t max_bytes) {
  auto fd = platform::OpenNoFollow(path, O_RDONLY);
  if (!fd) return core::Fail(fd.error());
  return ReadWholeFd(fd->Get(), max_bytes);
}

}  // namespace movra::updater
