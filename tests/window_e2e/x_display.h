// The window test's own hand on the X display, as another program on it: the clipboard read back,
// a picture of part of the screen, another client's window closed. The display is the
// one DISPLAY names; the first call opens it (GTK) on the calling thread, which must be the only
// one to call these.
#pragma once

#include <filesystem>
#include <string>

namespace movra::window_e2e {

// The text of the CLIPBOARD selection as its owner hands it over now ("" for none or no display).
std::string ReadClipboard();

// Saves what the screen shows in the rectangle as PNG; false on failure.
bool SaveScreenArea(int x, int y, int width, int height, const std::filesystem::path& file);

// Asks the X window `id` of another client to close, as a window manager's close button does
// (WM_DELETE_WINDOW).
bool CloseWindow(unsigned long id);

}  // namespace movra::window_e2e
