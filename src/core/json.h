// JSON over nlohmann-json with ordered keys, without exceptions.
//
// Json keeps the keys in insertion order, so a record written by the program has a fixed byte
// layout. ParseJson and the readers below never throw; every failure is an Error value. The
// readers are strict: an integer reader refuses floats (also "1.0" and "1e3"), strings, negatives
// for unsigned targets and values outside the requested range. Thread-safe as far as the Json
// values passed in are not modified concurrently.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::core {

using Json = nlohmann::ordered_json;

struct ParseJsonOptions {
  // Accept text after the first complete value (only white space is accepted otherwise).
  bool allow_trailing = false;
  // Deeper nesting is refused, so that outside input cannot exhaust the stack later on (copying,
  // dumping and destroying values recurse).
  int max_depth = 1000;
};

// Parses one JSON value. Invalid UTF-8 in strings is an error.
Result<Json> ParseJson(std::string_view text, const ParseJsonOptions& options = {});

// Compact text, non-ASCII kept as UTF-8; invalid UTF-8 in strings becomes U+FFFD (never throws).
std::string DumpJson(const Json& value);

// The member key of an object, or nullptr when value is not an object or has no such member.
const Json* JsonFind(const Json& value, std::string_view key);

// "json: cannot decode <type of value> into <what>".
Error NotAnObjectError(const Json& value, std::string_view what);

// Strict readers. Errors read like "json: cannot read 1.5 as an unsigned integer".
Result<uint64_t> JsonUint(const Json& value, uint64_t max = std::numeric_limits<uint64_t>::max());
Result<int64_t> JsonInt(const Json& value, int64_t min = std::numeric_limits<int64_t>::min(),
                        int64_t max = std::numeric_limits<int64_t>::max());
Result<std::string> JsonString(const Json& value);
Result<bool> JsonBool(const Json& value);

// Lenient field readers for answers decoded member by member: null leaves out as it is; a value of
// the wrong type fails with "json: cannot decode <key>: <cause>".
Error JsonFieldError(std::string_view key, const Error& cause);
Status ReadJsonString(const Json& value, std::string_view key, std::string& out);
Status ReadJsonBool(const Json& value, std::string_view key, bool& out);
// A base64 (standard, padded) string.
Status ReadJsonBytes(const Json& value, std::string_view key, std::vector<uint8_t>& out);

// Runs field(key, value) for every member of an object, in order, so that a later duplicate wins.
// null decodes to nothing; anything but an object fails with "json: cannot decode <type> into
// <what>".
template <class F>
Status ForEachJsonMember(const Json& value, std::string_view what, F field) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return Fail(NotAnObjectError(value, what));
  for (const auto& [key, member] : value.items()) {
    if (auto st = field(std::string_view(key), member); !st) return st;
  }
  return Ok();
}

// Omit-empty writers: set object[key] = value unless value is empty ("" / 0 / false / null or an
// empty array or object). object must be an object or null (null becomes an object); anything
// else is a programming error and aborts.
void PutIfNotEmpty(Json& object, std::string_view key, std::string_view value);
void PutIfNotEmpty(Json& object, std::string_view key, const std::string& value);
void PutIfNotEmpty(Json& object, std::string_view key, const char* value);
void PutIfNotEmpty(Json& object, std::string_view key, bool value);
void PutIfNotEmpty(Json& object, std::string_view key, const Json& value);
template <std::integral T>
requires(!std::same_as<T, bool>) void PutIfNotEmpty(Json& object, std::string_view key, T value) {
  if (value != 0) PutIfNotEmpty(object, key, Json(value));
}

}  // namespace movra::core
