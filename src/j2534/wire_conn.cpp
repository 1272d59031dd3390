/*
 * Carries call records over a net::Conn and hands failures back as core errors. Each read or write
 * function wraps the Conn in a ConnStream that lives for that one call, runs the framing's
 * overload on it, and converts the outcome through the same ConnStream, since that object
 * remembers the error the Conn gave.
 */
#include "j2534/wire_conn.h"

#include <optional>

namespace movra::j2534 {

namespace {

// Adapts a Conn to the framing and keeps the Conn's own error, which the framing only sees as
// a text, so that it can be handed back unchanged.
class ConnStream final : public WireReader, public WireWriter {
 public:
  explicit ConnStream(net::Conn& conn) : conn_(conn) {}

  WireResult<size_t> Read(std::span<uint8_t> buf) override {
    auto n = conn_.Read(buf);
    if (n) return *n;
    // The framing learns of the end as a count of 0 and decides itself whether it fell between
    // frames or inside one.
    if (n.error().Is(core::ErrEOF())) return 0;
    return Keep(n.error());
  }
  WireResult<size_t> Write(std::span<const uint8_t> buf) override {
    auto n = conn_.Write(buf);
    if (n) return *n;
    return Keep(n.error());
  }

  core::Error Convert(const WireError& e) const {
    // Only kStream stands for a failure of the Conn. The saved error is returned instead of one
    // rebuilt from its text, which Is() could no longer match.
    if (e.code == WireError::Code::kStream && error_) return *error_;
    return ToError(e);
  }

 private:
  std::unexpected<WireError> Keep(const core::Error& e) {
    error_ = e;
    return std::unexpected(WireError{WireError::Code::kStream, e.Text()});
  }

  net::Conn& conn_;
  std::optional<core::Error> error_;
};

template <class T>
core::Result<T> Convert(const ConnStream& stream, WireResult<T> r) {
  if (r) return std::move(*r);
  return core::Fail(stream.Convert(r.error()));
}

core::Status ConvertStatus(const ConnStream& stream, WireResult<void> r) {
  if (r) return core::Ok();
  return core::Fail(stream.Convert(r.error()));
}

}  // namespace

const core::Error& ErrInvalidPacket() {
  static const core::Error& kErr = core::Lasting(core::Error::New(std::string(kErrInvalidPacket)));
  return kErr;
}

core::Error ToError(const WireError& error) {
  switch (error.code) {
    case WireError::Code::kInvalidPacket:
      return ErrInvalidPacket();
    case WireError::Code::kEndOfStream:
      return core::ErrEOF();
    case WireError::Code::kUnexpectedEnd:
      return core::ErrUnexpectedEOF();
    case WireError::Code::kShortWrite:
      return core::ErrShortWrite();
    case WireError::Code::kStream:
      // Leaves the switch for a new error that carries only the text, so ConnStream::Convert tries
      // its saved error first.
      break;
  }
  return core::Error::New(error.text);
}

core::Result<Request> ReadRequest(net::Conn& conn) {
  ConnStream stream(conn);
  // The cast selects the framing's overload. Convert takes the stream by reference, so an error
  // saved during the read is visible when its body runs.
  return Convert(stream, ReadRequest(static_cast<WireReader&>(stream)));
}

core::Result<Response> ReadResponse(net::Conn& conn) {
  ConnStream stream(conn);
  return Convert(stream, ReadResponse(static_cast<WireReader&>(stream)));
}

core::Status WriteRequest(net::Conn& conn, const Request& request) {
  ConnStream stream(conn);
  return ConvertStatus(stream, WriteRequest(static_cast<WireWriter&>(stream), request));
}

core::Status WriteResponse(net::Conn& conn, const Response& response) {
  ConnStream stream(conn);
  return ConvertStatus(stream, WriteResponse(static_cast<WireWriter&>(stream), response));
}

}  // namespace movra::j2534
