// Test tables of the call record, shared by the GoogleTest suite and the -m32 harness, so the
// 32-bit host's build runs exactly the cases the 64-bit build runs. Standard library only.
//
// Each Check* function runs one case and returns its failures as texts (empty: the case passed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "j2534/wire.h"

namespace movra::j2534::cases {

// A request the encoder and the decoder must both accept (valid) or both refuse.
struct RequestCase {
  std::string name;
  Request request;
  bool valid;
  size_t encoded_size = 0;  // checked when not 0
};

struct ResponseCase {
  std::string name;
  Response response;
  bool valid;
  size_t encoded_size = 0;
};

// A payload given to a decoder as it stands (requests or responses).
struct PayloadCase {
  std::string name;
  bool response;
  std::vector<uint8_t> payload;
  bool valid;
};

// A byte stream given to ReadFrame, delivered `chunk` bytes per Read call. After the call the
// reader must have handed out exactly `consumed` bytes.
struct FrameCase {
  std::string name;
  std::vector<uint8_t> stream;
  size_t chunk;
  bool ok;
  WireError::Code code;  // when !ok
  size_t consumed;
  size_t payload_size;  // when ok
};

std::vector<RequestCase> RequestCases();
std::vector<ResponseCase> ResponseCases();
std::vector<PayloadCase> PayloadCases();
std::vector<FrameCase> FrameCases();

std::vector<std::string> CheckRequestCase(const RequestCase& c);
std::vector<std::string> CheckResponseCase(const ResponseCase& c);
std::vector<std::string> CheckPayloadCase(const PayloadCase& c);
std::vector<std::string> CheckFrameCase(const FrameCase& c);
// Fixed byte layouts, stream round trips and writer behaviour.
std::vector<std::string> CheckLayoutAndStreams();
// count pseudo-random valid requests and responses (deterministic from seed) must survive
// encode, decode and encode again unchanged.
std::vector<std::string> CheckRandomRoundTrips(uint64_t seed, int count);

// The payload layout written without any validation: the decoder's refusals are tested on
// records the encoder would not produce.
std::vector<uint8_t> EncodeRequestUnchecked(const Request& r);
std::vector<uint8_t> EncodeResponseUnchecked(const Response& r);

}  // namespace movra::j2534::cases
