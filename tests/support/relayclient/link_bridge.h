// Carries link frames between a relay link and a test's standard streams, as a live client
// does: every link frame from the test goes to the relay, every one from the relay goes to the
// test, except "ping", which is answered with "pong" on the spot. Used by movra_relayclient (a
// client over TLS) and movra_relayd (its in-process provider).
#pragma once

#include <thread>

#include "net/conn.h"
#include "protocol/protocol.h"

namespace movra::testing {

// Runs until either side ends; closes both. 0 when the relay or the test ended the link cleanly,
// 1 on a failure of either.
inline int BridgeLinks(net::ConnPtr relay_stream, net::ConnPtr from_test_stream,
                       net::ConnPtr to_test_stream) {
  protocol::Conn relay(std::move(relay_stream));
  protocol::Conn from_test(std::move(from_test_stream));
  protocol::Conn to_test(std::move(to_test_stream));
  std::thread down([&] {
    for (;;) {
      auto m = relay.Read();
      if (!m) break;
      if (m->Kind == protocol::kKindPing) {
        protocol::Message pong;
        pong.Kind = protocol::kKindPong;
        if (!relay.Write(pong)) break;
        continue;
      }
      if (!to_test.Write(*m)) break;
    }
    (void)to_test.Stream()->CloseWrite();
    (void)from_test.Stream()->Close();
  });
  int code = 0;
  for (;;) {
    auto m = from_test.Read();
    if (!m) {
      if (!m.error().Is(core::ErrEOF()) && !m.error().Is(core::ErrClosed())) code = 1;
      break;
    }
    if (!relay.Write(*m)) {
      code = 1;
      break;
    }
  }
  (void)relay.Close();
  down.join();
  return code;
}

}  // namespace movra::testing
