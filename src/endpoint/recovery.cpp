// Between attempts and while the sharing adapter is gone: the wait between reconnection attempts
// and the task that reopens a lost sharing adapter once a period.
//
// The recovery task touches only the devices it was handed or opened, the Adapter, the Manager's
// log and the run's context (and the run's fixed GUID and reserved addresses); it returns the new
// device only through the hand-over channel. The run's device, frames and hand-over channel are
// changed on the run's task alone.

#include <algorithm>

#include "core/select.h"
#include "core/timer.h"
#include "endpoint/session_run.h"

namespace movra::endpoint {

std::optional<core::Error> SessionRun::WaitReconnect(core::Duration d) {
  core::Timer timer(d);
  while (true) {
    enum class Woke { kTimer, kDone, kRestored, kFailure } woke = Woke::kTimer;
    std::shared_ptr<Device> restored;
    std::optional<core::Error> failure;
    const core::Chan<core::Error> failures =
        frames_ ? frames_->Failure() : core::Chan<core::Error>();
    core::Select()
        .Timer(timer, [&] { woke = Woke::kTimer; })
        .Done(ctx_, [&] { woke = Woke::kDone; })
        .Recv(restored_device_,
              [&](std::optional<std::shared_ptr<Device>> device) {
                woke = Woke::kRestored;
                if (device) restored = std::move(*device);
              })
        .Recv(failures,
              [&](std::optional<core::Error> error) {
                woke = Woke::kFailure;
                failure = std::move(error);
              })
        .Run();
    switch (woke) {
      case Woke::kTimer:
      case Woke::kDone:
        timer.Stop();
        return std::nullopt;
      case Woke::kRestored:
        // Installed inactive: the forwarding loop makes it active.
        if (restored) InstallDevice(std::move(restored));
        break;
      case Woke::kFailure:
        if (!failure) break;
        if (!Server()) {
          timer.Stop();
          return failure;
        }
        RecoverServerDevice();
        break;
    }
  }
}

void SessionRun::RecoverServerDevice() {
  std::shared_ptr<Device> old = std::move(device_);
  std::unique_ptr<DeviceFrames> old_frames = std::move(frames_);
  if (old_frames) old_frames->Stop();
  manager_->Log(this, kLogAdapterLost);
  core::Chan<std::shared_ptr<Device>> handover(0);
  restored_device_ = handover;
  // A task before this one has handed its device over and is ending.
  for (auto& task : recovery_tasks_) task.join();
  recovery_tasks_.clear();
  recovery_tasks_.emplace_back(
      [this, old = std::move(old), old_frames = std::move(old_frames), handover]() mutable {
        RecoveryTask(std::move(old), std::move(old_frames), std::move(handover));
      });
}

void SessionRun::RecoveryTask(std::shared_ptr<Device> old, std::unique_ptr<DeviceFrames> old_frames,
                              core::Chan<std::shared_ptr<Device>> handover) {
  if (auto closed = CloseDevice(old, std::move(old_frames)); !closed) {
    manager_->Log(this, kLogOldDeviceCloseFailed);
  }
  old.reset();
  core::Ticker ticker(manager_->timings_.adapter_retry);
  // The text of the last refusal that reached the log ring: each refusal is logged once, and one
  // that the ring's rate rule turned away is tried again at the next tick.
  std::string logged;
  while (!ctx_.Err()) {
    if (auto opened = manager_->adapter_->OpenEthernet(ctx_, server_.GUID)) {
      std::shared_ptr<Device> device = std::move(*opened);
      auto checked = CheckRecoveredAddresses();
      if (checked) {
        bool taken = false;
        core::Select().Send(handover, device, [&] { taken = true; }).Done(ctx_).Run();
        if (!taken) (void)device->Close();
        break;
      }
      (void)device->Close();
      const std::string text = checked.error().Text();
      if (!ctx_.Err() && text != logged && manager_->Log(this, text)) logged = text;
    }
    core::Select().Ticker(ticker).Done(ctx_).Run();
  }
  ticker.Stop();
}

core::Status SessionRun::CheckRecoveredAddresses() {
  auto addresses = AdapterIPv4();
  if (!addresses) return core::Fail(addresses.error());
  for (const auto& address : *addresses) {
    if (InEthernetPool(address) &&
        std::find(reserved_ips_.begin(), reserved_ips_.end(), address) == reserved_ips_.end()) {
      return core::Fail(NewError(kCodeInvalidPool, kMsgRecoveredNewPoolIP));
    }
  }
  return core::Ok();
}

}  // namespace movra::endpoint
