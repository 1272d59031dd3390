// The main window's own icons (_NET_WM_ICON): the state icon at the window manager's big and
// small sizes, 32 and 16 logical pixels times the window's scale factor. Each pair is rendered
// from the smallest state render at least that large (1024 when none is), scaled to the exact
// size, cached per state and sizes until Close, and replaced when the state or the scale changes.
//
// WindowIcons is used only on the main thread (it holds GTK objects).
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>

#include "core/error.h"
#include "resources/tray_icon.h"

namespace movra::desktop {

struct WindowIconSize {
  int width = 0;
  int height = 0;
  auto operator<=>(const WindowIconSize&) const = default;
};

struct WindowIconKey {
  resources::TrayIconState state;
  WindowIconSize big;
  WindowIconSize small;
  auto operator<=>(const WindowIconKey&) const = default;
};

// The key for a state at a scale factor (below 1 counts as 1).
WindowIconKey WindowIconMetrics(int scale, resources::TrayIconState state);
// The render size an icon of this size is made from.
int WindowIconRenderSize(WindowIconSize size);

class WindowIcons {
 public:
  WindowIcons() = default;
  ~WindowIcons() { Close(); }
  WindowIcons(const WindowIcons&) = delete;
  WindowIcons& operator=(const WindowIcons&) = delete;

  // Installs the state's icons on `window` (a GtkWindow with a GdkWindow or not yet realized):
  // nothing when it already carries them. The first window adopted keeps its earlier icon list
  // for Detach. Errors: "create %dx%d window icon: %v"; the window keeps what it had.
  core::Status Update(GtkWindow* window, resources::TrayIconProvider& provider,
                      resources::TrayIconState state);
  // Puts the window's earlier icons back when it still carries ours.
  void Detach();
  // Detach, then drop every cached icon.
  void Close();

 private:
  struct Pair {
    GdkPixbuf* big = nullptr;
    GdkPixbuf* small = nullptr;
  };
  GtkWindow* window_ = nullptr;  // a weak pointer: cleared when the window is destroyed
  WindowIconKey key_;
  bool installed_ = false;
  GList* original_ = nullptr;  // of GdkPixbuf, owned
  std::map<WindowIconKey, Pair> cache_;
};

}  // namespace movra::desktop
