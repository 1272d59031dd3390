/*
 * Repeats a Conn's partial reads or writes until the whole buffer is done or an error ends the
 * loop.
 */
#include "net/io.h"

namespace movra::net {

core::Status ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t done = 0;
  // An empty buf succeeds without a Read, so it cannot report an ended stream.
  while (done < buf.size()) {
    auto n = conn.Read(buf.subspan(done));
    if (!n) {
      if (n.error().Is(core::ErrEOF())) {
        return core::Fail(done == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF());
      }
      return core::Fail(n.error());
    }
    done += *n;
  }
  return core::Ok();
}

core::Status WriteAll(Conn& conn, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = conn.Write(buf.subspan(done));
    if (!n) return core::Fail(n.error());
    // Without this, a zero count would repeat the same call forever.
    if (*n == 0) return core::Fail(core::ErrShortWrite());
    done += *n;
  }
  return core::Ok();
}

}  // namespace movra::net
