// A scripted stand-in for the program's local J2534 socket server: listens on a Unix socket,
// reads requests with the call record's codec and answers each through a handler, which may also
// hold a request and answer later (Send) or break the connection (Drop).
//
// One connection at a time, as the library opens one; after a drop it accepts the next. The
// handler runs on the server's thread; Send, Drop and the inspection calls are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "j2534/wire.h"

namespace movra::passthru::testing {

class ScriptedServer {
 public:
  using Handler = std::function<std::optional<j2534::Response>(const j2534::Request&)>;

  // A simple device: fixed remote handles (0x1000 + n for devices, 0x2000 + n channels, 0x3000 +
  // n filters, 0x4000 + n periodic messages), empty reads, full writes, and IOCTL answers of the
  // right shape.
  static std::optional<j2534::Response> Device(const j2534::Request& request);
  // The device's answer to `request` with only the echo fields set.
  static j2534::Response Answer(const j2534::Request& request, uint32_t status = 0);

  explicit ScriptedServer(std::string path, Handler handler = Device);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void SetHandler(Handler handler);
  void Send(const j2534::Response& response);
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Breaks the current connection.
  void Drop();

  std::vector<j2534::Request> Requests() const;
  // Waits (at most 10 s) until at least `n` requests have arrived.
  bool WaitForRequests(size_t n) const;
  int Connections() const;
  const std::string& path() const { return path_; }

 private:
  void Run();

  std::string path_;
  int listen_fd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  int conn_fd_ = -1;
  bool stopping_ = false;
  int connections_ = 0;
  std::vector<j2534::Request> requests_;
  std::thread thread_;
};

}  // namespace movra::passthru::testing
