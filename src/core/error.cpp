/*
 * Builds error nodes and searches them. A wrapping error shares its cause's node instead of
 * copying it, so Is can compare addresses, and two errors made separately with equal text do not
 * match. Each sentinel is created on its first call and keeps that one node from then on.
 */
#include "core/error.h"

namespace movra::core {

Error Error::New(std::string text) {
  return Error(std::make_shared<Node>(std::move(text), nullptr, std::any()));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<Node>(std::move(text), cause.node_, std::any()));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<Node>(std::move(text), cause.node_, std::any()));
}

// An empty list still gives an error with a node of its own and an empty text. The node is filled
// in before it becomes const inside the Error.
Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  auto node = std::make_shared<Node>(std::string(), nullptr, std::any());
  for (const auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.Text();
    node->joined.push_back(e.node_);
  }
  node->text = std::move(text);
  return Error(std::move(node));
}

// A moved-from Error has no node; the static string gives the returned reference something to
// refer to.
const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

namespace {
// Depth first, cause before joined. Nodes point only to nodes made before them, so the recursion
// ends.
template <class N>
bool Contains(const N* n, const N* target) {
  if (n == nullptr) return false;
  if (n == target) return true;
  if (Contains(n->cause.get(), target)) return true;
  for (const auto& j : n->joined)
    if (Contains(j.get(), target)) return true;
  return false;
}
}  // namespace

bool Error::Is(const Error& target) const {
  // A target without a node matches only an error without one.
  if (!target.node_) return !node_;
  return Contains(node_.get(), target.node_.get());
}

std::shared_ptr<const Error> Error::Cause() const {
  if (!node_ || !node_->cause) return nullptr;
  return std::make_shared<const Error>(Error(node_->cause));
}

std::vector<Error> Error::Joined() const {
  std::vector<Error> out;
  if (node_)
    for (const auto& j : node_->joined) out.push_back(Error(j));
  return out;
}

#define MOVRA_SENTINEL(name, text)                     \
  const Error& name() {                                \
    static const Error& e = Lasting(Error::New(text)); \
    return e;                                          \
  }
MOVRA_SENTINEL(ErrClosed, "use of closed network connection")
MOVRA_SENTINEL(ErrEOF, "EOF")
MOVRA_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
MOVRA_SENTINEL(ErrTimeout, "i/o timeout")
MOVRA_SENTINEL(ErrCanceled, "context canceled")
MOVRA_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
MOVRA_SENTINEL(ErrShortWrite, "short write")
#undef MOVRA_SENTINEL

bool IsTimeout(const Error& e) { return e.Is(ErrTimeout()) || e.Is(ErrDeadlineExceeded()); }

}  // namespace movra::core
