// Fuzzes the link frame reader: bytes go through an in-memory stream into Read or ReadRequest
// until the stream fails. The first byte chooses the reader and how many bytes each stream read
// hands out, so frames also arrive in pieces. Every message read must survive a round trip: Write
// accepts it with the frame type its kind demands, and reading that back gives the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/memory_stream.h"
#include "protocol/protocol.h"

namespace {

using movra::protocol::Conn;
using movra::protocol::Message;
using movra::protocol::testing::MemoryStream;

void CheckRoundTrip(const Message& m) {
  auto out = std::make_shared<MemoryStream>();
  if (!Conn(out).Write(m)) std::abort();
  const auto writes = out->Writes();
  if (writes.size() != 1) std::abort();
  const uint8_t want = m.Kind == "frame" ? 2 : m.IsJ2534RPC() ? 3 : 1;
  if (writes[0].size() < 6 || writes[0][1] != want) std::abort();
  auto back = Conn(std::make_shared<MemoryStream>(writes[0])).Read();
  if (!back || !(*back == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_read = data[0] % 32 == 0 ? SIZE_MAX : data[0] % 32;
  // Read allocates up to 16 MiB for a header that promises it; most runs take ReadRequest.
  const bool request = (data[0] & 0xC0) != 0;
  Conn conn(std::make_shared<MemoryStream>(std::vector<uint8_t>(data + 1, data + size), max_read));
  for (;;) {
    auto m = request ? conn.ReadRequest() : conn.Read();
    if (!m) break;
    CheckRoundTrip(*m);
  }
  return 0;
}
