// Package resources: what the program carries inside its own image. The tray and window state
// icons (tray_icon.h), the version record (version.h), and the artwork below.
#pragma once

#include <cstdint>
#include <span>

#include "resources/tray_icon.h"
#include "resources/version.h"

namespace movra::resources {

// Movra's symbol: a 1024 x 1024 PNG, a white glyph on a transparent background.
std::span<const uint8_t> SymbolImage();

// The brand picture (PNG, 1024 x 1024): the page's brand image and the application's own icon.
std::span<const uint8_t> BrandImage();

}  // namespace movra::resources
