/*
 * Renders the state icons, packs them into icon files and answers requests for them. A render
 * paints a coloured disc, draws the symbol through its alpha mask on top and encodes the result as
 * PNG. PNG and ICO take the mutex and then use RenderLocked, which in turn uses MaskLocked; these
 * two expect the mutex to be held and must not take it again, since it is not recursive. Masks,
 * PNGs and icon files each have their own cache, and Clear empties the three together.
 */
#include "resources/tray_icon.h"

#include <algorithm>

#include <fmt/format.h>

#include "resources/embedded.h"

namespace movra::resources {

namespace {

constexpr int kSymbolSize = 1024;
constexpr size_t kIconHeaderSize = 6;
constexpr size_t kIconEntrySize = 16;

bool Supported(int size) {
  return std::find(kTrayIconSizes.begin(), kTrayIconSizes.end(), size) != kTrayIconSizes.end();
}

// Writes low byte first and does not grow the vector: the bytes at `at` and after it have to exist
// already.
void PutLE16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLE32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string TrayIconState::AssetURL() const {
  for (const auto& asset : kIconAssets) {
    // Both the server state and the outgoing flag have to match, so a server state outside the
    // table falls through to the empty string.
    if (asset.state == *this) return std::string(kIconAssetPrefix) + std::string(asset.name);
  }
  return "";
}

TrayIconProvider::TrayIconProvider(AlphaMask symbol) : symbol_(std::move(symbol)) {}

core::Result<std::vector<uint8_t>> TrayIconProvider::PNG(TrayIconState state, int size) {
  // Needs no lock, since the sizes are constants. It also keeps the caches bounded, because other
  // sizes do not reach them.
  if (!Supported(size)) return core::Fail(fmt::format("unsupported tray icon size: {}", size));
  std::lock_guard lock(mu_);
  return RenderLocked(state, size);
}

core::Result<std::vector<uint8_t>> TrayIconProvider::ICO(TrayIconState state) {
  std::lock_guard lock(mu_);
  // The result is a copy made under the lock, so a later Clear does not affect the caller.
  if (auto it = icos_.find(state); it != icos_.end()) return it->second;
  // Owns the bytes that the spans in `images` refer to, so it has to live until EncodeIconFile
  // returns.
  std::vector<std::vector<uint8_t>> pngs;
  for (int size : kIconFileSizes) {
    auto png = RenderLocked(state, size);
    // Leaves before the emplace below, so a failed state gets no entry in icos_ and is tried again
    // on the next call.
    if (!png) return core::Fail(png.error());
    pngs.push_back(std::move(*png));
  }
  std::vector<IconImage> images;
  for (size_t i = 0; i < pngs.size(); ++i) images.push_back({kIconFileSizes[i], pngs[i]});
  auto [it, inserted] = icos_.emplace(state, EncodeIconFile(images));
  return it->second;
}

void TrayIconProvider::Clear() {
  // The lock also keeps masks_ from being emptied while a render still uses a reference into it.
  std::lock_guard lock(mu_);
  masks_.clear();
  pngs_.clear();
  icos_.clear();
}

core::Result<std::vector<uint8_t>> TrayIconProvider::RenderLocked(TrayIconState state, int size) {
  const TrayIconKey key{state, size};
  if (auto it = pngs_.find(key); it != pngs_.end()) return it->second;
  Rgb disc;
  switch (state.server) {
    case TrayServerState::kNotShared:
      disc = kDiscNotShared;
      break;
    case TrayServerState::kSharing:
      disc = kDiscSharing;
      break;
    case TrayServerState::kRemotelyConnected:
      disc = kDiscRemotelyConnected;
      break;
    // Needed because the enum can hold values without a name. Such a state is refused before
    // anything is stored for it.
    default:
      return core::Fail(
          fmt::format("invalid tray server state: {}", static_cast<unsigned>(state.server)));
  }
  // May refer into masks_. It stays valid while the lock is held, as std::map does not move its
  // elements on insertion.
  const AlphaMask& mask = MaskLocked(size);
  RgbaImage canvas(size, size);
  // The disc has to come first, because the symbol is drawn over it.
  PaintTrayCircle(canvas, disc.r, disc.g, disc.b, 255);
  DrawThroughMask(canvas, state.outgoing ? kSymbolOutgoing : kSymbolWhite, mask);
  auto png = EncodePNG(canvas);
  if (!png) return core::Fail(png.error());
  auto [it, inserted] = pngs_.emplace(key, std::move(*png));
  return it->second;
}

const AlphaMask& TrayIconProvider::MaskLocked(int size) {
  // The full-size mask is the symbol itself; keeping a second copy would only cost memory.
  if (size == symbol_.width) return symbol_;
  auto it = masks_.find(size);
  // A mask depends on the size alone, so one scaling serves the six states.
  if (it == masks_.end()) it = masks_.emplace(size, ScaleTraySymbol(symbol_, size)).first;
  return it->second;
}

AssetHandler TrayIconProvider::IconAssets(AssetHandler next) {
  // shared_from_this works only on a provider already owned by a shared_ptr, which the factory
  // guarantees.
  return [self = shared_from_this(), next = std::move(next)](const AssetRequest& request) {
    std::string_view path = request.path;
    if (!path.starts_with(kIconAssetPrefix)) return next(request);
    path.remove_prefix(kIconAssetPrefix.size());
    const IconAsset* asset = nullptr;
    for (const auto& candidate : kIconAssets) {
      if (candidate.name == path) asset = &candidate;
    }
    // Comes before the method check, so an unknown name gives 404 whatever the method.
    if (asset == nullptr) return NotFoundResponse();
    if (request.method != "GET" && request.method != "HEAD") {
      AssetResponse response = TextResponse(405, "method not allowed");
      response.headers.emplace_back("Allow", "GET, HEAD");
      return response;
    }
    // Takes the mutex inside PNG, so the handler must not be called with it held.
    auto png = self->PNG(asset->state, kIconAssetSize);
    if (!png) return TextResponse(500, "icon unavailable");
    return ServeContent(request, "image/png", *png);
  };
}

// Writes the header, one directory entry per image, then the PNGs. With nine images the directory
// takes 6 + 16 * 9 = 150 bytes, so the first PNG starts at 150; if it is 700 bytes long, the
// second starts at 850.
std::vector<uint8_t> EncodeIconFile(std::span<const IconImage> images) {
  size_t total = kIconHeaderSize + kIconEntrySize * images.size();
  for (const auto& image : images) total += image.png.size();
  // Zero-filled, so the fields not written below stay 0.
  std::vector<uint8_t> out(kIconHeaderSize + kIconEntrySize * images.size(), 0);
  out.reserve(total);
  PutLE16(out, 2, 1);  // type: icon
  PutLE16(out, 4, static_cast<uint16_t>(images.size()));
  // Offsets count from the start of the file, and the first image follows directly after the
  // directory.
  size_t offset = out.size();
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t at = kIconHeaderSize + kIconEntrySize * i;
    out[at] = static_cast<uint8_t>(images[i].size % 256);  // 256 is written as 0
    out[at + 1] = static_cast<uint8_t>(images[i].size % 256);
    PutLE16(out, at + 4, 1);   // planes
    PutLE16(out, at + 6, 32);  // bits per pixel
    PutLE32(out, at + 8, static_cast<uint32_t>(images[i].png.size()));
    PutLE32(out, at + 12, static_cast<uint32_t>(offset));
    offset += images[i].png.size();
  }
  // Has to keep the order of the entries, since the offsets were summed in that order.
  for (const auto& image : images) out.insert(out.end(), image.png.begin(), image.png.end());
  return out;
}

core::Result<std::shared_ptr<TrayIconProvider>> NewTrayIconProvider() {
  return NewTrayIconProvider(embedded::SymbolPng());
}

core::Result<std::shared_ptr<TrayIconProvider>> NewTrayIconProvider(
    std::span<const uint8_t> symbol_png) {
  auto image = DecodePNG(symbol_png);
  if (!image) return core::Fail(core::Error::Wrap("decode Movra symbol", image.error()));
  // MaskLocked compares sizes with the symbol's width, and the supported size 1024 is served by
  // the symbol unscaled.
  if (image->width != kSymbolSize || image->height != kSymbolSize) {
    return core::Fail(
        fmt::format("unexpected Movra symbol size: ({},{})", image->width, image->height));
  }
  // The constructor is private and this function a friend, so std::make_shared could not call it.
  return std::shared_ptr<TrayIconProvider>(new TrayIconProvider(AlphaOf(*image)));
}

}  // namespace movra::resources
