// The 14 exports of the library. Each runs on its caller's thread, returns its status, leaves
// the thread's error text for PassThruGetLastError and writes its log line at return.
#include <cstring>

#include "j2534/passthru_api.h"
#include "passthru/diag.h"
#include "passthru/engine.h"
#include "passthru/ioctl.h"
#include "passthru/text.h"
#include "passthru/texts.h"

using namespace movra::passthru;
namespace j2534 = movra::j2534;

namespace {

// Callers pass the export's work as the `status` argument, so it has finished before this body
// runs and the log line records the final result. The status is handed back unchanged, which lets
// each export end in a single return.
int32_t Done(const char* name, int32_t status) {
  LogCall(name, static_cast<uint32_t>(status));
  return status;
}

// The trace's return line, then the log line.
int32_t TracedDone(const char* name, int32_t status) {
  // The cast goes through uint32_t first so that a negative status prints as eight hex digits; -1
  // would show as 0xFFFFFFFF even where unsigned long has 64 bits.
  Trace("%s return status=0x%lX", name, static_cast<unsigned long>(static_cast<uint32_t>(status)));
  return Done(name, status);
}

// Fills only what every handle-based call shares. The object kind, the created kind and the
// caller's arrays keep their empty defaults, so an export that creates a handle or passes messages
// must set those itself before RunCall.
CallDesc Desc(uint32_t op, uint32_t handle, uint32_t kinds) {
  CallDesc d;
  d.request.Op = op;
  d.request.Handle = handle;
  d.handle_kinds = kinds;
  return d;
}

// StopMsgFilter and StopPeriodicMsg: `object` must be a handle of `kind` on the channel.
int32_t Stop(uint32_t op, uint32_t channel, uint32_t object, uint32_t kind) {
  // Two handles travel here: the channel in Handle, checked against kKindChannel, and the filter
  // or periodic message in Object. Setting object_kind is what marks Object as a handle to be
  // translated rather than a plain number.
  CallDesc d = Desc(op, channel, kKindChannel);
  d.request.Object = object;
  d.object_kind = kind;
  CallResult r;
  return RunCall(d, r);
}

// The caller's buffer must hold the text plus its terminator; c_str() guarantees the NUL at index
// size(), so copying size() + 1 bytes always ends the string.
void CopyText(const std::string& text, char* out) {
  std::memcpy(out, text.c_str(), text.size() + 1);  // at most 79 bytes and the NUL
}

// Traces show only whether a pointer was passed, as 1 or 0, and not its address.
int Given(const void* p) { return p != nullptr ? 1 : 0; }

// Matches the argument to %lu and %lX, since uint32_t need not be unsigned long and a varargs call
// would not convert it.
unsigned long Ul(uint32_t v) { return static_cast<unsigned long>(v); }

}  // namespace

extern "C" {

// The name is ignored, so every open asks for the same thing. No handle exists yet, hence handle 0
// with an empty kind mask, and the new device handle is stored only on success; after a failure
// the caller's variable keeps its old value.
PASSTHRU_EXPORT int32_t PassThruOpen(void* pName, uint32_t* pDeviceID) {
  (void)pName;
  if (pDeviceID == nullptr) return Done(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingDevice));
  CallDesc d = Desc(j2534::kOpOpen, 0, 0);
  d.creates = kKindDevice;
  CallResult r;
  int32_t st = RunCall(d, r);
  if (st == STATUS_NOERROR) *pDeviceID = r.handle;
  return Done(__func__, st);
}

// Only a device handle is accepted, so a channel must go through PassThruDisconnect instead.
PASSTHRU_EXPORT int32_t PassThruClose(uint32_t DeviceID) {
  CallResult r;
  return Done(__func__, RunCall(Desc(j2534::kOpClose, DeviceID, kKindDevice), r));
}

PASSTHRU_EXPORT int32_t PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                                        uint32_t BaudRate, uint32_t* pChannelID) {
  Trace("PassThruConnect enter device=%lu protocol=0x%lX flags=0x%lX rate=%lu output=%d",
        Ul(DeviceID), Ul(ProtocolID), Ul(Flags), Ul(BaudRate), Given(pChannelID));
  // Checked before anything is sent, because a channel opened without a place to return its handle
  // could not be disconnected by the caller.
  if (pChannelID == nullptr)
    return TracedDone(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingChannel));
  CallDesc d = Desc(j2534::kOpConnect, DeviceID, kKindDevice);
  d.request.Protocol = ProtocolID;
  d.request.Flags = Flags;
  d.request.Rate = BaudRate;
  d.creates = kKindChannel;
  CallResult r;
  int32_t st = RunCall(d, r);
  if (st == STATUS_NOERROR) {
    *pChannelID = r.handle;
    Trace("PassThruConnect write-channel channel=%lu", Ul(r.handle));
  }
  return TracedDone(__func__, st);
}

PASSTHRU_EXPORT int32_t PassThruDisconnect(uint32_t ChannelID) {
  CallResult r;
  return Done(__func__, RunCall(Desc(j2534::kOpDisconnect, ChannelID, kKindChannel), r));
}

PASSTHRU_EXPORT int32_t PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                                         uint32_t Timeout) {
  Trace("PassThruReadMsgs enter channel=%lu timeout=%lu messages=%d count=%d", Ul(ChannelID),
        Ul(Timeout), Given(pMsg), Given(pNumMsgs));
  // A missing pointer is refused before the handle is looked at, so a null pointer together with a
  // bad channel reports ERR_NULL_PARAMETER.
  if (pMsg == nullptr || pNumMsgs == nullptr)
    return TracedDone(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingReceive));
  CallDesc d = Desc(j2534::kOpReadMsgs, ChannelID, kKindChannel);
  d.request.Timeout = Timeout;
  // The count works in both directions: on entry it says how many messages the caller asks for, on
  // return how many arrived.
  d.request.Count = *pNumMsgs;
  CallResult r;
  int32_t st = RunCall(d, r);
  // Messages and count are written back whatever the status, so a call that ends in an error but
  // still brought messages delivers them. When the exchange itself fails the count is 0, which
  // keeps the caller from reading stale slots.
  for (size_t i = 0; i < r.messages.size(); ++i) CopyMessage(r.messages[i], pMsg[i]);
  *pNumMsgs = r.count;
  return TracedDone(__func__, st);
}

PASSTHRU_EXPORT int32_t PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                          uint32_t* pNumMsgs, uint32_t Timeout) {
  Trace("PassThruWriteMsgs enter channel=%lu timeout=%lu messages=%d count=%d", Ul(ChannelID),
        Ul(Timeout), Given(pMsg), Given(pNumMsgs));
  if (pMsg == nullptr || pNumMsgs == nullptr)
    return TracedDone(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingTransmit));
  CallDesc d = Desc(j2534::kOpWriteMsgs, ChannelID, kKindChannel);
  d.request.Timeout = Timeout;
  d.request.Count = *pNumMsgs;
  // The caller's array is passed by pointer, not converted here; the engine checks the count
  // against its limits before reading any element. The count then returns through the same
  // variable, also on failure.
  d.messages = pMsg;
  d.message_count = *pNumMsgs;
  CallResult r;
  int32_t st = RunCall(d, r);
  *pNumMsgs = r.count;
  return TracedDone(__func__, st);
}

PASSTHRU_EXPORT int32_t PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                               PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                               PASSTHRU_MSG* pFlowControlMsg, uint32_t* pFilterID) {
  Trace(
      "PassThruStartMsgFilter enter channel=%lu flags=0x%lX mask=%d pattern=%d flow=%d "
      "output=%d",
      Ul(ChannelID), Ul(FilterType), Given(pMaskMsg), Given(pPatternMsg), Given(pFlowControlMsg),
      Given(pFilterID));
  if (pMaskMsg == nullptr || pPatternMsg == nullptr || pFilterID == nullptr)
    return TracedDone(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingFilter));
  // The order mask, pattern, flow control is fixed. The array is local, which is enough because
  // RunCall returns only when the call is over.
  const PASSTHRU_MSG* const messages[] = {pMaskMsg, pPatternMsg, pFlowControlMsg};
  CallDesc d = Desc(j2534::kOpStartMsgFilter, ChannelID, kKindChannel);
  d.request.Flags = FilterType;
  d.message_ptrs = messages;
  // Without a flow control message the count is 2, so the null third slot is not read. Whether the
  // filter type needs one is not decided here.
  d.message_count = pFlowControlMsg != nullptr ? 3 : 2;
  d.creates = kKindFilter;
  CallResult r;
  int32_t st = RunCall(d, r);
  // The caller's filter ID changes only on success; a failed start leaves it as it was.
  if (st == STATUS_NOERROR) {
    *pFilterID = r.handle;
    Trace("PassThruStartMsgFilter write-filter filter=%lu", Ul(r.handle));
  }
  return TracedDone(__func__, st);
}

PASSTHRU_EXPORT int32_t PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
  return Done(__func__, Stop(j2534::kOpStopMsgFilter, ChannelID, FilterID, kKindFilter));
}

PASSTHRU_EXPORT int32_t PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                 uint32_t* pMsgID, uint32_t TimeInterval) {
  if (pMsg == nullptr || pMsgID == nullptr)
    return Done(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingPeriodic));
  CallDesc d = Desc(j2534::kOpStartPeriodicMsg, ChannelID, kKindChannel);
  // The request has no separate interval field in use here, so the interval travels in Timeout; it
  // does not limit how long this call waits.
  d.request.Timeout = TimeInterval;
  d.messages = pMsg;
  d.message_count = 1;
  d.creates = kKindPeriodic;
  CallResult r;
  int32_t st = RunCall(d, r);
  if (st == STATUS_NOERROR) *pMsgID = r.handle;
  return Done(__func__, st);
}

PASSTHRU_EXPORT int32_t PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
  return Done(__func__, Stop(j2534::kOpStopPeriodicMsg, ChannelID, MsgID, kKindPeriodic));
}

// Despite the parameter's name the handle may also be a device's: RunIoctl picks the accepted
// kinds by ID and makes all pointer checks, so none are repeated here.
PASSTHRU_EXPORT int32_t PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput,
                                      void* pOutput) {
  Trace("PassThruIoctl enter handle=%lu id=0x%lX input=%d output=%d", Ul(ChannelID), Ul(IoctlID),
        Given(pInput), Given(pOutput));
  return TracedDone(__func__, RunIoctl(ChannelID, IoctlID, pInput, pOutput));
}

PASSTHRU_EXPORT int32_t PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion,
                                            char* pDllVersion, char* pApiVersion) {
  // All three buffers are required, and they are filled together only on success, so a failure
  // leaves each of them untouched.
  if (pFirmwareVersion == nullptr || pDllVersion == nullptr || pApiVersion == nullptr)
    return Done(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingVersion));
  CallResult r;
  int32_t st = RunCall(Desc(j2534::kOpReadVersion, DeviceID, kKindDevice), r);
  if (st == STATUS_NOERROR) {
    CopyText(r.firmware, pFirmwareVersion);
    CopyText(r.dll, pDllVersion);
    CopyText(r.api, pApiVersion);
  }
  return Done(__func__, st);
}

// Reads the calling thread's text, so it must be called on the thread whose call failed. A
// successful query leaves the text as it is and can be repeated, while a null buffer replaces it
// with that refusal's own text.
PASSTHRU_EXPORT int32_t PassThruGetLastError(char* pErrorDescription) {
  if (pErrorDescription == nullptr)
    return Done(__func__, Refuse(ERR_NULL_PARAMETER, kErrMissingErrorBuffer));
  const char* text = ThreadError();
  // The caller's buffer must have room for the text and its NUL; its size is not known here.
  std::memcpy(pErrorDescription, text, std::strlen(text) + 1);
  return Done(__func__, STATUS_NOERROR);
}

PASSTHRU_EXPORT int32_t PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber,
                                                      uint32_t Voltage) {
  CallDesc d = Desc(j2534::kOpSetProgrammingVoltage, DeviceID, kKindDevice);
  // The pin number is no handle: object_kind stays 0, so Object goes out as a plain value. The
  // voltage likewise borrows the Flags field.
  d.request.Object = PinNumber;
  d.request.Flags = Voltage;
  CallResult r;
  return Done(__func__, RunCall(d, r));
}

}  // extern "C"

// An explicit unload (dlclose) closes the socket; at process exit the system does.
__attribute__((destructor)) static void UnloadLibrary() { ShutdownEngine(); }
