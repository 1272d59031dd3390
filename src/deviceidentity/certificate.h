// Internal to deviceidentity: the self-signed device certificate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace movra::deviceidentity {

// The DER certificate of Identity::Certificate for the 64-byte Ed25519 private key, made at now:
// X.509 v3, serial drawn uniformly from 1 to 2^128, valid from now - 60 s to now + 24 h, empty
// subject and issuer, extensions key usage (critical: digital signature) and extended key usage
// (client authentication, server authentication), signature Ed25519.
core::Result<std::vector<uint8_t>> SelfSignedCertificate(std::span<const uint8_t> private_key,
                                                         core::SysTime now);

}  // namespace movra::deviceidentity
