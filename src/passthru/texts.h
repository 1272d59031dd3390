// The library's own error texts, as PassThruGetLastError reports them.
#pragma once

namespace movra::passthru {

// Null output or input pointers of the exports (status ERR_NULL_PARAMETER).
inline constexpr char kErrMissingDevice[] = "Missing device output pointer.";
inline constexpr char kErrMissingChannel[] = "Missing channel output pointer.";
// One text covers two pointers, so the program learns that one of the pair is missing but not
// which. The transmit, filter and periodic texts below work the same way.
inline constexpr char kErrMissingReceive[] = "Missing receive buffer or message count.";
inline constexpr char kErrMissingTransmit[] = "Missing transmit buffer or message count.";
inline constexpr char kErrMissingFilter[] = "Missing filter buffer or filter ID pointer.";
inline constexpr char kErrMissingPeriodic[] = "Missing periodic message or ID pointer.";
inline constexpr char kErrMissingVersion[] = "Missing version output buffer.";
inline constexpr char kErrMissingErrorBuffer[] = "Missing error output buffer.";

// The call procedure.
inline constexpr char kErrCallEvent[] = "Could not allocate a J2534 call event.";
inline constexpr char kErrPipeUnavailable[] = "Movra local J2534 pipe is unavailable.";
// At 77 bytes this is the longest text here. SetThreadError keeps 79, so a longer wording has two
// bytes to spare before its end is cut off.
inline constexpr char kErrLinkLost[] =
    "Movra J2534 link was lost or returned an invalid response. Reopen the device.";
inline constexpr char kErrChannelClosed[] =
    "The J2534 channel was closed during the outstanding call.";
// Covers devices and channels; filters and periodic messages have their own text below, so the
// program can tell which kind of handle was refused.
inline constexpr char kErrInvalidHandle[] = "Invalid or expired J2534 device or channel handle.";
inline constexpr char kErrInvalidObject[] = "Invalid or expired filter or periodic message handle.";
// About the size of a message, whereas kErrLimits speaks of the request as a whole.
inline constexpr char kErrMessageSize[] = "Invalid J2534 message size.";
inline constexpr char kErrLimits[] = "J2534 request exceeds the Movra transport limits.";
inline constexpr char kErrTooManyCalls[] = "Too many concurrent J2534 calls.";
inline constexpr char kErrTooManyHandles[] = "Too many local J2534 handles.";
inline constexpr char kErrDeviceInUse[] =
    "This process already has an open or pending J2534 device.";
// ConvertRemoteText returns this in place of a text that is not valid UTF-8. Its 39 ASCII bytes
// fit an 80-byte buffer uncut, and a smaller buffer can't split a character.
inline constexpr char kErrRemoteText[] = "Remote error text could not be decoded.";

// IOCTL buffers.
inline constexpr char kErrMissingConfigList[] = "Missing IOCTL configuration list.";
// Names the array, not the list that points to it, which has the text above.
inline constexpr char kErrMissingConfigArray[] = "Missing IOCTL configuration array.";
inline constexpr char kErrMissingVbatt[] = "Missing VBATT output pointer.";
inline constexpr char kErrMissingByteArray[] = "Missing IOCTL byte array.";
// The array is present but too long; a missing one is reported by kErrMissingByteArray.
inline constexpr char kErrByteArrayLimit[] = "IOCTL byte array exceeds the Movra transport limit.";
inline constexpr char kErrMissingFiveBaudOutput[] =
    "Missing five-baud initialization output array.";
inline constexpr char kErrFiveBaudLength[] = "Invalid five-baud initialization array length.";
inline constexpr char kErrMissingProgVoltage[] = "Missing programming voltage output pointer.";
// Here a pointer was given where none belongs, the reverse of the "Missing" texts. The texts below
// that say "does not take" or "takes no" report the same kind of mistake, each naming the side it
// concerns.
inline constexpr char kErrSwCanPointers[] = "SW_CAN speed changes take no input or output pointer.";
inline constexpr char kErrPollResponseOutput[] =
    "SET_POLL_RESPONSE does not take an output pointer.";
inline constexpr char kErrMissingPollId[] = "Missing BECOME_MASTER poll ID pointer.";
inline constexpr char kErrBecomeMasterOutput[] = "BECOME_MASTER does not take an output pointer.";
inline constexpr char kErrDiceTestInput[] = "This DiCE test does not take an input pointer.";
// Covers both sides of the call, so it does not tell whether the input or the result pointer was
// absent.
inline constexpr char kErrMissingDiceTest[] = "Missing DiCE test input or result pointer.";
inline constexpr char kErrMissingDiceLed[] = "Missing DiCE LED control.";
inline constexpr char kErrDiceLedOutput[] = "DiCE LED control does not take an output pointer.";
inline constexpr char kErrDiceQueryInput[] = "This DiCE query does not take an input pointer.";
inline constexpr char kErrMissingDiceText[] = "Missing DiCE text output buffer.";
inline constexpr char kErrDiceClearLog[] = "DiCE log clearing takes no input or output pointer.";
inline constexpr char kErrMissingDiceActivation[] = "Missing DiCE activation input pointer.";
inline constexpr char kErrDiceControlOutput[] =
    "This DiCE control does not take an output pointer.";
inline constexpr char kErrMissingDiceXonXoff[] = "Missing DiCE XON/XOFF filter.";
inline constexpr char kErrDiceXonXoffOutput[] =
    "DiCE XON/XOFF filter does not take an output pointer.";
// Without a known layout the two buffers can't be turned into the fields of a request.
inline constexpr char kErrUnknownIoctl[] =
    "Movra does not know the buffer layout for this J2534 IOCTL.";

}  // namespace movra::passthru
