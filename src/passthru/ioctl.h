// PassThruIoctl: how each IOCTL's input and output buffers become the fields of one request, and
// how the answer is copied back.
//
// SCONFIG_LIST and SBYTE_ARRAY come in two memory layouts: the count is always the first 4 bytes;
// the pointer is the 8 bytes at offset 4 when they hold the structure's own address plus 12 (a
// packed header with the data right behind it), else the 8 bytes at offset 8 (the natural
// layout). Every check runs before anything is sent; the first that fails decides.
// Thread-safe (the call procedure's rules).
#pragma once

#include <cstdint>

namespace movra::passthru {

int32_t RunIoctl(uint32_t handle, uint32_t ioctl_id, void* input, void* output);

// The array pointer of a SCONFIG_LIST or SBYTE_ARRAY at `list`, by the layout rule above.
const void* ListPointer(const void* list);

}  // namespace movra::passthru
