/*
 * Sorts a navigation request into one of three verdicts. The page test comes first, then the test
 * for a followed web link, and whatever passes neither is refused.
 */
#include "desktop/navigation.h"

#include <cctype>

#include "desktop/page_assets.h"

namespace movra::desktop {

namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsExternalWebURI(std::string_view uri) {
  std::string_view rest;
  if (StartsWithFold(uri, "https://")) {
    rest = uri.substr(8);
  } else if (StartsWithFold(uri, "http://")) {
    rest = uri.substr(7);
  } else {
    return false;
  }
  for (char c : uri) {
    // Control characters and blanks have no place in an address handed to another program.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  return !host.empty() && host.front() != '@' && host.front() != ':';
}

NavigationVerdict DecideNavigation(const NavigationRequest& request) {
  // A new window for our own page falls through and is refused, since its scheme is not a web one.
  if (!request.new_window && IsPageURI(request.uri)) return NavigationVerdict::kAllow;
  if (request.user_initiated && (request.main_frame || request.new_window) &&
      IsExternalWebURI(request.uri)) {
    return NavigationVerdict::kOpenExternally;
  }
  return NavigationVerdict::kRefuse;
}

}  // namespace movra::desktop
