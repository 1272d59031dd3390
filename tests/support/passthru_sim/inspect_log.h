// The simulator's inspection log: one JSON object per line for every call (and for loading and
// unloading), appended to the file named by PTSIM_LOG with a single write, so lines of
// concurrent calls and of several processes never mix. Every line starts with
// {"seq":N,"pid":P,"tid":T,"op":"...", then the call's own fields (see exports.cpp).
//
// Standard library only: the i386 build compiles it too. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace movra::passthru_sim {

// Builds one JSON object. Keys are the callers' literals; strings are escaped, bytes that are not
// printable ASCII become \u00XX (so raw vendor bytes stay recognisable).
class JsonLine {
 public:
  explicit JsonLine(std::string_view op);
  JsonLine& Str(std::string_view key, std::string_view value);
  JsonLine& Num(std::string_view key, uint64_t value);
  JsonLine& Bool(std::string_view key, bool value);
  JsonLine& Null(std::string_view key);
  JsonLine& Hex(std::string_view key, const void* data, size_t size);
  // `json` must be valid JSON (an object or array built with JsonLine / JsonArray).
  JsonLine& Raw(std::string_view key, std::string_view json);
  // The object's text without a trailing newline.
  std::string Text() const { return text_ + "}"; }

  // A bare object (no seq, pid, tid, op) for nesting with Raw.
  static JsonLine Object();

 private:
  JsonLine() : text_("{") {}
  void Key(std::string_view key);
  std::string text_;
  bool first_ = true;
};

std::string JsonString(std::string_view value);
std::string HexText(const void* data, size_t size);

// Opens the log named by PTSIM_LOG (nothing is logged without it).
void OpenInspectLog();
void CloseInspectLog();
// Appends the line (and a newline) with one write.
void WriteInspectLine(const JsonLine& line);

}  // namespace movra::passthru_sim
