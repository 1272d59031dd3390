// Internal: small OpenSSL helpers shared by the TLS code (reference-counted handles, PEM and
// DER conversion). Errors are values; the OpenSSL error queue is cleared on failure.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::net::detail {

// Takes a new reference on the object.
std::shared_ptr<X509> ShareX509(X509* cert);
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key);
// Adopts the caller's reference.
std::shared_ptr<X509> AdoptX509(X509* cert);

// Every certificate in the text; an error when there is none or one is malformed.
core::Result<std::vector<std::shared_ptr<X509>>> ParsePEMCertificates(std::string_view pem);
core::Result<std::shared_ptr<EVP_PKEY>> ParsePEMPrivateKey(std::string_view pem);
std::vector<uint8_t> ToDER(X509* cert);

}  // namespace movra::net::detail
