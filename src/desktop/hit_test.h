// The frameless window's geometry: where a pointer press starts a resize (the band of
// kResizeBorder logical pixels along each edge, corners first; pure, thread-safe), and the
// window's X11 id (main thread).
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace movra::desktop {

inline constexpr int kResizeBorder = 6;

// The edge to resize from for a point in window coordinates, or nullopt inside the window.
std::optional<GdkWindowEdge> ResizeEdgeAt(double x, double y, int width, int height);

// The X11 window of a realized widget, 0 when it has none (not realized, not X11). Kept apart
// because the X11 headers define names that clash with ours.
unsigned long NativeWindowId(GtkWidget* widget);

}  // namespace movra::desktop
