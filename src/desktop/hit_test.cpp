/*
 * Tests a point against the border band on each side separately, then combines the results into
 * one edge; a second function reads the X11 id behind a widget.
 */
#include "desktop/hit_test.h"

#include <gdk/gdkx.h>

namespace movra::desktop {

std::optional<GdkWindowEdge> ResizeEdgeAt(double x, double y, int width, int height) {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool left = x < kResizeBorder;
  // At width 100 the left band is x below 6 and the right band starts at 94.
  const bool right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder;
  const bool bottom = y >= height - kResizeBorder;
  // In a window narrower than 12 pixels both side bands can hold the point; left is tested before
  // right, so it wins.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

unsigned long NativeWindowId(GtkWidget* widget) {
  GdkWindow* w = gtk_widget_get_window(widget);
  return w != nullptr && GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
}

}  // namespace movra::desktop
