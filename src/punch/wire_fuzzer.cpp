// The hole-punch codecs on arbitrary bytes: probe datagrams, tokens and rendezvous answers.
// Whatever is accepted must read back to the very bytes that came in.
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "punch/probe.h"
#include "punch/wire.h"

using namespace movra::punch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (mode % 4) {
    case 0: {
      // The key is taken from the input too, so that valid tags can be found.
      if (rest.size() < kTokenSize) return 0;
      ProbeKey key;
      std::copy_n(rest.begin(), kTokenSize, key.begin());
      auto datagram = rest.subspan(kTokenSize);
      for (char own : {kRoleA, kRoleB}) {
        auto probe = OpenProbe(datagram, key, own);
        if (!probe) continue;
        if (datagram.size() != kProbeSize || probe->role == own) std::abort();
        ProbeDatagram again = SignedProbe(probe->type, probe->role, probe->nonce, key);
        if (!std::equal(again.begin(), again.end(), datagram.begin(), datagram.end())) std::abort();
      }
      break;
    }
    case 1: {
      auto token = DecodeToken(text);
      if (token && movra::core::Base64RawURLEncode(*token) != text) std::abort();
      break;
    }
    case 2:
      (void)ParseStatusResponse(text);
      break;
    default:
      (void)ParseRegisterResponse(text);
      break;
  }
  return 0;
}
