// The window's navigation lock: the view holds only our own documents. A main-frame navigation
// elsewhere and every new window are refused; a link the user followed to an http: or https:
// address goes to the desktop's opener instead (no other scheme ever leaves the program).
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace movra::desktop {

enum class NavigationVerdict { kAllow, kRefuse, kOpenExternally };

struct NavigationRequest {
  std::string_view uri;
  bool main_frame = true;
  bool new_window = false;      // window.open, target=_blank
  bool user_initiated = false;  // a click the user made, not a script or a redirect
};

NavigationVerdict DecideNavigation(const NavigationRequest& request);

// True for an absolute http: or https: address with a host, which the desktop's opener may get.
bool IsExternalWebURI(std::string_view uri);

}  // namespace movra::desktop
