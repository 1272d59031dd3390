// Errors as values.
//
// An Error is an immutable, cheaply copied handle. It carries a text, an optional cause (wrapping),
// an optional typed payload, and possibly several joined errors. Sentinel errors are compared by
// identity: Is() walks the whole chain (causes and joined errors) looking for the same node.
//
// Result<T> is std::expected<T, Error> marked [[nodiscard]]; Status is Result<void>. No exception
// crosses a module: library exceptions are caught at the module edge and turned into an Error.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace movra::core {

class Error {
 public:
  // A new error with its own identity (errors.New).
  static Error New(std::string text);
  // "context: cause", with cause kept matchable.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose full text is given, with cause attached (fmt.Errorf with %w anywhere).
  static Error WithCause(std::string text, const Error& cause);
  // An error carrying a typed payload found later with As<T>(). The text is given explicitly.
  template <class T>
  static Error Make(T payload, std::string text) {
    return Error(std::make_shared<Node>(std::move(text), nullptr, std::any(std::move(payload))));
  }
  template <class T>
  static Error Make(T payload, std::string text, const Error& cause) {
    return Error(
        std::make_shared<Node>(std::move(text), cause.node_, std::any(std::move(payload))));
  }
  // Several errors as one; their texts joined by newlines. Is/As search every one.
  static Error Join(const std::vector<Error>& errors);

  const std::string& Text() const;
  // The same text as Text(); mirrors Go's err.Error().
  const std::string& What() const { return Text(); }

  // True when target's node appears anywhere in this error's chain.
  bool Is(const Error& target) const;
  // The first payload of type T along the chain (depth first, causes before joined siblings).
  template <class T>
  const T* As() const {
    return FindPayload<T>(node_.get());
  }
  // The direct cause, or nullptr.
  std::shared_ptr<const Error> Cause() const;
  // The joined errors (empty unless made by Join).
  std::vector<Error> Joined() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    Node(std::string t, std::shared_ptr<const Node> c, std::any p)
        : text(std::move(t)), cause(std::move(c)), payload(std::move(p)) {}
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
    std::vector<std::shared_ptr<const Node>> joined;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  template <class T>
  static const T* FindPayload(const Node* n) {
    if (n == nullptr) return nullptr;
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
    if (const T* p = FindPayload<T>(n->cause.get())) return p;
    for (const auto& j : n->joined)
      if (const T* p = FindPayload<T>(j.get())) return p;
    return nullptr;
  }

  std::shared_ptr<const Node> node_;
};

// std::expected<T, Error> as a type of its own, so that it can be [[nodiscard]]: with -Werror a
// call whose Result is dropped does not compile. A caller that means to ignore an error says so
// with a (void) cast. It converts both ways with std::expected<T, Error> and otherwise behaves as
// it, comparisons included.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // A plain function, so that it beats std::expected's "equals a value" template below.
  friend constexpr bool operator==(const Base& x, const Result& y) {
    return x == static_cast<const Base&>(y);
  }
};

namespace detail {
template <class>
inline constexpr bool kExpectedLike = false;
template <class T, class E>
inline constexpr bool kExpectedLike<std::expected<T, E>> = true;
template <class T>
inline constexpr bool kExpectedLike<Result<T>> = true;
template <class E>
inline constexpr bool kExpectedLike<std::unexpected<E>> = true;
}  // namespace detail

// std::expected's own "equals a value" operator takes any right-hand side, so it would take a
// Result for the value (and a left-hand side converted to std::expected), comparing one value
// where both sides hold errors. These match a Result exactly and win, in both orders (C++20
// tries each reversed), and compare as std::expected does: two values, or two errors.
template <class T, class U>
constexpr bool operator==(const Result<T>& x, const Result<U>& y) {
  return static_cast<const std::expected<T, Error>&>(x) ==
         static_cast<const std::expected<U, Error>&>(y);
}
template <class T, class U>
constexpr bool operator==(const Result<T>& x, const std::expected<U, Error>& y) {
  return static_cast<const std::expected<T, Error>&>(x) == y;
}
template <class T, class U>
constexpr bool operator==(const std::expected<T, Error>& x, const Result<U>& y) {
  return x == static_cast<const std::expected<U, Error>&>(y);
}
template <class T, class E>
constexpr bool operator==(const Result<T>& x, const std::unexpected<E>& e) {
  return static_cast<const std::expected<T, Error>&>(x) == e;
}
template <class T, class V>
requires(!std::is_void_v<T> && !detail::kExpectedLike<V>) constexpr bool operator==(
    const Result<T>& x, const V& v) {
  return static_cast<const std::expected<T, Error>&>(x) == v;
}

using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}
inline Status Ok() { return {}; }

// Keeps an error for the life of the process: every sentinel is a function-local static
// reference made with it, never a static Error. Threads that still run while static objects are
// torn down at exit (a detached connection handler, the timer task) copy sentinels, and the copy
// of a destroyed one would free its node a second time.
inline const Error& Lasting(Error e) { return *new Error(std::move(e)); }

// Standard sentinels, matched with Is().
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrTimeout();           // "i/o timeout"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrShortWrite();        // "short write"

// True for both the I/O timeout and the context deadline.
bool IsTimeout(const Error& e);

}  // namespace movra::core
