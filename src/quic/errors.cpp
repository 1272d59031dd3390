/*
 * Builds the errors that connections and streams end with. The sentinels are fixed and shared,
 * while the two Make functions format a text for each event and attach the struct they were given
 * as its payload.
 */
#include "quic/errors.h"

#include <fmt/core.h>
#include <gnutls/gnutls.h>

namespace movra::quic {

// The local static is initialised once, even if threads race to the first call, and later calls
// return the same object.
const core::Error& ErrIdleTimeout() {
  static const core::Error& e = core::Lasting(core::Error::New("quic: idle timeout"));
  return e;
}

const core::Error& ErrHandshakeTimeout() {
  static const core::Error& e = core::Lasting(core::Error::New("quic: handshake timeout"));
  return e;
}

const core::Error& ErrTransportClosed() {
  // This side closed it (or lost its socket): it also reads as a closed connection.
  static const core::Error& e =
      core::Lasting(core::Error::WithCause("quic: transport closed", core::ErrClosed()));
  return e;
}

const core::Error& ErrNoApplicationProtocol() {
  static const core::Error& e =
      core::Lasting(core::Error::New("quic: no application protocol negotiated"));
  return e;
}

const core::Error& ErrStreamStopped() {
  static const core::Error& e = core::Lasting(core::Error::New("quic: stream stopped by peer"));
  return e;
}

core::Error MakeCloseError(const CloseError& close) {
  std::string detail;
  if (close.application) {
    detail = fmt::format("application error {:#x}", close.code);
  } else {
    detail = fmt::format("transport error {:#x}", close.code);
    // For 0x12a the mask leaves 0x2a, alert 42 (bad certificate); a code outside this range, such
    // as 0xa, is shown as a number alone.
    if (close.code >= 0x100 && close.code <= 0x1ff) {
      auto alert = static_cast<gnutls_alert_description_t>(close.code & 0xff);
      const char* name = gnutls_alert_get_name(alert);
      // GnuTLS returns null for an alert number it doesn't know, and fmt can't format a null
      // string.
      detail += fmt::format(" (TLS alert: {})", name ? name : "unknown");
    }
  }
  if (!close.reason.empty()) detail += fmt::format(" ({})", close.reason);
  std::string text = close.remote ? "quic: peer closed the connection: " + detail
                                  : "quic: connection closed: " + detail;
  // The payload keeps code and reason apart, so callers needn't parse the text.
  return core::Error::Make(close, std::move(text));
}

core::Error MakeStreamResetError(const StreamResetError& reset) {
  return core::Error::Make(reset, fmt::format("quic: stream {} reset by peer (code {:#x})",
                                              reset.stream_id, reset.code));
}

}  // namespace movra::quic
