/*
 * Checks the timings, windows and sizes of a Config in turn and stops at the first bad one, which
 * the returned error names.
 */
#include "quic/config.h"

namespace movra::quic {

core::Status Validate(const Config& c) {
  auto invalid = [](const char* what) {
    return core::Fail(std::string("quic: invalid configuration: ") + what);
  };
  const Timings& t = c.timings;
  if (t.handshake_timeout.count() <= 0) return invalid("handshake timeout");
  if (t.idle_timeout.count() <= 0) return invalid("idle timeout");
  if (t.keep_alive_period.count() < 0) return invalid("keep-alive period");
  // An equal maximum passes and leaves the window fixed; since the first value is nonzero, the
  // maximum is too.
  if (c.stream_receive_window == 0 || c.max_stream_receive_window < c.stream_receive_window) {
    return invalid("stream receive window");
  }
  if (c.connection_receive_window == 0 ||
      c.max_connection_receive_window < c.connection_receive_window) {
    return invalid("connection receive window");
  }
  if (c.stream_send_buffer == 0) return invalid("stream send buffer");
  // Zero passes because ConnState::Init then applies no cap; 1199 is refused, 1200 accepted.
  if (c.max_udp_payload != 0 && c.max_udp_payload < 1200) return invalid("UDP payload size");
  return core::Ok();
}

}  // namespace movra::quic
