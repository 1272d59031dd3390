// The program's state icons: Movra's symbol on a disc whose colour tells the share's state, with
// the symbol dark instead of white while this PC holds an outgoing connection.
//
// One TrayIconProvider serves the whole process: the notification-area icon (ICO), the window
// icons and the page's 64-pixel state images (IconAssets). Renders are cached per state and size
// until Clear.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "resources/asset_http.h"
#include "resources/tray_render.h"

namespace movra::resources {

// The share's state. Values above kRemotelyConnected can arrive from callers; they have no icon.
enum class TrayServerState : uint8_t {
  kNotShared = 0,
  kSharing = 1,           // shared, waiting for a connection
  kRemotelyConnected = 2  // at least one incoming session is served
};

struct TrayIconState {
  TrayServerState server = TrayServerState::kNotShared;
  bool outgoing = false;  // this PC holds at least one outgoing connection

  // "/movra-icons/" plus the asset name; empty for a server state without an icon.
  std::string AssetURL() const;

  bool operator==(const TrayIconState&) const = default;
  auto operator<=>(const TrayIconState&) const = default;
};

// Where the page finds the state images.
inline constexpr std::string_view kIconAssetPrefix = "/movra-icons/";

struct IconAsset {
  std::string_view name;  // "normal.png"
  TrayIconState state;
};

// The six assets, one per valid state.
inline constexpr std::array<IconAsset, 6> kIconAssets = {{
    {"normal.png", {TrayServerState::kNotShared, false}},
    {"sharing.png", {TrayServerState::kSharing, false}},
    {"incoming.png", {TrayServerState::kRemotelyConnected, false}},
    {"outgoing.png", {TrayServerState::kNotShared, true}},
    {"sharing_outgoing.png", {TrayServerState::kSharing, true}},
    {"bidirectional.png", {TrayServerState::kRemotelyConnected, true}},
}};

// Disc colours by server state, and the symbol's colours.
inline constexpr Rgb kDiscNotShared{5, 101, 207};
inline constexpr Rgb kDiscSharing{234, 133, 12};
inline constexpr Rgb kDiscRemotelyConnected{22, 163, 74};
inline constexpr Rgb kSymbolWhite{255, 255, 255};
inline constexpr Rgb kSymbolOutgoing{16, 24, 32};

// Every size PNG renders, and the first nine, which the icon file holds.
inline constexpr std::array<int, 10> kTrayIconSizes = {16, 20, 24, 32, 40, 48, 64, 128, 256, 1024};
inline constexpr std::array<int, 9> kIconFileSizes = {16, 20, 24, 32, 40, 48, 64, 128, 256};

// The size of the state images that IconAssets serves.
inline constexpr int kIconAssetSize = 64;

// Thread-safe: PNG, ICO and Clear hold one mutex for their whole work, so each state and size is
// rendered at most once however many threads ask. Made only by NewTrayIconProvider, always owned
// by a shared_ptr.
class TrayIconProvider : public std::enable_shared_from_this<TrayIconProvider> {
 public:
  // The encoded PNG of the state at one of kTrayIconSizes. Errors: "unsupported tray icon size:
  // %d", "invalid tray server state: %d", or the encoder's.
  core::Result<std::vector<uint8_t>> PNG(TrayIconState state, int size);

  // The icon file of the state: a 150-byte directory, then the PNGs of kIconFileSizes in order.
  // On an error nothing is cached.
  core::Result<std::vector<uint8_t>> ICO(TrayIconState state);

  // Empties every cache; later calls render again.
  void Clear();

  // Middleware in front of the page's file server: serves the six icon assets under
  // kIconAssetPrefix at kIconAssetSize and passes every other path to `next`. The handler keeps
  // the provider alive.
  AssetHandler IconAssets(AssetHandler next);

 private:
  friend core::Result<std::shared_ptr<TrayIconProvider>> NewTrayIconProvider(
      std::span<const uint8_t> symbol_png);
  explicit TrayIconProvider(AlphaMask symbol);

  struct TrayIconKey {
    TrayIconState state;
    int size = 0;
    auto operator<=>(const TrayIconKey&) const = default;
  };

  core::Result<std::vector<uint8_t>> RenderLocked(TrayIconState state, int size);
  const AlphaMask& MaskLocked(int size);

  std::mutex mu_;
  const AlphaMask symbol_;
  std::map<int, AlphaMask> masks_;
  std::map<TrayIconKey, std::vector<uint8_t>> pngs_;
  std::map<TrayIconState, std::vector<uint8_t>> icos_;
};

// A provider over the embedded symbol. Fails with "decode Movra symbol: %w" or "unexpected Movra
// symbol size: (w,h)"; the program cannot start without it.
core::Result<std::shared_ptr<TrayIconProvider>> NewTrayIconProvider();
// The same over a given symbol PNG, which must be 1024 x 1024; only its alpha is used.
core::Result<std::shared_ptr<TrayIconProvider>> NewTrayIconProvider(
    std::span<const uint8_t> symbol_png);

// The icon file container: a directory of PNG images (width and height below 256, 0 for 256).
struct IconImage {
  int size = 0;
  std::span<const uint8_t> png;
};
std::vector<uint8_t> EncodeIconFile(std::span<const IconImage> images);

}  // namespace movra::resources
