// What the tray shows for the PC's state: the state icon, the tooltip and the menu's two labels,
// in the effective language (Chinese, English or Russian; any other language gets English).
// Pure functions over constant tables; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "resources/tray_icon.h"

namespace movra::desktop {

struct TrayMessages {
  std::string_view sharingLabel;
  std::string_view clientLabel;
  std::string_view openWindow;
  std::string_view quit;
  std::array<std::string_view, 3> server;  // not shared, waiting, remotely connected
  std::array<std::string_view, 2> client;  // no outgoing connection, outgoing connection
};

// The texts of a language ("zh", "en", "ru"); English for any other.
const TrayMessages& TrayMessagesFor(std::string_view language);

// "墨拉" for Chinese, else "Movra": the window's title and the tooltip's first line.
std::string_view WindowTitle(std::string_view language);

struct TrayPresentation {
  resources::TrayIconState icon;
  std::string tooltip;
  std::string openWindow;
  std::string quit;
  bool operator==(const TrayPresentation&) const = default;
};

// The tray for the service's activity: the server state is 2 with an incoming session, else 1
// while something is shared, else 0; the tooltip is the title, the sharing line and the
// connection line, one a line. `setting` and `system` give the language as DesktopLanguage does.
TrayPresentation PresentTray(int shared, int incoming, int outgoing, std::string_view setting,
                             std::string_view system);

}  // namespace movra::desktop
