/*
 * Answers requests for the page's documents and builds and recognises their addresses. A request
 * passes through the icon assets to a file server, which looks the name up in the embedded list,
 * and the outermost handler then strips the body from HEAD answers. The address functions share
 * the same origin constant, so what PageURL builds from an ordinary start address, IsPageURI
 * accepts.
 */
#include "desktop/page_assets.h"

#include <algorithm>
#include <utility>

#include "frontend/page_files.h"

namespace movra::desktop {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
  // Each suffix includes its dot, so order does not matter: "a.mjs" does not end in ".js", nor
  // "a.woff2" in ".woff". Matching is case-sensitive.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (EndsWith(name, ext)) return type;
  }
  return "application/octet-stream";
}

resources::AssetHandler PageFileServer(std::span<const embed::EmbeddedFile> files) {
  // The span is captured by value, but it still points at the caller's array.
  return [files](const resources::AssetRequest& request) -> resources::AssetResponse {
    std::string_view path = request.path;
    if (path.empty() || path.front() != '/') return resources::NotFoundResponse();
    std::string_view name = path.substr(1);
    if (name.empty()) name = "index.html";
    // Names are compared literally, with no decoding or path folding, so "/assets/../index.html"
    // finds nothing.
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const embed::EmbeddedFile& f) { return f.name == name; });
    if (it == files.end()) return resources::NotFoundResponse();
    // Tested after the lookup: a POST to an unknown path is 404, not 405.
    if (request.method != "GET" && request.method != "HEAD") {
      auto response = resources::TextResponse(405, "method not allowed");
      response.headers.emplace_back("Allow", "GET, HEAD");
      return response;
    }
    auto response = resources::ServeContent(request, ContentTypeOf(name), it->data);
    // "/" was renamed above, so both spellings of the start page get the policy.
    if (name == "index.html") {
      response.headers.emplace_back("Content-Security-Policy",
                                    std::string(kPageContentSecurityPolicy));
    }
    return response;
  };
}

resources::AssetHandler PageAssets(std::shared_ptr<resources::TrayIconProvider> icons) {
  auto serve = icons->IconAssets(PageFileServer(frontend::Files()));
  return [serve = std::move(serve)](const resources::AssetRequest& request) {
    auto response = serve(request);
    // Whatever the status, a HEAD answer has headers only.
    if (request.method == "HEAD") response.body.clear();
    return response;
  };
}

std::string PageURL(std::string_view start_url) {
  std::string url(kPageOrigin);
  if (start_url.empty() || start_url.front() != '/') url += '/';
  url += start_url;
  return url;
}

bool IsPageURI(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  // substr shortens to what is there, so a URI shorter than the origin just compares unequal. Case
  // counts here.
  if (uri.substr(0, origin.size()) != origin) return false;
  // The origin must end here: "movra://app.evil/" and "movra://app@x/" are other hosts.
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace movra::desktop
