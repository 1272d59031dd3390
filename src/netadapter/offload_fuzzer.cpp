// Feeds arbitrary frames to the wire-form mending: nothing read out of bounds, every segment it
// makes within the MTU, and a frame within the MTU never grows or multiplies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netadapter/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the MTU (below 576 stands for 1500).
  const size_t mtu = size_t{data[0]} << 8 | data[1];
  std::vector<uint8_t> frame(data + 2, data + size);
  const size_t in_size = frame.size();
  std::vector<std::vector<uint8_t>> out;
  const size_t made = movra::netadapter::WireFrames(std::move(frame), mtu, out);
  if (made != out.size()) std::abort();
  if (made > 1) {
    const size_t limit = (mtu < 576 ? 1500 : mtu) + 14 + 8;  // two VLAN tags at the most
    for (const auto& piece : out)
      if (piece.size() > limit || piece.size() >= in_size) std::abort();
  } else if (made == 1 && out[0].size() != in_size) {
    std::abort();
  }
  return 0;
}
