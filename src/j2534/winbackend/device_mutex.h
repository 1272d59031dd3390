// The machine-wide device reservation: at most one J2534 sharing run per PC.
//
// A reservation is a platform::NamedMutex (an flock on a file in the run folder) taken without
// waiting: whoever holds it has the device; everyone else, in this process or another, is
// refused at once with the busy error. The kernel drops it when the holder's process ends in any
// way.
//
// The release function frees the reservation the first time it is called and does nothing
// afterwards, from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "platform/named_mutex.h"

namespace movra::winbackend {

inline constexpr std::string_view kDeviceMutexName = "Global\\Movra.RemoteJ2534.Device.04.04";
inline constexpr std::string_view kErrDeviceBusy = "本机已有正在共享的 J2534 设备";

// Matched with Is(): the device is reserved by someone else.
const core::Error& ErrDeviceBusy();

using ReleaseFunc = std::function<void()>;

// Takes the named mutex; `busy` when another holder has it or it may not be opened (the lock
// file belongs to someone this process may not reach). Other failures are returned.
core::Result<ReleaseFunc> ReserveNamedMutex(std::string_view name, const core::Error& busy,
                                            const platform::NamedMutexOptions& options);

// ReserveNamedMutex with the device mutex and ErrDeviceBusy.
core::Result<ReleaseFunc> AcquireDevice(const platform::NamedMutexOptions& options = {});

}  // namespace movra::winbackend
