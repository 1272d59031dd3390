/*
 * Parses JSON text into a tree with bounded nesting, reads typed values out of it with range
 * checks, and writes non-empty members back. Parsing feeds parser events to a builder that adds
 * each value to the innermost open container and keeps the first reason to stop. The typed readers
 * return errors that name the expected kind, and the field readers add the key in front. Absent
 * and null count as "leave the default" when reading, and empty values are left out when writing.
 */
#include "core/json.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/encoding.h"

namespace movra::core {

namespace {

// Builds the value like nlohmann's own DOM parser, with a nesting limit. Only the innermost open
// container is ever changed, so the pointers on the stack stay valid.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  // Add returns the address of the stored value and never null, so a scalar does not stop the
  // parse; only Open and parse_error return false.
  bool null() override { return Add(nullptr) != nullptr; }
  bool boolean(bool v) override { return Add(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return Add(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return Add(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return Add(v) != nullptr; }
  bool string(string_t& v) override { return Add(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return Add(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override { return Open(Json::value_t::object); }
  // The parser reports a key before its value, so the slot is created here, as null, and filled by
  // the next Add. A repeated key finds the same slot: {"a":1,"a":2} ends with a = 2.
  bool key(string_t& k) override {
    member_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::value_t::array); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = Describe(ex.what());
    return false;
  }

  const std::string& ErrorText() const { return error_; }

 private:
  // Places v where the parser currently is: as the root, at the end of an array, or in the slot
  // that key() chose. The returned pointer lets Open put a new container on the stack.
  template <class V>
  Json* Add(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(v));
      return &top.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  bool Open(Json::value_t type) {
    // The stack size is the number of containers already open. With max_depth_ 2, [[1]] opens at
    // sizes 0 and 1, while the third bracket of [[[1]]] meets size 2 and fails.
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error_ = fmt::format("json: nesting deeper than {} levels", max_depth_);
      return false;
    }
    // Add runs before the push, so the new container lands in its parent and not in itself.
    stack_.push_back(Add(type));
    return true;
  }
  bool Close() {
    // member_ may still point into the closed container. That does no harm, since a further member
    // of the parent object starts with key(), which sets it again.
    stack_.pop_back();
    return true;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error ...;
  // last read: '...'" without the exception tag and without the echoed input, which may hold a
  // secret (a password field being parsed).
  static std::string Describe(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // Cutting at this marker also drops anything after it, so only the position and the syntax
    // message remain.
    size_t echo = what.find("; last read:");
    if (echo != std::string_view::npos) what = what.substr(0, echo);
    return fmt::format("json: {}", what);
  }

  Json& root_;
  int max_depth_;
  // Open containers, outermost first; empty before the root container opens and after it closes.
  std::vector<Json*> stack_;
  // Slot for the value of the latest key; used only while the innermost container is an object.
  Json* member_ = nullptr;
  std::string error_;
};

// A float is shown by value, because its type name is just "number": 1.5 gives "expected an
// integer, got 1.5". Other kinds show only their type, so string contents stay out of the error.
Error NotA(std::string_view wanted, const Json& value) {
  if (value.is_number_float())
    return Error::New(fmt::format("json: expected {}, got {}", wanted, DumpJson(value)));
  return Error::New(fmt::format("json: expected {}, got {}", wanted, value.type_name()));
}

}  // namespace

Result<Json> ParseJson(std::string_view text, const ParseJsonOptions& options) {
  Json root;
  DomBuilder builder(root, options.max_depth);
  // Syntax errors arrive through parse_error and a false return; the catch turns exceptions thrown
  // while building the tree into an ordinary failure.
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/!options.allow_trailing)) {
      // The builder's text is preferred, since it tells a nesting limit from a syntax error; the
      // fixed text covers a stop that left none.
      return Fail(builder.ErrorText().empty() ? std::string("json: invalid input")
                                              : builder.ErrorText());
    }
  } catch (const std::exception& ex) {
    return Fail(fmt::format("json: {}", ex.what()));
  }
  return root;
}

// Gives compact output on one line. Invalid UTF-8 in a string is replaced with U+FFFD, where the
// library's default handler would throw.
std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The result points into value, so it is usable only while that object lives and the member is not
// removed. Null means absent or not an object; a member holding JSON null gives a non-null
// pointer.
const Json* JsonFind(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Result<uint64_t> JsonUint(const Json& value, uint64_t max) {
  // The library keeps signed and unsigned integers apart, and is_number_integer is true for both,
  // so the unsigned case has to come first. Floats match neither, so 1.0 is refused.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > max) return Fail(fmt::format("json: integer {} out of range [0, {}]", v, max));
    return v;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    // The sign is tested before the cast: -1 would become the largest uint64_t and pass when max
    // is that value.
    if (v < 0 || static_cast<uint64_t>(v) > max)
      return Fail(fmt::format("json: integer {} out of range [0, {}]", v, max));
    return static_cast<uint64_t>(v);
  }
  return Fail(NotA("an unsigned integer", value));
}

Result<int64_t> JsonInt(const Json& value, int64_t min, int64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    // A negative max must be caught before its cast. With the range [-10, -1] and v = 5, max would
    // turn into a huge number and 5 would be accepted. Once v <= max holds, casting v to int64_t
    // cannot overflow.
    if (max < 0 || v > static_cast<uint64_t>(max) || static_cast<int64_t>(v) < min)
      return Fail(fmt::format("json: integer {} out of range [{}, {}]", v, min, max));
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v < min || v > max)
      return Fail(fmt::format("json: integer {} out of range [{}, {}]", v, min, max));
    return v;
  }
  return Fail(NotA("an integer", value));
}

Result<std::string> JsonString(const Json& value) {
  if (!value.is_string()) return Fail(NotA("a string", value));
  return value.get<std::string>();
}

Result<bool> JsonBool(const Json& value) {
  if (!value.is_boolean()) return Fail(NotA("a boolean", value));
  return value.get<bool>();
}

Error NotAnObjectError(const Json& value, std::string_view what) {
  return Error::New(fmt::format("json: cannot decode {} into {}", value.type_name(), what));
}

// Nested uses read from the outside in, for example "json: cannot decode port: json: expected a
// string, got number".
Error JsonFieldError(std::string_view key, const Error& cause) {
  return Error::Wrap(fmt::format("json: cannot decode {}", key), cause);
}

// out changes only on success: null keeps the caller's default and reports Ok, and a wrong type
// leaves out as it was.
Status ReadJsonString(const Json& value, std::string_view key, std::string& out) {
  if (value.is_null()) return Ok();
  auto s = JsonString(value);
  if (!s) return Fail(JsonFieldError(key, s.error()));
  out = std::move(*s);
  return Ok();
}

Status ReadJsonBool(const Json& value, std::string_view key, bool& out) {
  if (value.is_null()) return Ok();
  auto b = JsonBool(value);
  if (!b) return Fail(JsonFieldError(key, b.error()));
  out = *b;
  return Ok();
}

// Bytes travel as a Base64 string, so two things can fail, the type and the decoding; both errors
// name the key.
Status ReadJsonBytes(const Json& value, std::string_view key, std::vector<uint8_t>& out) {
  if (value.is_null()) return Ok();
  auto s = JsonString(value);
  if (!s) return Fail(JsonFieldError(key, s.error()));
  auto b = Base64Decode(*s);
  if (!b) return Fail(JsonFieldError(key, b.error()));
  out = std::move(*b);
  return Ok();
}

namespace {

// Indexing turns a null into an object, so callers may start from an empty Json. Indexing another
// kind by key is a programming error and ends the process with a message.
Json& Member(Json& object, std::string_view key) {
  if (!object.is_object() && !object.is_null()) {
    std::fprintf(stderr, "movra: PutIfNotEmpty on a JSON %s\n", object.type_name());
    std::abort();
  }
  return object[std::string(key)];
}

}  // namespace

// An empty value does not touch object at all: an existing member stays, and a null does not
// become an object.
void PutIfNotEmpty(Json& object, std::string_view key, std::string_view value) {
  if (!value.empty()) Member(object, key) = std::string(value);
}

void PutIfNotEmpty(Json& object, std::string_view key, const std::string& value) {
  PutIfNotEmpty(object, key, std::string_view(value));
}

// Without this overload a string literal would convert to bool, a standard conversion that beats
// the one to string_view, and be stored as true.
void PutIfNotEmpty(Json& object, std::string_view key, const char* value) {
  if (value != nullptr) PutIfNotEmpty(object, key, std::string_view(value));
}

void PutIfNotEmpty(Json& object, std::string_view key, bool value) {
  if (value) Member(object, key) = true;
}

void PutIfNotEmpty(Json& object, std::string_view key, const Json& value) {
  // Zero of either number kind counts as empty, so 0 and 0.0 are both left out. Only the outer
  // container is examined: [] is dropped but [""] is kept.
  const bool empty = value.is_null() ||
                     (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                     (value.is_boolean() && !value.get<bool>()) ||
                     ((value.is_array() || value.is_object()) && value.empty()) ||
                     (value.is_number() && value == 0);
  if (!empty) Member(object, key) = value;
}

}  // namespace movra::core
