// Internal to the direct link: the delivered peer certificate in the PEM form the TLS roots take.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace movra::punch {

// The PEM text of a certificate given in DER; fails when der is not exactly one certificate.
core::Result<std::string> PeerCertificatePEM(std::span<const uint8_t> der);

}  // namespace movra::punch
