// The loaded vendor library and everything the host keeps about it: the function table, the open
// device with its channels, filters and periodic messages behind virtual handles, and the
// translation of each call record into native PassThru arguments.
//
// The caller never sees the vendor's own IDs. Every new device, channel, filter and periodic
// handle is drawn from one 32-bit counter that starts at a secure random value and never hands
// out 0; it is not reset while the process lives. A handle is drawn only after the vendor call
// succeeded, and a failed vendor call never changes the tables, except ERR_DEVICE_NOT_CONNECTED,
// which forgets the open device with all it holds.
//
// Not thread-safe, on purpose: one thread loads, calls and frees the library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "j2534/hostruntime/host.h"
#include "j2534/passthru_api.h"
#include "j2534/wire.h"

namespace movra::hostruntime {

// Limits of the host's tables.
inline constexpr size_t kMaxChannels = 32;
inline constexpr size_t kMaxFilters = 256;
inline constexpr size_t kMaxPeriodic = 256;

// Where the parts of a counted IOCTL array (SBYTE_ARRAY, SCONFIG_LIST) sit in the buffer handed
// to the vendor: the 4-byte count at offset 0, then the pointer, then the elements.
struct IoctlArrayLayout {
  size_t pointer_offset;
  size_t pointer_size;
  size_t elements_offset;
};
// x86-64: the natural layout (pointer at 8, elements at 16) or, with compact arrays, the packed
// one (pointer at 4, elements at 12). i386: pointer at 4, elements at 8, whatever `compact` says.
IoctlArrayLayout HostIoctlArrayLayout(bool compact);

// One counted array: header and elements in one buffer, the header's pointer aimed at the
// elements (zero when the element area is empty).
class NativeIoctlArray {
 public:
  NativeIoctlArray(const IoctlArrayLayout& layout, uint32_t count, size_t element_bytes);
  void* Header() { return bytes(); }
  uint8_t* Elements() { return bytes() + layout_.elements_offset; }
  size_t ElementBytes() const { return element_bytes_; }
  // The count as it is now (the vendor may have written it).
  uint32_t Count() const;
  // Whether the pointer field still holds what was put there.
  bool PointerUnchanged() const;

 private:
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage_.data()); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(storage_.data()); }

  IoctlArrayLayout layout_;
  size_t element_bytes_;
  std::vector<uint64_t> storage_;  // 8-byte aligned
  std::vector<uint8_t> pointer_;   // the pointer field's bytes as written
};

// The 32-bit counter virtual handles are drawn from.
class HandleCounter {
 public:
  explicit HandleCounter(uint32_t start) : next_(start) {}
  // Adds 1; 0 is skipped.
  uint32_t Draw() {
    if (++next_ == 0) next_ = 1;
    return next_;
  }

 private:
  uint32_t next_;
};

// Call messages as native messages: at least one element, each zeroed and then filled. Refuses
// more than 32 messages ("批量消息数量无效") or a message above 4128 bytes
// ("消息 DataSize 超出缓冲区").
std::expected<std::vector<PASSTHRU_MSG>, std::string> InputMessages(
    std::span<const j2534::Message> messages);
// The first n native messages as call messages; a DataSize above 4128 is refused
// ("厂商驱动返回的 DataSize 超出缓冲区").
std::expected<std::vector<j2534::Message>, std::string> OutputMessages(const PASSTHRU_MSG* native,
                                                                       uint32_t n);

class VendorHost {
 public:
  // Loads the library at `dll` (absolute; it and its folders owned by root or this user and
  // writable by nobody else) after checking its architecture against this build, and resolves
  // the exports. The error's text is the reason the start-up response carries.
  static std::expected<std::unique_ptr<VendorHost>, std::string> Open(const HostFlags& flags,
                                                                      const HostSystem& system);
  // shutdown: PassThruClose of the open device (its result ignored), then the library is freed.
  ~VendorHost();
  VendorHost(const VendorHost&) = delete;
  VendorHost& operator=(const VendorHost&) = delete;

  // Executes one request; every refusal is a status in the response, whose ID and Op are the
  // request's.
  j2534::Response Execute(const j2534::Request& request);

 private:
  struct Channel {
    uint32_t id = 0;                        // the vendor's channel ID
    std::map<uint32_t, uint32_t> filters;   // virtual -> vendor filter ID
    std::map<uint32_t, uint32_t> periodic;  // virtual -> vendor periodic-message ID
  };
  struct Device {
    uint32_t id = 0;      // the vendor's device ID
    uint32_t handle = 0;  // its virtual handle
    std::map<uint32_t, Channel> channels;
  };
  using Function = void (*)();

  VendorHost(const HostSystem& system, void* library, uint32_t start);

  // The vendor call at table position `op` with `args`: VendorMS, Status, the last-error text
  // for a failure and the ERR_DEVICE_NOT_CONNECTED rule. ERR_NOT_SUPPORTED without a call when
  // the optional function is missing.
  template <class Fn, class... Args>
  int32_t Call(uint32_t op, j2534::Response& response, Args... args);
  std::string VendorString(std::span<const uint8_t> buffer) const;
  void Fail(j2534::Response& response, uint32_t status, std::string_view text) const;

  void OpenDevice(j2534::Response& response);
  void DeviceCall(const j2534::Request& request, j2534::Response& response);
  void ChannelCall(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void ReadMsgs(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void WriteMsgs(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void StartFilter(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void StartPeriodic(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void StopObject(const j2534::Request& request, Channel& channel, j2534::Response& response);

  void Ioctl(const j2534::Request& request, j2534::Response& response);
  void ConfigIoctl(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void ByteArrayIoctl(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void FastInit(const j2534::Request& request, Channel& channel, j2534::Response& response);
  void VendorIoctl(const j2534::Request& request, uint32_t vendor_id, j2534::Response& response);
  Channel* FindChannel(uint32_t handle);

  const HostSystem& system_;
  void* dll_;                                    // the dlopen handle
  Function api_[PASSTHRU_FUNCTION_COUNT + 1]{};  // by operation number; 0 unused
  HandleCounter next_;
  std::optional<Device> device_;
  std::optional<std::string> device_name_;  // in the system code set, without the NUL
  bool compact_ioctl_arrays_ = false;
};

// The one way into the vendor (see the class).
template <class Fn, class... Args>
int32_t VendorHost::Call(uint32_t op, j2534::Response& response, Args... args) {
  if (api_[op] == nullptr) {
    Fail(response, ERR_NOT_SUPPORTED, "厂商驱动未提供此功能");
    return ERR_NOT_SUPPORTED;
  }
  const auto fn = reinterpret_cast<Fn>(api_[op]);
  const auto started = std::chrono::steady_clock::now();
  const int32_t status = fn(args...);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  response.VendorMS = static_cast<uint32_t>(
      std::min<int64_t>(std::max<int64_t>(ms, 0), std::numeric_limits<uint32_t>::max()));
  response.Status = static_cast<uint32_t>(status);
  if (status != STATUS_NOERROR) {
    char text[PASSTHRU_TEXT_SIZE] = {};
    if (reinterpret_cast<PTGETLASTERROR>(api_[PASSTHRU_FUNCTION_COUNT])(text) == STATUS_NOERROR)
      response.Error = VendorString({reinterpret_cast<const uint8_t*>(text), sizeof text});
  }
  if (status == ERR_DEVICE_NOT_CONNECTED) device_.reset();
  return status;
}

}  // namespace movra::hostruntime
