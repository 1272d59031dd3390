// Filling the system's message templates ("准备 J2534 日志 %q: %w").
//
// The J2534 backend keeps its user-facing texts as the templates they are published as, so that
// the page's translation tables can be checked against the constants. Fill replaces each "%s",
// "%q" and "%w" in turn with the next argument: %s and %w unchanged, %q quoted (core::Quote).
// Wrap fills a template whose last placeholder is %w with the cause's text and keeps the cause
// matchable with Is(). Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/quote.h"

namespace movra::winbackend {

inline std::string FillArgs(std::string_view format, const std::vector<std::string_view>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char verb = i + 1 < format.size() ? format[i + 1] : '\0';
    if (format[i] == '%' && next < args.size() && (verb == 's' || verb == 'w' || verb == 'q')) {
      out.append(verb == 'q' ? core::Quote(args[next]) : std::string(args[next]));
      ++next;
      ++i;
      continue;
    }
    out.push_back(format[i]);
  }
  return out;
}

inline std::string Fill(std::string_view format, std::initializer_list<std::string_view> args) {
  return FillArgs(format, std::vector<std::string_view>(args));
}

inline core::Error Wrap(std::string_view format, std::initializer_list<std::string_view> args,
                        const core::Error& cause) {
  std::vector<std::string_view> all(args);
  all.push_back(cause.Text());
  return core::Error::WithCause(FillArgs(format, all), cause);
}

inline core::Error Wrap(std::string_view format, const core::Error& cause) {
  return Wrap(format, {}, cause);
}

}  // namespace movra::winbackend
