#include "core/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/encoding.h"
#include "core/secure_zero.h"

namespace movra::core {

namespace {

[[noreturn]] void Die(const char* what, int err) {
  std::fprintf(stderr, "movra: %s: %s\n", what, std::strerror(err));
  std::abort();
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("getrandom", errno);
    }
    done += static_cast<size_t>(n);
  }
}

std::string RandomToken() {
  std::array<uint8_t, 32> raw;
  RandomBytes(raw);
  std::string token = Base64RawURLEncode(raw);
  SecureZero(raw);
  return token;
}

uint64_t RandomUint64() {
  uint64_t value = 0;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&value), sizeof value));
  return value;
}

uint64_t RandomIntN(uint64_t n) {
  if (n == 0) {
    std::fprintf(stderr, "movra: RandomIntN called with n == 0\n");
    std::abort();
  }
  // Values below 2^64 mod n would make the low residues more likely; drawing again when one comes
  // up leaves exactly floor(2^64 / n) * n equally likely values.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    uint64_t x = RandomUint64();
    if (x >= threshold) return x % n;
  }
}

}  // namespace movra::core
