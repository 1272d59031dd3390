// PassThru messages as the diagnostic programs of the end-to-end tests and the benchmark build
// them: a 4-byte CAN ID (big-endian) followed by the payload, as ISO 15765 and CAN carry it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "j2534/passthru_api.h"

namespace movra::j2534_e2e {

// The payload must fit (at most PASSTHRU_MSG_DATA_SIZE - 4 bytes).
inline PASSTHRU_MSG IdMsg(uint32_t protocol, uint32_t id, std::span<const uint8_t> payload = {}) {
  PASSTHRU_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  msg.ProtocolID = protocol;
  msg.Data[0] = static_cast<uint8_t>(id >> 24);
  msg.Data[1] = static_cast<uint8_t>(id >> 16);
  msg.Data[2] = static_cast<uint8_t>(id >> 8);
  msg.Data[3] = static_cast<uint8_t>(id);
  if (!payload.empty()) std::memcpy(msg.Data + 4, payload.data(), payload.size());
  msg.DataSize = static_cast<uint32_t>(4 + payload.size());
  return msg;
}

// The CAN ID of a message (0 when it is shorter than an ID).
inline uint32_t CanId(const PASSTHRU_MSG& m) {
  return m.DataSize < 4 ? 0
                        : (uint32_t{m.Data[0]} << 24 | uint32_t{m.Data[1]} << 16 |
                           uint32_t{m.Data[2]} << 8 | m.Data[3]);
}

}  // namespace movra::j2534_e2e
