// PassThruIoctl of the simulator.
//
// SCONFIG_LIST and SBYTE_ARRAY arguments are read in the layout the caller used: on x86-64 the
// packed form (the pointer at offset 4 holding the structure's own address plus 12) or else the
// natural one (the pointer at offset 8); on i386 the one layout there is. The log line shows what
// was found ("layout", "count", "pointer_offset" from the structure's start, "raw": the header's
// bytes), so tests can check which layout a caller built. With "layout natural" or "layout
// packed" in the script, an argument in the other layout is refused with
// ERR_INVALID_IOCTL_VALUE.
//
// Which IOCTL works on which channel (others give ERR_NOT_SUPPORTED):
//   GET_CONFIG, SET_CONFIG, CLEAR_*_BUFFER, CLEAR_PERIODIC_MSGS, CLEAR_MSG_FILTERS: any channel
//   FIVE_BAUD_INIT: ISO9141, ISO14230 (key bytes 0x08 0x08); FAST_INIT: ISO14230
//   *_FUNCT_MSG_LOOKUP_TABLE: J1850PWM; SW_CAN_HS, SW_CAN_NS: SW_CAN_PS, SW_ISO15765_PS
//   SET_POLL_RESPONSE, BECOME_MASTER: GM_UART_PS
//   READ_VBATT, READ_PROG_VOLTAGE and the DiCE IDs: the device or any of its channels
// Unknown IDs give ERR_INVALID_IOCTL_ID.
#pragma once

#include <cstdint>

#include "call.h"

namespace movra::passthru_sim {

int32_t RunIoctl(Call& call, uint32_t handle, uint32_t id, void* input, void* output);

}  // namespace movra::passthru_sim
