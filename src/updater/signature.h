// The release container: a program file followed by a detached CMS signature over it.
//
//   <program bytes> <CMS SignedData, DER> <its length, 8 bytes little-endian> kSignatureMagic
//
// The program still runs as it is: the loader reads only what the ELF headers point at. The
// signature covers exactly the program bytes, in binary (no line-ending canonicalisation). A
// file without the trailer is unsigned.
//
// Trust: the signer's certificate is not checked against any certificate authority; a release
// is trusted because the key it was signed with is the key built into the running program,
// compared byte for byte (release.h). Revocation of that key cannot be checked: the updater
// runs offline from any revocation service, and the key is pinned, not chained, so a withdrawn
// key is retired only by a release that builds another one in.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::updater {

inline constexpr std::string_view kSignatureMagic = "\n~movra signed~\n";

inline constexpr std::string_view kErrNoSignatureData = "未找到 Authenticode 签名数据";
inline constexpr std::string_view kErrNoSigner = "未找到 Authenticode 签名者";
inline constexpr std::string_view kErrNoSignerCertificate = "未找到 Authenticode 签名证书";
inline constexpr std::string_view kErrEmptySignerCertificate = "Authenticode 签名证书为空";

struct SignedParts {
  std::span<const uint8_t> program;    // the signed bytes
  std::span<const uint8_t> signature;  // the CMS SignedData
};

// The parts of a container; kErrNoSignatureData when the trailer is missing or damaged.
core::Result<SignedParts> SplitSigned(std::span<const uint8_t> file);

// Verifies the container's signature and returns the DER SubjectPublicKeyInfo of its first
// signer's certificate, which must allow code signing (extended key usage codeSigning, and a
// key usage, when present, that allows digital signatures).
core::Result<std::vector<uint8_t>> SigningKey(std::span<const uint8_t> file);

// program followed by the trailer for the DER CMS signature.
std::vector<uint8_t> AppendSignature(std::span<const uint8_t> program,
                                     std::span<const uint8_t> signature);

// A detached CMS signature (DER) over program with the PEM certificate and private key.
core::Result<std::vector<uint8_t>> SignProgram(std::span<const uint8_t> program,
                                               std::string_view cert_pem, std::string_view key_pem);

// The whole file at path, at most max_bytes.
core::Result<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                 size_t max_bytes = size_t{1} << 30);
// The whole file behind fd, read from its start (the offset is left alone).
core::Result<std::vector<uint8_t>> ReadWholeFd(int fd, size_t max_bytes = size_t{1} << 30);

}  // namespace movra::updater
