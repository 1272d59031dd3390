// Both record decoders and the framing on arbitrary bytes. Whatever decodes must encode back to
// the very same bytes (the codec is strict, so there is exactly one encoding of each record).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "j2534/wire.h"

namespace {

using namespace movra::j2534;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class Record, class Decode, class Encode>
void RoundTrip(std::span<const uint8_t> in, Decode decode, Encode encode) {
  WireResult<Record> r = decode(in);
  if (!r) {
    Check(r.error().code == WireError::Code::kInvalidPacket && r.error().text == kErrInvalidPacket);
    return;
  }
  auto again = encode(*r);
  Check(again.has_value());
  Check(std::vector<uint8_t>(in.begin(), in.end()) == *again);
}

class BytesReader : public WireReader {
 public:
  BytesReader(std::span<const uint8_t> in, size_t chunk) : in_(in), chunk_(chunk) {}
  WireResult<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> in_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  RoundTrip<Request>(in, UnmarshalRequest, MarshalRequest);
  RoundTrip<Response>(in, UnmarshalResponse, MarshalResponse);
  // The rest of the bytes as a stream of frames, read in chunks of 1 to 7 bytes (the first byte
  // picks the size). Every frame consumes input, and the count is bounded anyway.
  if (size > 0) {
    BytesReader reader(in.subspan(1), 1 + data[0] % 7);
    for (int i = 0; i < 64; ++i) {
      auto payload = ReadFrame(reader);
      if (!payload) break;
      RoundTrip<Request>(*payload, UnmarshalRequest, MarshalRequest);
      RoundTrip<Response>(*payload, UnmarshalResponse, MarshalResponse);
    }
  }
  return 0;
}
