/*
 * Turns a platform named mutex, tried once without waiting, into a release function that carries
 * the lock with it.
 */
#include "j2534/winbackend/device_mutex.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sys_error.h"

namespace movra::winbackend {

const core::Error& ErrDeviceBusy() {
  // Built once, on the first call, so every caller gets the same error object to return or match.
  static const core::Error& kErr = core::Lasting(core::Error::New(std::string(kErrDeviceBusy)));
  return kErr;
}

core::Result<ReleaseFunc> ReserveNamedMutex(std::string_view name, const core::Error& busy,
                                            const platform::NamedMutexOptions& options) {
  auto mutex = platform::NamedMutex::TryLock(name, options);
  if (!mutex) {
    const int err = platform::ErrnoOf(mutex.error());
    if (mutex.error().Is(platform::ErrMutexBusy()) || err == EACCES || err == EPERM)
      return core::Fail(busy);
    return core::Fail(mutex.error());
  }
  struct Held {
    explicit Held(platform::NamedMutex m) : mutex(std::move(m)) {}
    std::mutex mu;
    platform::NamedMutex mutex;
  };
  // All copies of the ReleaseFunc share this one lock, which lives until the last copy is gone; mu
  // keeps two threads from unlocking at the same time.
  auto held = std::make_shared<Held>(std::move(*mutex));
  return ReleaseFunc([held] {
    std::lock_guard lock(held->mu);
    held->mutex.Unlock();
  });
}

core::Result<ReleaseFunc> AcquireDevice(const platform::NamedMutexOptions& options) {
  return ReserveNamedMutex(kDeviceMutexName, ErrDeviceBusy(), options);
}

}  // namespace movra::winbackend
