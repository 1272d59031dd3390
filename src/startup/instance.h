// The single desktop instance of a user, and the hand-over of a second start to it.
//
// The instance is an flock(2) lock on "desktop.lock" and a Unix seqpacket socket
// "desktop.sock" in the user's runtime folder. The lock decides who owns the instance; the kernel
// drops it when the owner dies in any way, and the next owner removes the dead one's socket
// before binding its own, so a crashed owner leaves nothing that blocks a new start. A second
// start connects to the socket and sends one activation record (kActivationMagic, then the
// start's activation token), and ends; the owner's listener reads that record within a deadline
// and calls its callback. Only the same user or root may activate: the listener checks the
// sender's credentials (SO_PEERCRED) and the sender checks the owner's.
//
// The runtime folder is MOVRA_INSTANCE_DIR when that names an absolute folder (made when missing),
// else "$XDG_RUNTIME_DIR/movra" when XDG_RUNTIME_DIR names an absolute folder of this user that
// nobody else may enter, else "/tmp/movra-<uid>"; whichever is used, every
// folder on the way that the program relies on must be a real folder (not a link) owned by the
// user with no group or other access. A folder planted by someone else is refused, never used.
//
// Thread safety: the free functions may be called from any thread. A DesktopInstance is owned by
// one thread; Listen once; Close (also the destructor) from the owning thread; the callback runs
// on the listener's thread and must move its work elsewhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "platform/named_mutex.h"
#include "platform/unique_fd.h"

namespace movra::startup {

// The single-instance folder of its own (a second instance of the same user), see above.
inline constexpr const char* kInstanceDirEnv = "MOVRA_INSTANCE_DIR";

inline constexpr std::string_view kActivationMagic = "MOVRA-ACTIVATE-1\n";
// An activation record is the magic and a token of at most this many bytes (printable ASCII
// without blanks); a longer or odd token is dropped, the activation still counts.
inline constexpr size_t kMaxActivationToken = 256;
inline constexpr std::string_view kListenFailed = "等待 Movra 窗口唤回请求失败";
// The largest activation record the listener reads whole: a longer one is cut there.
inline constexpr size_t kMaxActivationRecord = kActivationMagic.size() + kMaxActivationToken + 1;

struct InstanceOptions {
  // The runtime folder; empty: RuntimeFolder() of the process's user and environment.
  std::filesystem::path folder;
  // How long the listener waits for a connected sender's record.
  std::chrono::milliseconds read_deadline{1000};
  // How long a start that lost the lock race keeps trying to reach the winner's socket.
  std::chrono::milliseconds race_wait{1000};
};

// The runtime folder for `uid` (created 0700 when missing), checked as described above.
// `getenv` reads one variable ("" when unset); empty: the process environment.
core::Result<std::filesystem::path> RuntimeFolder(
    uid_t uid, const std::function<std::string(const char*)>& getenv = {});

// The activation token this start was given by the desktop (XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID), or "".
std::string StartupToken(const std::function<std::string(const char*)>& getenv = {});

// Hands the start over to a running instance: true when an owner's socket took the activation
// record; false when no instance runs (no socket, or the dead owner's one). An owner of another
// user (not root) is an error.
core::Result<bool> SignalDesktopInstance(const InstanceOptions& options, std::string_view token);

// Reads one activation record as the listener received it: `received`, its first bytes (at most
// kMaxActivationRecord), of a record of `length` bytes. nullopt: no activation record, dropped;
// else the sender's token, or "" when it had none or it was too long or odd.
std::optional<std::string> ActivationRecordToken(std::string_view received, size_t length);

class DesktopInstance {
 public:
  // Called with the sender's token ("" when it had none or it was dropped).
  using Callback = std::function<void(const std::string& token)>;

  // Takes the instance. When another process holds it, activates that one with `token` and
  // returns nullptr (with the activation's error, if any).
  static core::Result<std::unique_ptr<DesktopInstance>> Acquire(const InstanceOptions& options,
                                                                std::string_view token);
  ~DesktopInstance() { Close(); }
  DesktopInstance(const DesktopInstance&) = delete;
  DesktopInstance& operator=(const DesktopInstance&) = delete;

  // Starts the listener task. A failed wait logs kListenFailed and ends the task; the instance
  // stays owned.
  core::Status Listen(Callback callback);
  // Ends the listener, removes the socket and releases the lock. Later calls do nothing.
  void Close();

  const std::filesystem::path& SocketPath() const { return socket_path_; }

 private:
  DesktopInstance(platform::NamedMutex lock, platform::UniqueFd listener,
                  std::filesystem::path socket_path, InstanceOptions options);
  void Serve(Callback callback);
  void Handle(int conn, const Callback& callback);

  platform::NamedMutex lock_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // an eventfd that ends the listener
  std::filesystem::path socket_path_;
  InstanceOptions options_;
  std::thread thread_;
};

}  // namespace movra::startup
