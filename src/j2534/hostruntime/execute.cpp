// Dispatch of one request, and the device and channel operations.
#include <cstring>

#include "j2534/hostruntime/vendor_host.h"

namespace movra::hostruntime {

using j2534::Request;
using j2534::Response;

// The response starts with the request's ID and Op, so a refusal still matches the call it
// answers. Open is taken before the device check because it has to work while no device exists.
// The other operations go to a helper that fills in this same response.
j2534::Response VendorHost::Execute(const Request& request) {
  Response response;
  response.ID = request.ID;
  response.Op = request.Op;
  if (request.Op == j2534::kOpOpen) {
    OpenDevice(response);
    return response;
  }
  // Past this guard device_ is set, and DeviceCall, ChannelCall and Ioctl dereference it without
  // testing again. A request that follows a successful close ends here until the next open.
  if (!device_) {
    Fail(response, ERR_INVALID_DEVICE_ID, "设备已关闭，请重新调用 PassThruOpen");
    return response;
  }
  switch (request.Op) {
    case j2534::kOpClose:
    case j2534::kOpConnect:
    case j2534::kOpReadVersion:
    case j2534::kOpSetProgrammingVoltage:
      // The comparison is with the handle the host drew at open, not with the id the driver gave.
      // The vendor's own id is kept in device_->id and does not go into the response.
      if (request.Handle != device_->handle) {
        Fail(response, ERR_INVALID_DEVICE_ID, "DeviceID 无效");
      } else {
        DeviceCall(request, response);
      }
      break;
    case j2534::kOpDisconnect:
    case j2534::kOpReadMsgs:
    case j2534::kOpWriteMsgs:
    case j2534::kOpStartMsgFilter:
    case j2534::kOpStopMsgFilter:
    case j2534::kOpStartPeriodicMsg:
    case j2534::kOpStopPeriodicMsg:
      // The handle is resolved once and the channel passed on by reference. That reference points
      // into the device's channel table, so it lasts until the channel is erased or the device is
      // reset.
      if (Channel* channel = FindChannel(request.Handle)) {
        ChannelCall(request, *channel, response);
      } else {
        Fail(response, ERR_INVALID_CHANNEL_ID, "ChannelID 无效");
      }
      break;
    // An IOCTL may address the device or a channel depending on its number, so Ioctl resolves the
    // handle itself.
    case j2534::kOpIoctl:
      Ioctl(request, response);
      break;
    default:
      Fail(response, ERR_NOT_SUPPORTED, "不支持的 J2534 操作");
      break;
  }
  return response;
}

// Returns a pointer into the table, or null for an unknown handle or when no device is open. Do
// not keep it past the request: a later disconnect or close destroys the entry.
VendorHost::Channel* VendorHost::FindChannel(uint32_t handle) {
  if (!device_) return nullptr;
  auto it = device_->channels.find(handle);
  return it == device_->channels.end() ? nullptr : &it->second;
}

void VendorHost::OpenDevice(Response& response) {
  if (device_) {
    Fail(response, ERR_DEVICE_IN_USE, "设备已打开");
    return;
  }
  // The name with its terminating NUL, or a null pointer.
  std::string name;
  // The driver's parameter is a plain pointer, so it gets a local copy to point at, and anything
  // it writes there does not reach device_name_.
  if (device_name_) name = *device_name_;
  uint32_t id = 0;
  void* name_ptr = device_name_ ? name.data() : nullptr;
  if (Call<PTOPEN>(j2534::kOpOpen, response, name_ptr, &id) != STATUS_NOERROR) return;
  // Stored after the driver has accepted the open, with a fresh handle and no channels. A failed
  // open leaves device_ unset and draws no handle, so the parent can try again.
  device_ = Device{id, next_.Draw(), {}};
  response.Handle = device_->handle;
}

// Expects an open device and a handle that Execute has already matched against it.
void VendorHost::DeviceCall(const Request& request, Response& response) {
  const uint32_t device = device_->id;
  switch (request.Op) {
    case j2534::kOpClose:
      // The channels live inside the device, so the reset drops their handles, filters and
      // periodic messages in one go. If the driver refuses the close, everything stays and the
      // parent can repeat the call.
      if (Call<PTCLOSE>(j2534::kOpClose, response, device) == STATUS_NOERROR) device_.reset();
      return;
    case j2534::kOpConnect: {
      // Checked before the driver is called, so a connection over the limit is never opened on its
      // side and there is nothing to undo.
      if (device_->channels.size() >= kMaxChannels) {
        Fail(response, ERR_EXCEEDED_LIMIT, "通道数量超出上限");
        return;
      }
      uint32_t id = 0;
      if (Call<PTCONNECT>(j2534::kOpConnect, response, device, request.Protocol, request.Flags,
                          request.Rate, &id) != STATUS_NOERROR)
        return;
      // Drawn after success, so a failed connect uses up no handle. The new entry pairs this
      // handle with the driver's id and starts without filters or periodic messages.
      const uint32_t handle = next_.Draw();
      device_->channels[handle] = Channel{id, {}, {}};
      response.Handle = handle;
      return;
    }
    case j2534::kOpReadVersion: {
      // Zeroed first because VendorString is given the full size of each buffer, whatever length
      // the driver wrote. Without it, the bytes after a short text would be leftovers of the
      // stack.
      char versions[3][PASSTHRU_TEXT_SIZE] = {};
      if (Call<PTREADVERSION>(j2534::kOpReadVersion, response, device, versions[0], versions[1],
                              versions[2]) != STATUS_NOERROR)
        return;
      const auto text = [&](int i) {
        return VendorString({reinterpret_cast<const uint8_t*>(versions[i]), PASSTHRU_TEXT_SIZE});
      };
      response.Firmware = text(0);
      response.DLL = text(1);
      response.API = text(2);
      return;
    }
    case j2534::kOpSetProgrammingVoltage:
      // Object carries the pin number and Flags the voltage. There is no output beyond the status,
      // so the returned value is not looked at.
      Call<PTSETPROGRAMMINGVOLTAGE>(j2534::kOpSetProgrammingVoltage, response, device,
                                    request.Object, request.Flags);
      return;
    default:
      return;
  }
}

void VendorHost::ChannelCall(const Request& request, Channel& channel, Response& response) {
  switch (request.Op) {
    case j2534::kOpDisconnect: {
      // The erase below destroys the entry that channel refers to, so nothing may touch channel
      // after it. A failed disconnect keeps the entry and its handle usable.
      const uint32_t id = channel.id;
      if (Call<PTDISCONNECT>(j2534::kOpDisconnect, response, id) == STATUS_NOERROR)
        device_->channels.erase(request.Handle);
      return;
    }
    case j2534::kOpReadMsgs:
      ReadMsgs(request, channel, response);
      return;
    case j2534::kOpWriteMsgs:
      WriteMsgs(request, channel, response);
      return;
    case j2534::kOpStartMsgFilter:
      StartFilter(request, channel, response);
      return;
    case j2534::kOpStartPeriodicMsg:
      StartPeriodic(request, channel, response);
      return;
    case j2534::kOpStopMsgFilter:
    case j2534::kOpStopPeriodicMsg:
      StopObject(request, channel, response);
      return;
    default:
      return;
  }
}

void VendorHost::ReadMsgs(const Request& request, Channel& channel, Response& response) {
  if (request.Count > j2534::kMaxMessages || request.Timeout > j2534::kMaxTimeout) {
    Fail(response, ERR_EXCEEDED_LIMIT, "读消息批量数量或超时超出上限");
    return;
  }
  // At least one element, so the driver gets a real address even when Count is 0. The count passed
  // with it is still 0.
  std::vector<PASSTHRU_MSG> buffer(std::max<uint32_t>(1, request.Count));
  std::memset(buffer.data(), 0, buffer.size() * sizeof(PASSTHRU_MSG));
  uint32_t count = request.Count;
  Call<PTREADMSGS>(j2534::kOpReadMsgs, response, channel.id, buffer.data(), &count,
                   request.Timeout);
  // Whatever the status: a time-out or a buffer status still carries what was read.
  if (count > request.Count) {
    Fail(response, ERR_FAILED, "厂商驱动返回的读消息数量超出缓冲区");
    return;
  }
  auto messages = OutputMessages(buffer.data(), count);
  if (!messages) {
    Fail(response, ERR_FAILED, messages.error());
    return;
  }
  response.Count = count;
  response.Messages = std::move(*messages);
}

void VendorHost::WriteMsgs(const Request& request, Channel& channel, Response& response) {
  if (request.Count > j2534::kMaxMessages || request.Timeout > j2534::kMaxTimeout) {
    Fail(response, ERR_EXCEEDED_LIMIT, "写消息批量数量或超时超出上限");
    return;
  }
  // Count is what the driver will believe about the array's length. A Count of 3 with two messages
  // would send it past the end.
  if (request.Count != request.Messages.size()) {
    Fail(response, ERR_INVALID_MSG, "写消息数量与数组不一致");
    return;
  }
  auto native = InputMessages(request.Messages);
  if (!native) {
    Fail(response, ERR_INVALID_MSG, native.error());
    return;
  }
  // Goes in as the number to send and comes back as the number sent. It is reported whatever the
  // status: if 5 were asked for and the driver timed out after 2, the response says 2.
  uint32_t count = request.Count;
  Call<PTWRITEMSGS>(j2534::kOpWriteMsgs, response, channel.id, native->data(), &count,
                    request.Timeout);
  if (count > request.Count) {
    Fail(response, ERR_FAILED, "厂商驱动返回的写消息数量超出输入数量");
    return;
  }
  response.Count = count;
}

// The messages are taken by position: mask, pattern and, when there are three, flow control. Flags
// holds the filter type.
void VendorHost::StartFilter(const Request& request, Channel& channel, Response& response) {
  if (request.Messages.size() < 2 || request.Messages.size() > 3) {
    Fail(response, ERR_INVALID_MSG, "消息过滤参数数量无效");
    return;
  }
  if (channel.filters.size() >= kMaxFilters) {
    Fail(response, ERR_EXCEEDED_LIMIT, "消息过滤数量超出上限");
    return;
  }
  auto native = InputMessages(request.Messages);
  if (!native) {
    Fail(response, ERR_INVALID_MSG, native.error());
    return;
  }
  PASSTHRU_MSG* flow = request.Messages.size() == 3 ? &(*native)[2] : nullptr;
  uint32_t id = 0;
  if (Call<PTSTARTMSGFILTER>(j2534::kOpStartMsgFilter, response, channel.id, request.Flags,
                             &(*native)[0], &(*native)[1], flow, &id) != STATUS_NOERROR)
    return;
  const uint32_t handle = next_.Draw();
  // The table maps the host's handle to the driver's id. StopObject uses it to translate back.
  channel.filters[handle] = id;
  response.Handle = handle;
}

// Takes exactly one message. The request's Timeout field serves as the sending interval here.
void VendorHost::StartPeriodic(const Request& request, Channel& channel, Response& response) {
  if (request.Messages.size() != 1) {
    Fail(response, ERR_INVALID_MSG, "周期消息参数数量无效");
    return;
  }
  if (channel.periodic.size() >= kMaxPeriodic) {
    Fail(response, ERR_EXCEEDED_LIMIT, "周期消息数量超出上限");
    return;
  }
  auto native = InputMessages(request.Messages);
  if (!native) {
    Fail(response, ERR_INVALID_MSG, native.error());
    return;
  }
  uint32_t id = 0;
  if (Call<PTSTARTPERIODICMSG>(j2534::kOpStartPeriodicMsg, response, channel.id, native->data(),
                               &id, request.Timeout) != STATUS_NOERROR)
    return;
  const uint32_t handle = next_.Draw();
  channel.periodic[handle] = id;
  response.Handle = handle;
}

// Serves both stop operations, which differ in the table searched, the error given for an unknown
// handle and the driver function called. Object names the filter or periodic message; the channel
// was found from Handle.
void VendorHost::StopObject(const Request& request, Channel& channel, Response& response) {
  const bool filter = request.Op == j2534::kOpStopMsgFilter;
  auto& objects = filter ? channel.filters : channel.periodic;
  auto it = objects.find(request.Object);
  if (it == objects.end()) {
    Fail(response, filter ? ERR_INVALID_FILTER_ID : ERR_INVALID_MSG_ID, "过滤器或周期消息 ID 无效");
    return;
  }
  const uint32_t channel_id = channel.id, vendor_id = it->second;
  const int32_t status =
      filter ? Call<PTSTOPMSGFILTER>(j2534::kOpStopMsgFilter, response, channel_id, vendor_id)
             : Call<PTSTOPPERIODICMSG>(j2534::kOpStopPeriodicMsg, response, channel_id, vendor_id);
  // Erased on success alone, so after a failed stop the same handle can be used to try again, and
  // the entry still counts towards its limit.
  if (status == STATUS_NOERROR) objects.erase(request.Object);
}

}  // namespace movra::hostruntime
