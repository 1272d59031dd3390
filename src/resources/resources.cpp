/*
 * Hands out read-only views of the embedded symbol and brand PNG bytes.
 */
#include "resources/resources.h"

#include "resources/embedded.h"

namespace movra::resources {

std::span<const uint8_t> SymbolImage() { return embedded::SymbolPng(); }

std::span<const uint8_t> BrandImage() { return embedded::BrandPng(); }

}  // namespace movra::resources
