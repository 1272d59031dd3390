/*
 * Makes a window's icon list from PNG renders of the tray state and puts it on the window. Update
 * builds a key from state and scale, finds or renders the two pixbufs for it, and only then
 * touches the window, so a failed render changes nothing there. The cache owns one reference to
 * each of its pixbufs, while the window's earlier list is held apart so that Detach can put it
 * back.
 */
#include "desktop/window_icons.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace movra::desktop {

namespace {

// Small and big icons in logical pixels, the sizes X11 window managers and panels ask for.
constexpr int kSmallIcon = 16;
constexpr int kBigIcon = 32;

// The caller owns one reference to the returned pixbuf.
core::Result<GdkPixbuf*> CreateWindowIcon(resources::TrayIconProvider& provider,
                                          resources::TrayIconState state, WindowIconSize size) {
  const auto failed = [&](std::string_view why) {
    return core::Fail(fmt::format("create {}x{} window icon: {}", size.width, size.height, why));
  };
  auto png = provider.PNG(state, WindowIconRenderSize(size));
  if (!png) return failed(png.error().Text());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return failed("no PNG loader");
  GError* error = nullptr;
  // Truncated data may only be reported at close, so both calls must succeed before the pixbuf is
  // read.
  if (!gdk_pixbuf_loader_write(loader, png->data(), png->size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    std::string why = error ? error->message : "decode failed";
    g_clear_error(&error);
    g_object_unref(loader);
    return failed(why);
  }
  // The loader owns this pixbuf. An exact match therefore takes its own reference before the
  // loader is released, while scaling yields a new pixbuf that already has one.
  GdkPixbuf* rendered = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_get_width(rendered) == size.width &&
      gdk_pixbuf_get_height(rendered) == size.height) {
    icon = GDK_PIXBUF(g_object_ref(rendered));
  } else {
    icon = gdk_pixbuf_scale_simple(rendered, size.width, size.height, GDK_INTERP_HYPER);
  }
  g_object_unref(loader);
  if (icon == nullptr) return failed("scale failed");
  return icon;
}

}  // namespace

WindowIconKey WindowIconMetrics(int scale, resources::TrayIconState state) {
  scale = std::max(scale, 1);
  return {state, {kBigIcon * scale, kBigIcon * scale}, {kSmallIcon * scale, kSmallIcon * scale}};
}

int WindowIconRenderSize(WindowIconSize size) {
  const int want = std::max(size.width, size.height);
  // The first fit is the smallest one only while kIconFileSizes is in ascending order.
  for (int s : resources::kIconFileSizes) {
    if (s >= want) return s;
  }
  return 1024;
}

core::Status WindowIcons::Update(GtkWindow* window, resources::TrayIconProvider& provider,
                                 resources::TrayIconState state) {
  if (window == nullptr) return core::Ok();
  const WindowIconKey key =
      WindowIconMetrics(gtk_widget_get_scale_factor(GTK_WIDGET(window)), state);
  if (window == window_ && installed_ && key == key_) return core::Ok();
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    auto big = CreateWindowIcon(provider, state, key.big);
    if (!big) return core::Fail(big.error());
    auto small = CreateWindowIcon(provider, state, key.small);
    if (!small) {
      // The big icon is not in the cache yet, so nothing else would release it.
      g_object_unref(*big);
      return core::Fail(small.error());
    }
    it = cache_.emplace(key, Pair{*big, *small}).first;
  }
  if (window != window_) {
    Detach();
    window_ = window;
    // GObject sets window_ to null when the window is destroyed, so a later Detach skips the dead
    // window.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    original_ = gtk_window_get_icon_list(window_);
    // GTK hands over the list but no references to its pixbufs, and replacing the window's icons
    // could otherwise free them.
    for (GList* l = original_; l != nullptr; l = l->next) g_object_ref(l->data);
  }
  GList* list = nullptr;
  list = g_list_append(list, it->second.small);
  list = g_list_append(list, it->second.big);
  gtk_window_set_icon_list(window_, list);
  g_list_free(list);
  key_ = key;
  installed_ = true;
  return core::Ok();
}

void WindowIcons::Detach() {
  if (window_ != nullptr) {
    if (installed_) gtk_window_set_icon_list(window_, original_);
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  g_list_free_full(original_, g_object_unref);
  original_ = nullptr;
  window_ = nullptr;
  installed_ = false;
}

void WindowIcons::Close() {
  Detach();
  for (auto& [key, pair] : cache_) {
    g_object_unref(pair.big);
    g_object_unref(pair.small);
  }
  cache_.clear();
  key_ = {};
}

}  // namespace movra::desktop
