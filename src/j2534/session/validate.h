// The check that a host's response answers the request it was given, shared by both bridges: the
// sharing side checks what its host process answered, the connecting side what came back over the
// relay. Each failure is terminal for the run and carries the system's text.
#pragma once

#include <string_view>

#include "core/error.h"
#include "j2534/wire.h"

namespace movra::session {

inline constexpr std::string_view kErrMismatchedResponse = "厂商 Host 返回了不匹配的响应。";
inline constexpr std::string_view kErrInvalidReadCount = "厂商 Host 返回了无效的读取数量。";
inline constexpr std::string_view kErrInvalidWriteCount = "厂商 Host 返回了无效的写入数量。";
inline constexpr std::string_view kErrInvalidConfigCount = "厂商 Host 返回了无效的配置数量。";

// OK when response may answer request: the same ID and Op; a read returns at most the messages
// asked for, and says how many it carries; a write reports at most the messages given; a
// GET_CONFIG returns at most the configs asked for. Otherwise a Terminal error.
core::Status ValidateHostResponse(const j2534::Request& request, const j2534::Response& response);

}  // namespace movra::session
