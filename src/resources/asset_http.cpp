/*
 * Builds HTTP answers for content held in memory. ServeContent looks up the Range header, has
 * ChooseRange reduce it to the whole content, one part or an unsatisfiable request, and answers
 * 200, 206 or 416 accordingly. The functions work only on their arguments and keep no state
 * between calls.
 */
#include "resources/asset_http.h"

#include <charconv>
#include <cstddef>

#include <fmt/format.h>

namespace movra::resources {

namespace {

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entire text must be decimal digits. std::from_chars accepts no sign or leading space for an
// unsigned type, so "+5", "5x" and a number beyond 64 bits all give nullopt.
std::optional<uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The outcome of reading a Range header against content of `size` bytes.
struct RangeChoice {
  // The default, so returning {} from ChooseRange means that the header is ignored.
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  uint64_t first = 0;
  uint64_t length = 0;
};

// For 1000 bytes, "bytes=900-" gives first 900 and length 100, "bytes=-300" gives 700 and 300, and
// "bytes=500-2000" is cut at the end to 500 and 500.
RangeChoice ChooseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  header = Trim(header);
  if (header.substr(0, kUnit.size()) != kUnit) return {};
  std::string_view ranges = Trim(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return {};
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view start_text = Trim(ranges.substr(0, dash));
  const std::string_view end_text = Trim(ranges.substr(dash + 1));
  RangeChoice part{RangeChoice::kPart};
  if (start_text.empty()) {
    // A suffix: the last n bytes.
    auto n = ParseCount(end_text);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeChoice::kUnsatisfiable};
    // Limiting n to the size keeps the subtraction below from wrapping when the suffix is longer
    // than the content.
    part.length = std::min(*n, size);
    part.first = size - part.length;
    return part;
  }
  auto first = ParseCount(start_text);
  if (!first) return {};
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!end_text.empty()) {
    auto end = ParseCount(end_text);
    // Compared before last is limited to the content: "bytes=5-2" is ignored, while
    // "bytes=2000-3000" on 1000 bytes goes on to become unsatisfiable.
    if (!end || *end < *first) return {};
    last = std::min(*end, last);
  }
  if (*first >= size) return {RangeChoice::kUnsatisfiable};
  part.first = *first;
  part.length = last - *first + 1;
  return part;
}

}  // namespace

// The view points into the list, so it is valid only while the list is alive and unchanged.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

AssetResponse TextResponse(int status, std::string_view text) {
  AssetResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body.assign(text.begin(), text.end());
  response.body.push_back('\n');
  return response;
}

AssetResponse NotFoundResponse() { return TextResponse(404, "404 page not found"); }

AssetResponse ServeContent(const AssetRequest& request, std::string_view content_type,
                           std::span<const uint8_t> content) {
  const uint64_t size = content.size();
  RangeChoice choice;
  if (auto range = FindHeader(request.headers, "Range")) choice = ChooseRange(*range, size);

  AssetResponse response;
  if (choice.kind == RangeChoice::kUnsatisfiable) {
    response = TextResponse(416, "requested range not satisfiable");
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    if (request.method == "HEAD") response.body.clear();
    return response;
  }
  response.headers = {{"Accept-Ranges", "bytes"}, {"Content-Type", std::string(content_type)}};
  auto body = content;
  if (choice.kind == RangeChoice::kPart) {
    response.status = 206;
    body = content.subspan(choice.first, choice.length);
    response.headers.emplace_back(
        "Content-Range",
        fmt::format("bytes {}-{}/{}", choice.first, choice.first + choice.length - 1, size));
  }
  // Set before the HEAD check, so HEAD reports the length that a GET would send.
  response.headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (request.method != "HEAD") response.body.assign(body.begin(), body.end());
  return response;
}

}  // namespace movra::resources
