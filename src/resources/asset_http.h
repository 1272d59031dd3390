// The in-process HTTP exchange through which the desktop shell serves the page's files and the
// icon assets: a request, a response and a handler, with helpers that answer the way a plain HTTP
// file server does. The shell adapts its transport (a web-view URI scheme, a loopback server in
// tests) to these values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::resources {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with this name (compared without regard to case), or nullopt.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);

struct AssetRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // the URL path, without query: "/movra-icons/normal.png"
  HeaderList headers;
};

struct AssetResponse {
  int status = 200;
  HeaderList headers;
  std::vector<uint8_t> body;

  std::optional<std::string_view> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// Handlers may be called from several threads at once.
using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

// A plain-text error answer: "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// body `text` followed by a newline.
AssetResponse TextResponse(int status, std::string_view text);

// The plain 404 answer ("404 page not found").
AssetResponse NotFoundResponse();

// Answers a GET or HEAD for fixed content of the given type, without a modification time:
// Accept-Ranges and Content-Length always; one byte range ("bytes=a-b", "bytes=a-", "bytes=-n")
// gives 206 with Content-Range, an unsatisfiable one 416 with "Content-Range: bytes */size"; a
// header asking for several ranges, or one that does not parse, is ignored and the whole content
// is sent. HEAD gets the same status and headers and never a body.
AssetResponse ServeContent(const AssetRequest& request, std::string_view content_type,
                           std::span<const uint8_t> content);

}  // namespace movra::resources
