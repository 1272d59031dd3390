// The sign-in callback's request reader and its answer on arbitrary bytes from a local client.
//
// The first input byte picks how the bytes arrive (one read for all of them, or reads of a few
// bytes each), so that a head split anywhere across reads is read as a whole one. Checked: the
// reader never takes more than kMaxCallbackHeader bytes, 431 only for a head that does not fit,
// an outcome only with the page (200), a code within its limit, and lengths that match bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/conn.h"
#include "workspace/google_callback.h"

namespace {

using movra::workspace::kMaxCallbackCode;
using movra::workspace::kMaxCallbackHeader;

// A client that sends the input in reads of `chunk` bytes, then ends its side.
class ScriptedConn final : public movra::net::Conn {
 public:
  ScriptedConn(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  movra::core::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (bytes_.empty()) return movra::core::Fail(movra::core::ErrEOF());
    if (buf.empty()) std::abort();  // a read with no room would never end
    const size_t n = std::min({buf.size(), chunk_, bytes_.size()});
    std::memcpy(buf.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    taken_ += n;
    return n;
  }
  movra::core::Result<size_t> Write(std::span<const uint8_t> buf) override { return buf.size(); }
  movra::core::Status Close() override { return movra::core::Ok(); }
  movra::core::Status CloseWrite() override { return movra::core::Ok(); }
  void SetReadDeadline(movra::net::Deadline) override {}
  void SetWriteDeadline(movra::net::Deadline) override {}
  movra::net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:4711"}; }
  movra::net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:50000"}; }

  size_t Taken() const { return taken_; }

 private:
  std::string_view bytes_;
  size_t chunk_;
  size_t taken_ = 0;
};

// The Content-Length header of a reply matches its body.
void CheckLength(const movra::workspace::CallbackReply& reply) {
  for (const auto& [k, v] : reply.headers) {
    if (k == "Content-Length" && v != std::to_string(reply.body.size())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] < 128 ? SIZE_MAX : 1 + data[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ScriptedConn conn(bytes, chunk);
  int status = -1;
  auto request = movra::workspace::ReadCallbackRequest(conn, status);
  if (conn.Taken() > kMaxCallbackHeader) std::abort();
  const size_t end = bytes.find("\r\n\r\n");
  const bool fits = end != std::string_view::npos && end + 4 <= kMaxCallbackHeader;
  if (!request) {
    if (status != 0 && status != 400 && status != 431) std::abort();
    // A whole head that fits is answered, a refused one with 400.
    if (fits ? status != 400 : status == 400) std::abort();
    return 0;
  }
  if (!fits) std::abort();  // a request from a head that was never whole

  auto reply = movra::workspace::AnswerGoogleCallback(*request, "127.0.0.1:4711", "st4te");
  CheckLength(reply);
  if (reply.status != 200 && reply.status != 400 && reply.status != 404) std::abort();
  if (reply.outcome.has_value() != (reply.status == 200)) std::abort();
  if (reply.outcome && *reply.outcome &&
      ((*reply.outcome)->empty() || (*reply.outcome)->size() > kMaxCallbackCode))
    std::abort();
  const std::string wire = movra::workspace::CallbackReplyBytes(reply);
  if (!std::string_view(wire).ends_with(reply.body)) std::abort();
  return 0;
}
