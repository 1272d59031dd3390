// The program's own TAP devices: slot names, the "managed" mark, the slot search and the
// machine-wide set-up lock.
//
// Slot 0 is the one device of the older client mode (OpenTAP); slots 1 to 16 give each session
// path its own device. A slot's device is the tap link named by SlotName(); the program marks the
// links it made with the alias "Movra TAP". Devices are not persistent: a link exists only while
// some process holds its descriptor, so an existing link of a slot normally means "in use".
//
// The slot search is pure: it is given the links found and the two operations that open an
// existing slot or create a free one, so tests drive it with fakes.
//
// Every choice and creation runs under the set-up lock, an flock(2) lock on a file in the run
// folder (platform::NamedMutex), so two processes never pick the same free slot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "endpoint/adapter.h"
#include "netadapter/link.h"
#include "platform/named_mutex.h"

namespace movra::netadapter {

inline constexpr std::string_view kManagedTAPAlias = "Movra TAP";
inline constexpr uint32_t kSessionSlots = 16;
inline constexpr std::string_view kTAPSetupMutex = "Global\\Movra.ManagedTAP";

inline constexpr std::string_view kCodeTAPBusy = "tap_busy";
inline constexpr std::string_view kMsgTAPBusy = "此 Movra TAP 正由其他连接使用";
inline constexpr std::string_view kCodeTAPPoolExhausted = "tap_pool_exhausted";
inline constexpr std::string_view kMsgTAPPoolExhausted =
    "Movra 虚拟网卡已全部分配，请断开一个网络会话后重试";
inline constexpr std::string_view kMsgTAPNameTaken = "Movra TAP 名称已被其他类型的网卡使用";
inline constexpr std::string_view kMsgTAPSlotTaken = "Movra TAP 设备 ID 已被其他设备占用";

// The one shared `tap_busy` error; the slot search recognises it by identity (Is).
const core::Error& ErrTAPBusy();

// The link name of a slot: "Movra-TAP" for 0 (link names cannot hold a blank), "Movra" for 1,
// "Movra-01" to "Movra-15" for 2 to 16. Empty for other slots.
std::string SlotName(uint32_t slot);
// The slot whose name is name (exact), if any.
std::optional<uint32_t> SlotOfName(std::string_view name);

// A link that bears a slot's name. `marked`: it is a tun/tap link with the program's alias.
struct TAPRegistration {
  LinkRow link;
  uint32_t slot = 0;
  bool marked = false;
};
// The links that bear a slot name, in the order given.
std::vector<TAPRegistration> TAPRegistrations(const std::vector<LinkRow>& links);

using DeviceResult = core::Result<std::unique_ptr<endpoint::Device>>;
using OpenExistingFunc = std::function<DeviceResult(const TAPRegistration&)>;
using CreateFunc = std::function<DeviceResult(uint32_t slot)>;

// The session slot search (the caller holds the set-up lock). Slots 1..16 in order: a slot with
// a marked link is opened with open_existing (success returns at once; a failure other than
// ErrTAPBusy is remembered when it is the first); a slot whose name an unmarked link bears is
// remembered as `adapter_unavailable` kMsgTAPSlotTaken; the first empty slot is remembered as
// free. Then: create the free slot, else the remembered failure, else `tap_pool_exhausted`.
// A later marked link of the same slot replaces an earlier one. A done context ends the search
// with its error.
DeviceResult OpenSessionSlot(const core::Context& ctx,
                             const std::vector<TAPRegistration>& registrations,
                             const OpenExistingFunc& open_existing, const CreateFunc& create);

// Takes the set-up lock, waiting while the context lives; the context's error when it ends. An
// failure to open the lock file is `osError` "创建 TAP 管理互斥锁".
core::Result<platform::NamedMutex> LockTAPSetup(const core::Context& ctx,
                                                const platform::NamedMutexOptions& options);

}  // namespace movra::netadapter
