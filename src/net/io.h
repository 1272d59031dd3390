// Whole-buffer helpers over a Conn.
//
// ReadFull fills buf completely: core::ErrEOF() when the stream ended before any byte,
// core::ErrUnexpectedEOF() when it ended part way; other errors pass through unchanged.
// WriteAll writes every byte (a Conn's Write already does; this also guards against
// implementations that return short counts, reported as core::ErrShortWrite()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "net/conn.h"

namespace movra::net {

core::Status ReadFull(Conn& conn, std::span<uint8_t> buf);
core::Status WriteAll(Conn& conn, std::span<const uint8_t> buf);

}  // namespace movra::net
