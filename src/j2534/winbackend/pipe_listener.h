// The local endpoints that the program's PassThru library connects to.
//
// The library talks to the program over a Unix-domain stream socket in the run folder: the
// default pipe "<run root>/Movra.J2534.0404", and one pipe per extra remote share (a mapping),
// "<run root>/Movra.J2534.0404.<16 hex digits of the mapping ID>".
//
// What a listener promises:
//  - Only root and the desktop user may use it. The socket node is created with mode 0600 and
//    belongs to the desktop user (a listener running as root hands it over before it listens), so
//    the kernel already refuses other users at connect; the peer's credentials (SO_PEERCRED) are
//    checked again on every accept: a connection from anyone else is closed at once and never
//    handed out. Unix sockets never reach another PC.
//  - First instance: a listener is the only server of its name. A socket file that is there
//    already is removed only when it belongs to this user or the desktop user and nobody answers
//    on it (left behind by a listener that died); anything else makes the listen fail with
//    "打开本机 J2534 命名管道: ...". Set-up and removal of the name are serialised across
//    processes by a lock file in the run folder, so two programs never remove each other's
//    socket.
//  - Close wakes an Accept that waits (it fails with core::ErrClosed()) and removes the socket
//    name, if it is still this listener's; a second Close returns core::ErrClosed().
//    Connections already accepted live on; their owners close them.
//  - An accepted connection is a net::Conn (reads, writes and deadlines as for every Conn) whose
//    local and remote addresses both are the pipe's address, network "unix".
//
// Thread safety: all methods may be called from any thread; one Accept runs at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "net/conn.h"
#include "net/listener.h"

namespace movra::net {
class SocketFd;
}

namespace movra::winbackend {

inline constexpr std::string_view kPipeName = "Movra.J2534.0404";
// The lock file ("<run root>/<name>.lock") that serialises set-up and removal of pipe names.
inline constexpr std::string_view kPipeLockName = "Movra.J2534.Pipes";

inline constexpr std::string_view kErrOpenPipeFormat = "打开本机 J2534 命名管道: %w";
inline constexpr std::string_view kErrInvalidMappingID = "invalid J2534 mapping ID";

struct PipeOptions {
  std::filesystem::path run_root = "/run/movra";
  // The user admitted besides root, who also owns the socket node; empty: the real user of this
  // process. A listener that is not root can only give the node to itself (else the listen fails).
  std::optional<uid_t> desktop_uid;
};

// <run root>/Movra.J2534.0404, or with a mapping ID <run root>/Movra.J2534.0404.<ID>.
std::filesystem::path PipePath(const PipeOptions& options, std::string_view mapping_id = {});

class PipeListener final : public net::Listener {
 public:
  // Listens on the socket at `path` (the first-instance rule above). Every failure reads
  // "打开本机 J2534 命名管道: <cause>".
  static core::Result<std::shared_ptr<PipeListener>> Listen(const std::filesystem::path& path,
                                                            const PipeOptions& options);
  ~PipeListener() override;

  // The next admitted client; core::ErrClosed() once the listener is closed.
  core::Result<net::ConnPtr> Accept() override;
  core::Status Close() override;
  net::Addr Address() const override { return address_; }

 private:
  struct Name;
  PipeListener(std::shared_ptr<net::SocketFd> fd, net::Addr address, std::unique_ptr<Name> name,
               PipeOptions options, uid_t desktop_uid);
  bool Admitted(int fd) const;

  std::shared_ptr<net::SocketFd> fd_;
  const net::Addr address_;
  std::unique_ptr<Name> name_;  // the socket node this listener made
  const PipeOptions options_;
  const uid_t desktop_uid_;
  std::mutex accept_mu_;  // one Accept waits at a time (one waiter per direction)
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
};

// The default pipe.
core::Result<std::shared_ptr<PipeListener>> ListenPipe(const PipeOptions& options = {});
// The pipe of a mapping; kErrInvalidMappingID unless the ID is 16 lower-case hex digits.
core::Result<std::shared_ptr<PipeListener>> ListenSessionPipe(std::string_view mapping_id,
                                                              const PipeOptions& options = {});

}  // namespace movra::winbackend
