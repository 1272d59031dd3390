// Cryptographically secure random numbers from the kernel (getrandom).
//
// Every function here either delivers the requested randomness or aborts the process with a
// message on standard error: a program that cannot get secure randomness must not carry on with
// predictable keys or tokens. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace movra::core {

// Fills out with secure random bytes (getrandom, retried on EINTR and short reads).
void RandomBytes(std::span<uint8_t> out);

// 32 secure random bytes as unpadded base64url: 43 characters.
std::string RandomToken();

// A uniformly distributed 64-bit value.
uint64_t RandomUint64();

// A uniformly distributed value in [0, n), without modulo bias. n must be greater than zero; zero
// is a programming error and aborts.
uint64_t RandomIntN(uint64_t n);

}  // namespace movra::core
