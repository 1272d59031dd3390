/*
 * Reads the clipboard, captures a screen rectangle and sends window close requests through GTK's
 * default display. Each function returns its empty or false result when that display cannot be
 * opened.
 */
#include "tests/window_e2e/x_display.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace movra::window_e2e {

namespace {

bool Opened() {
  // The static runs GTK's initialisation once and keeps the answer, so a failed open is not tried
  // again.
  static const bool opened = gtk_init_check(nullptr, nullptr);
  return opened;
}

}  // namespace

std::string ReadClipboard() {
  if (!Opened()) return "";
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool SaveScreenArea(int x, int y, int width, int height, const std::filesystem::path& file) {
  if (!Opened()) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (shot == nullptr) return false;
  const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved;
}

bool CloseWindow(unsigned long id) {
  if (!Opened()) return false;
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(id);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  // Format 32 makes Xlib read the payload as longs, hence the writes to data.l.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(x, static_cast<Window>(id), False, NoEventMask, &event) != 0;
  // XSendEvent only buffers the request; no event loop here would flush it later.
  XFlush(x);
  return sent;
}

}  // namespace movra::window_e2e
