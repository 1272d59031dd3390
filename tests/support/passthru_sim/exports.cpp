// The 14 PassThru exports of the simulated vendor library, and its loading and unloading.
//
// Each call logs one line (see inspect_log.h) with its arguments ("device", "channel", ...;
// pointers as true/false for given/null), what it returned and "status". Build variants leave
// out PassThruSetProgrammingVoltage (PTSIM_WITHOUT_SET_PROGRAMMING_VOLTAGE) or
// PassThruReadVersion (PTSIM_WITHOUT_READ_VERSION).
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "call.h"
#include "ioctl.h"
#include "j2534/passthru_api.h"
#include "sim.h"

namespace movra::passthru_sim {
namespace {

// OnLoad creates it and the exports reach it through TheSim(). It is a bare pointer so that
// OnUnload can leave the simulator allocated when a call has not come out yet.
Sim* g_sim = nullptr;

#if defined(PTSIM_WITHOUT_SET_PROGRAMMING_VOLTAGE)
// The load line carries this name, so a log shows which set of exports the library was built with.
constexpr const char* kVariant = "without-set-programming-voltage";
#elif defined(PTSIM_WITHOUT_READ_VERSION)
constexpr const char* kVariant = "without-read-version";
#else
constexpr const char* kVariant = "full";
#endif

// Bounds how many caller messages are read, both for the log and for sending. The limit is
// inclusive: 4096 passes, 4097 gives ERR_EXCEEDED_LIMIT before the array is touched.
constexpr uint32_t kMaxWriteCount = 4096;

// Gives the process's open descriptors as a JSON array such as [0,1,2,5], in the order readdir
// yields them. If the directory cannot be opened the result is [].
std::string OpenFdsJson() {
  std::string out = "[";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    bool first = true;
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and "..", which atoi would turn into 0 and so report as a descriptor 0.
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      // The directory stream has a descriptor of its own, which shows up in the listing but is
      // gone after closedir.
      if (fd == own) continue;
      if (!first) out.push_back(',');
      first = false;
      out += std::to_string(fd);
    }
    ::closedir(dir);
  }
  return out + "]";
}

// Runs inside dlopen, before the loader can call an export, so the exports may rely on g_sim. The
// log opens first, or the load line would be dropped; an open log's own descriptor is therefore
// among the listed ones. The script's error is read after Load(), and RunLoadFaults() comes last,
// when the load line is already written.
__attribute__((constructor)) void OnLoad() {
  OpenInspectLog();
  g_sim = new Sim;
  g_sim->Load();
  JsonLine line("load");
  line.Str("arch", sizeof(void*) == 8 ? "x64" : "x86").Str("variant", kVariant);
  line.Raw("fds", OpenFdsJson());
  if (!g_sim->script.error.empty()) line.Str("script_error", g_sim->script.error);
  WriteInspectLine(line);
  RunLoadFaults();
}

// The unload line has to come before CloseInspectLog(), because lines written after it are
// dropped.
__attribute__((destructor)) void OnUnload() {
  WriteInspectLine(JsonLine("unload"));
  // A call still inside (a hang) keeps the simulator: freeing it would pull memory from under it.
  if (g_sim->Shutdown()) {
    // Reached only when Shutdown() returns true; otherwise g_sim keeps pointing at the live
    // object.
    delete g_sim;
    g_sim = nullptr;
  }
  CloseInspectLog();
}

// Copies at most PASSTHRU_TEXT_SIZE - 1 bytes and then a NUL, so longer text is cut. The caller's
// buffer must not be null and must have room for PASSTHRU_TEXT_SIZE bytes; those after the NUL
// keep their old content.
void CopyText(char* out, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), PASSTHRU_TEXT_SIZE - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Checks a filter message against the channel: STATUS_NOERROR or why not.
int32_t CheckFilterMsg(const Channel& channel, const PASSTHRU_MSG& msg) {
  // Tested before the size, so a message wrong in both ways is reported as ERR_MSG_PROTOCOL_ID.
  if (msg.ProtocolID != channel.protocol) return ERR_MSG_PROTOCOL_ID;
  // Sizes 1 to 12 pass; 0 and 13 are refused.
  if (msg.DataSize == 0 || msg.DataSize > 12) return ERR_INVALID_MSG;
  return STATUS_NOERROR;
}

// StopMsgFilter and StopPeriodicMsg: forget one object of a channel.
template <class T>
int32_t StopObject(const char* op, const char* key, uint32_t channel_id, uint32_t object_id,
                   std::map<uint32_t, T> Channel::*objects, int32_t missing) {
  Call call(op);
  // The arguments are logged before anything can return, so the line has them for refused calls
  // too.
  call.Log().Num("channel", channel_id).Num(key, object_id);
  // An imposed result ends the call here, before the lock and the ID checks, and leaves the
  // simulator unchanged. The other exports follow the same order.
  if (auto imposed = call.Imposed()) return *imposed;
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  Channel* channel = sim.FindChannel(channel_id);
  if (channel == nullptr) return call.Return(ERR_INVALID_CHANNEL_ID, "ptsim: unknown channel ID");
  // The member pointer picks the channel's filters or its periodic messages. Only this channel's
  // map is searched, so an ID made on another channel is refused with `missing`, as is one already
  // stopped.
  if ((channel->*objects).erase(object_id) == 0)
    return call.Return(missing, std::string("ptsim: unknown ") + key + " ID");
  return call.Return(STATUS_NOERROR);
}

// False when no device is open, so callers may dereference sim.device once this holds. Needs
// sim.mu held, since another thread may close the device.
bool IsOpenDevice(const Sim& sim, uint32_t id) { return sim.device && sim.device->id == id; }

}  // namespace

// Does not check the pointer, so it may be used only after OnLoad has made the simulator and
// before OnUnload deletes it.
Sim& TheSim() { return *g_sim; }

}  // namespace movra::passthru_sim

using namespace movra::passthru_sim;

#pragma GCC visibility push(default)
extern "C" {

// Opens the one device the simulator has; a second open fails until PassThruClose. The name is
// checked before the in-use state, so a wrong name gives ERR_DEVICE_NOT_CONNECTED even while the
// device is open.
int32_t PassThruOpen(void* pName, uint32_t* pDeviceID) {
  Call call("Open");
  auto& log = call.Log();
  const char* name = static_cast<const char*>(pName);
  // Reads no more than 256 bytes in search of the NUL; a longer name is logged and compared by its
  // first 256.
  std::string name_text = name ? std::string(name, strnlen(name, 256)) : "";
  if (name) {
    log.Str("name", name_text);
  } else {
    log.Null("name");
  }
  log.Bool("device_id_ptr", pDeviceID != nullptr);
  if (auto imposed = call.Imposed()) return *imposed;
  if (pDeviceID == nullptr) return call.Return(ERR_NULL_PARAMETER, "ptsim: pDeviceID is null");
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  // Without a scripted name the device opens under whatever name is given, null included. With
  // one, null is tested apart because name_text is empty for null as well as for an empty name.
  if (sim.script.device_name && (name == nullptr || name_text != *sim.script.device_name))
    return call.Return(ERR_DEVICE_NOT_CONNECTED, "ptsim: no device of that name");
  if (sim.device) return call.Return(ERR_DEVICE_IN_USE, "ptsim: device already open");
  Device device;
  // The counter moves only on a successful open and is not reset by Close, so the first device
  // gets kDeviceIdBase + 1, the next kDeviceIdBase + 2, and a stale ID does not match the new
  // device.
  device.id = kDeviceIdBase + ++sim.opens;
  device.opened = Clock::now();
  sim.device = std::move(device);
  *pDeviceID = sim.device->id;
  log.Num("device", sim.device->id);
  return call.Return(STATUS_NOERROR);
}

int32_t PassThruClose(uint32_t DeviceID) {
  Call call("Close");
  call.Log().Num("device", DeviceID);
  if (auto imposed = call.Imposed()) return *imposed;
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  if (!IsOpenDevice(sim, DeviceID))
    return call.Return(ERR_INVALID_DEVICE_ID, "ptsim: unknown device ID");
  // The channels live inside the device, so their filters, periodic messages and queued input go
  // with it.
  sim.device.reset();
  // Wakes a PassThruReadMsgs that waits on one of those channels; it would otherwise sleep until
  // its time-out before noticing.
  sim.changed.notify_all();
  return call.Return(STATUS_NOERROR);
}

// Adds a channel to the open device. *pChannelID is written only after every check has passed, so
// a refused connect leaves the caller's variable alone.
int32_t PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                        uint32_t* pChannelID) {
  Call call("Connect");
  call.Log()
      .Num("device", DeviceID)
      .Num("protocol", ProtocolID)
      .Num("flags", Flags)
      .Num("baud", BaudRate)
      .Bool("channel_id_ptr", pChannelID != nullptr);
  if (auto imposed = call.Imposed()) return *imposed;
  if (pChannelID == nullptr) return call.Return(ERR_NULL_PARAMETER, "ptsim: pChannelID is null");
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  if (!IsOpenDevice(sim, DeviceID))
    return call.Return(ERR_INVALID_DEVICE_ID, "ptsim: unknown device ID");
  // SET_CONFIG puts a new DATA_RATE through this same check, so both ways of choosing a rate
  // accept the same values.
  if (int32_t st = CheckConnect(ProtocolID, Flags, BaudRate); st != STATUS_NOERROR)
    return call.Return(st, "ptsim: protocol, flags or baud rate refused");
  // Counts the channels before the new one: with a limit of 2 the second connect sees 1 and
  // passes, the third sees 2 and is refused.
  if (sim.device->channels.size() >= sim.script.channel_limit)
    return call.Return(ERR_EXCEEDED_LIMIT, "ptsim: too many channels");
  Channel channel;
  // Counted over the simulator's lifetime, not per device, so a channel ID is not given out again
  // after Disconnect or a reopen.
  channel.id = kChannelIdBase + ++sim.channels_made;
  channel.protocol = ProtocolID;
  channel.flags = Flags;
  channel.baud = BaudRate;
  // Also fixes which parameters the channel knows: GET_CONFIG and SET_CONFIG refuse one that has
  // no entry here.
  channel.config = DefaultConfig(ProtocolID, BaudRate);
  *pChannelID = channel.id;
  call.Log().Num("channel", channel.id);
  sim.device->channels.emplace(channel.id, std::move(channel));
  return call.Return(STATUS_NOERROR);
}

int32_t PassThruDisconnect(uint32_t ChannelID) {
  Call call("Disconnect");
  call.Log().Num("channel", ChannelID);
  if (auto imposed = call.Imposed()) return *imposed;
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  if (sim.FindChannel(ChannelID) == nullptr)
    return call.Return(ERR_INVALID_CHANNEL_ID, "ptsim: unknown channel ID");
  // Relies on the lookup above: a channel that was found belongs to the open device, so sim.device
  // is set.
  sim.device->channels.erase(ChannelID);
  // Lets a read that waits on this channel return ERR_INVALID_CHANNEL_ID at once.
  sim.changed.notify_all();
  return call.Return(STATUS_NOERROR);
}

// Hands over up to *pNumMsgs received messages, oldest first, and removes them from the queue. The
// count comes back through the same pointer, and the status depends on how many were wanted, how
// many came and whether a time-out was given.
int32_t PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                         uint32_t Timeout) {
  Call call("ReadMsgs");
  auto& log = call.Log();
  log.Num("channel", ChannelID).Num("timeout", Timeout).Bool("msgs_ptr", pMsg != nullptr);
  if (pNumMsgs) {
    log.Num("requested", *pNumMsgs);
  } else {
    log.Null("requested");
  }
  if (auto imposed = call.Imposed()) return *imposed;
  if (pMsg == nullptr || pNumMsgs == nullptr)
    return call.Return(ERR_NULL_PARAMETER, "ptsim: null message buffer or count");
  // The count is both input and output, so it is saved before being zeroed. The error returns
  // below then report 0 messages.
  const uint32_t wanted = *pNumMsgs;
  *pNumMsgs = 0;
  Sim& sim = TheSim();
  // A unique_lock, because the wait has to release the mutex; with it held throughout, no other
  // call could add messages or close the channel.
  std::unique_lock lock(sim.mu);
  // The pointer is not kept: the channel may be destroyed while the wait has the mutex released.
  if (sim.FindChannel(ChannelID) == nullptr)
    return call.Return(ERR_INVALID_CHANNEL_ID, "ptsim: unknown channel ID");
  const auto started = Clock::now();
  // With a Timeout of 0 the deadline has passed at once, so the call takes what is already queued.
  const auto deadline = started + std::chrono::milliseconds(Timeout);
  // Wait for all that is wanted, the time-out, or the channel going away.
  sim.changed.wait_until(lock, deadline, [&] {
    // Looked up again on each wake-up, since the channel may have gone since the last one.
    Channel* channel = sim.FindChannel(ChannelID);
    return channel == nullptr || sim.shutting_down || channel->rx.size() >= wanted;
  });
  log.Num(
      "waited_ms",
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  Channel* channel = sim.FindChannel(ChannelID);
  if (channel == nullptr)
    return call.Return(ERR_INVALID_CHANNEL_ID, "ptsim: channel closed while reading");
  // The queue can hold more than was wanted; the surplus stays for the next read.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(wanted, channel->rx.size()));
  for (uint32_t i = 0; i < n; ++i) {
    ToNative(channel->rx.front(), pMsg[i]);
    channel->rx.pop_front();
  }
  uint32_t data_size = 0;
  // Changes only the reported size of the first message, after its copy, and not the data bytes.
  if (n > 0 && call.Has(FaultAction::kDataSize, &data_size)) pMsg[0].DataSize = data_size;
  *pNumMsgs = call.Has(FaultAction::kOversize) ? wanted + 1 : n;
  // The logged count is the one the caller sees, which kOversize raises to wanted + 1. The
  // messages are listed by n, the number really written to the buffer.
  log.Num("count", *pNumMsgs).Raw("msgs", MsgsJson(pMsg, n));
  // For example, 3 wanted and none queued gives ERR_BUFFER_EMPTY, while asking for 0 messages
  // succeeds.
  if (n == 0 && wanted > 0) return call.Return(ERR_BUFFER_EMPTY, "ptsim: no message received");
  // With 3 wanted and 1 received, a Timeout of 100 gives ERR_TIMEOUT and still delivers the one
  // message; a Timeout of 0 gives STATUS_NOERROR.
  if (n < wanted && Timeout > 0)
    return call.Return(ERR_TIMEOUT, "ptsim: fewer messages than requested");
  return call.Return(STATUS_NOERROR);
}

int32_t PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                          uint32_t Timeout) {
  Call call("WriteMsgs");
  auto& log = call.Log();
  log.Num("channel", ChannelID).Num("timeout", Timeout).Bool("msgs_ptr", pMsg != nullptr);
  // The array is read for the log only when both pointers are given and the count is within
  // bounds; otherwise the line has neither field.
  if (pNumMsgs && pMsg && *pNumMsgs <= kMaxWriteCount) {
    log.Num("requested", *pNumMsgs).Raw("msgs", MsgsJson(pMsg, *pNumMsgs));
  }
  if (auto imposed = call.Imposed()) return *imposed;
  if (pMsg == nullptr || pNumMsgs == nullptr)
    return call.Return(ERR_NULL_PARAMETER, "ptsim: null message buffer or count");
  // Saved before zeroing, so a refusal further down reports that nothing was sent.
  const uint32_t given = *pNumMsgs;
  *pNumMsgs = 0;
  if (given > kMaxWriteCount) return call.Return(ERR_EXCEEDED_LIMIT, "ptsim: too many messages");
  Sim& sim = TheSim();
  // Held for the whole batch, so no other call that takes this lock comes between two of its
  // messages. Timeout is only logged, as nothing here waits.
  std::lock_guard lock(sim.mu);
  Channel* channel = sim.FindChannel(ChannelID);
  if (channel == nullptr) return call.Return(ERR_INVALID_CHANNEL_ID, "ptsim: unknown channel ID");
  uint32_t sent = 0;
  int32_t status = STATUS_NOERROR;
  // Stops at the first refused message, and those before it stay sent. With 3 given and the second
  // refused, sent is 1, and the caller gets that count along with the refusal's status.
  for (; sent < given; ++sent) {
    status = sim.CheckTx(*channel, pMsg[sent], false);
    if (status != STATUS_NOERROR) break;
    sim.Transmit(*channel, FromNative(pMsg[sent]));
  }
  *pNumMsgs = call.Has(FaultAction::kOversize) ? given + 1 : sent;
  log.Num("count", *pNumMsgs);
  return call.Return(status, status == STATUS_NOERROR ? "" : "ptsim: message refused");
}

int32_t PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, PASSTHRU_MSG* pMaskMsg,
                               PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                               uint32_t* pFilterID) {
  Call call("StartMsgFilter");
  auto& log = call.Log();
  log.Num("channel", ChannelID).Num("type", FilterType);
  // A null message is logged as null, so the line shows which of the three the caller left out.
  for (auto [key, msg] : {std::pair{"mask", pMaskMsg}, std::pair{"pattern", pPatternMsg},
                          std::pair{"flow", pFlowControlMsg}}) {
    if (msg) {
      log.Raw(key, MsgJson(*msg));
    } else {
      log.Null(key);
    }
  }
  log.Bool("filter_id_ptr", pFilterID != nullptr);
  if (auto imposed = call.Imposed()) return *imposed;
  // The flow-control message is left out of this test, because whether it must be null depends on
  // the filter type.
  if (pMaskMsg == nullptr || pPatternMsg == nullptr || pFilterID == nullptr)
    return call.Return(ERR_NULL_PARAMETER, "ptsim: null filter message or ID pointer");
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  Channel* channel = sim.FindChannel(ChannelID);
  if (channel == nullptr) return call.Return(ERR_INVALID_CHANNEL_ID, "ptsim: unknown channel ID");
  // The range test works because the pass, block and flow-control types have consecutive values.
  if (FilterType < PASS_FILTER || FilterType > FLOW_CONTROL_FILTER)
    return call.Return(ERR_NOT_SUPPORTED, "ptsim: unknown filter type");
  const bool flow = FilterType == FLOW_CONTROL_FILTER;
  if (flow && !IsIsoTp(channel->protocol))
    return call.Return(ERR_NOT_SUPPORTED, "ptsim: flow control needs an ISO 15765 channel");
  if (flow && pFlowControlMsg == nullptr)
    return call.Return(ERR_NULL_PARAMETER, "ptsim: flow-control message missing");
  if (!flow && pFlowControlMsg != nullptr)
    return call.Return(ERR_INVALID_MSG, "ptsim: flow-control message on a pass/block filter");
  // For pass and block filters the third entry repeats the mask, which keeps the null flow-control
  // pointer from being dereferenced.
  for (const PASSTHRU_MSG* msg : {pMaskMsg, pPatternMsg, flow ? pFlowControlMsg : pMaskMsg}) {
    if (int32_t st = CheckFilterMsg(*channel, *msg); st != STATUS_NOERROR)
      return call.Return(st, "ptsim: filter message refused");
  }
  // Flow-control filters match a CAN ID (4 bytes, 5 with an extended address).
  if (pMaskMsg->DataSize != pPatternMsg->DataSize ||
      (flow && ((pMaskMsg->DataSize != 4 && pMaskMsg->DataSize != 5) ||
                pFlowControlMsg->DataSize != pMaskMsg->DataSize)))
    return call.Return(ERR_INVALID_MSG, "ptsim: filter message sizes differ");
  if (channel->filters.size() >= sim.script.filter_limit)
    return call.Return(ERR_EXCEEDED_LIMIT, "ptsim: too many filters");
  Filter filter{FilterType, FromNative(*pMaskMsg), FromNative(*pPatternMsg),
                flow ? FromNative(*pFlowControlMsg) : Msg{}};
  // Numbered across all channels, so two channels do not share a filter ID.
  const uint32_t id = kFilterIdBase + ++sim.filters_made;
  channel->filters.emplace(id, std::move(filter));
  *pFilterID = id;
  log.Num("filter", id);
  return call.Return(STATUS_NOERROR);
}

int32_t PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
  return StopObject("StopMsgFilter", "filter", ChannelID, FilterID, &Channel::filters,
                    ERR_INVALID_FILTER_ID);
}

int32_t PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                 uint32_t TimeInterval) {
  Call call("StartPeriodicMsg");
  auto& log = call.Log();
  log.Num("channel", ChannelID).Num("interval", TimeInterval);
  if (pMsg) {
    log.Raw("msg", MsgJson(*pMsg));
  } else {
    log.Null("msg");
  }
  log.Bool("msg_id_ptr", pMsgID != nullptr);
  if (auto imposed = call.Imposed()) return *imposed;
  if (pMsg == nullptr || pMsgID == nullptr)
    return call.Return(ERR_NULL_PARAMETER, "ptsim: null message or ID pointer");
  // Both ends are allowed. This is tested before the channel is looked up, so a bad interval on an
  // unknown channel gives ERR_INVALID_TIME_INTERVAL.
  if (TimeInterval < 5 || TimeInterval > 65535)
    return call.Return(ERR_INVALID_TIME_INTERVAL, "ptsim: interval outside 5..65535 ms");
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  Channel* channel = sim.FindChannel(ChannelID);
  if (channel == nullptr) return call.Return(ERR_INVALID_CHANNEL_ID, "ptsim: unknown channel ID");
  // The same check as in PassThruWriteMsgs, which passes false as the last argument.
  if (int32_t st = sim.CheckTx(*channel, *pMsg, true); st != STATUS_NOERROR)
    return call.Return(st, "ptsim: periodic message refused");
  if (channel->periodic.size() >= sim.script.periodic_limit)
    return call.Return(ERR_EXCEEDED_LIMIT, "ptsim: too many periodic messages");
  const uint32_t id = kPeriodicIdBase + ++sim.periodics_made;
  // The time stored with the message lies one interval ahead: with 100 it is 100 ms from now, not
  // at once.
  channel->periodic.emplace(id, Periodic{FromNative(*pMsg), TimeInterval,
                                         Clock::now() + std::chrono::milliseconds(TimeInterval)});
  *pMsgID = id;
  log.Num("periodic", id);
  sim.EnsureScheduler();
  // Sent once the message is in the map, so a woken thread finds it there. A waiting
  // PassThruReadMsgs just tests its condition again and sleeps on.
  sim.changed.notify_all();
  return call.Return(STATUS_NOERROR);
}

int32_t PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
  return StopObject("StopPeriodicMsg", "periodic", ChannelID, MsgID, &Channel::periodic,
                    ERR_INVALID_MSG_ID);
}

// The first argument may be a device ID or a channel ID, hence "handle" in the log. RunIoctl
// checks for an imposed result and takes sim.mu itself, so neither may be done here.
int32_t PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput, void* pOutput) {
  Call call("Ioctl", IoctlID);
  call.Log().Num("handle", ChannelID).Num("ioctl", IoctlID);
  return RunIoctl(call, ChannelID, IoctlID, pInput, pOutput);
}

#ifndef PTSIM_WITHOUT_READ_VERSION
// All three buffers are required, each with room for PASSTHRU_TEXT_SIZE bytes; one null pointer
// refuses the call before any of them is written.
int32_t PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion,
                            char* pApiVersion) {
  Call call("ReadVersion");
  call.Log()
      .Num("device", DeviceID)
      .Bool("firmware_ptr", pFirmwareVersion != nullptr)
      .Bool("dll_ptr", pDllVersion != nullptr)
      .Bool("api_ptr", pApiVersion != nullptr);
  if (auto imposed = call.Imposed()) return *imposed;
  if (!pFirmwareVersion || !pDllVersion || !pApiVersion)
    return call.Return(ERR_NULL_PARAMETER, "ptsim: null version buffer");
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  if (!IsOpenDevice(sim, DeviceID))
    return call.Return(ERR_INVALID_DEVICE_ID, "ptsim: unknown device ID");
  CopyText(pFirmwareVersion, sim.script.firmware);
  CopyText(pDllVersion, sim.script.dll_version);
  CopyText(pApiVersion, sim.script.api_version);
  return call.Return(STATUS_NOERROR);
}
#endif

// Needs no open device and does not take sim.mu, so a host can ask for the reason after a failed
// PassThruOpen.
int32_t PassThruGetLastError(char* pErrorDescription) {
  Call call("GetLastError");
  const std::string text = LastErrorText();  // before a fault could change it
  call.Log().Bool("buffer_ptr", pErrorDescription != nullptr);
  if (auto imposed = call.Imposed()) return *imposed;
  if (pErrorDescription == nullptr) return call.Return(ERR_NULL_PARAMETER, "ptsim: null buffer");
  CopyText(pErrorDescription, text);
  call.Log().Str("text", text);
  return call.Return(STATUS_NOERROR);
}

#ifndef PTSIM_WITHOUT_SET_PROGRAMMING_VOLTAGE
// Checks the device, then the pin, then the voltage, and stores nothing until all have passed.
int32_t PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage) {
  Call call("SetProgrammingVoltage");
  call.Log().Num("device", DeviceID).Num("pin", PinNumber).Num("voltage", Voltage);
  if (auto imposed = call.Imposed()) return *imposed;
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  if (!IsOpenDevice(sim, DeviceID))
    return call.Return(ERR_INVALID_DEVICE_ID, "ptsim: unknown device ID");
  static constexpr uint32_t kPins[] = {0, 6, 9, 11, 12, 13, 14, 15};
  if (std::find(std::begin(kPins), std::end(kPins), PinNumber) == std::end(kPins))
    return call.Return(ERR_PIN_INVALID, "ptsim: no such programming pin");
  // Pin 15 is the reverse of the others: it accepts SHORT_TO_GROUND or VOLTAGE_OFF and no real
  // voltage.
  if (Voltage == SHORT_TO_GROUND && PinNumber != 15)
    return call.Return(ERR_PIN_INVALID, "ptsim: only pin 15 shorts to ground");
  // Off and short are special values, so they skip the range test. Only a real voltage reaches
  // prog_voltage_mv, which READ_PROG_VOLTAGE returns; the line after this block records all three
  // kinds for the pin.
  if (Voltage != VOLTAGE_OFF && Voltage != SHORT_TO_GROUND) {
    if (PinNumber == 15) return call.Return(ERR_PIN_INVALID, "ptsim: pin 15 takes no voltage");
    if (Voltage < 5000 || Voltage > 20000)
      return call.Return(ERR_EXCEEDED_LIMIT, "ptsim: voltage outside 5000..20000 mV");
    sim.device->prog_voltage_mv = Voltage;
  }
  sim.device->pin_voltage[PinNumber] = Voltage;
  return call.Return(STATUS_NOERROR);
}
#endif

}  // extern "C"
#pragma GCC visibility pop
