/*
 * Serves one socket connection at a time on a thread of its own: it reads requests, logs them and
 * sends what the handler returns. The constructor listens before it starts the thread, so a client
 * can connect as soon as it returns. mu_ guards the handler, the log and the connection state
 * shared with the test's thread, and is released while the handler runs because Send takes it. The
 * destructor shuts the sockets down to wake the thread and joins it before it closes the listener.
 */
#include "scripted_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "j2534/passthru_api.h"

namespace movra::passthru::testing {

namespace {

// Feeds the request codec from a descriptor it does not own; Run closes it.
class FdReader : public j2534::WireReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  j2534::WireResult<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      // A result of 0 means the peer has closed. It is passed on as a count, not as an error.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR)
        return std::unexpected(j2534::WireError{j2534::WireError::Code::kStream, "read"});
    }
  }

 private:
  int fd_;
};

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    // send may take only part of the data, so the loop goes on from the first unsent byte.
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

j2534::Response ScriptedServer::Answer(const j2534::Request& request, uint32_t status) {
  j2534::Response r;
  r.ID = request.ID;
  r.Op = request.Op;
  r.Status = status;
  return r;
}

std::optional<j2534::Response> ScriptedServer::Device(const j2534::Request& q) {
  // Device is static and may run on the threads of several servers, so the counter and its lock
  // are shared by them all.
  static std::mutex mu;
  static uint32_t serial = 0;
  j2534::Response r = Answer(q);
  std::lock_guard lock(mu);
  switch (q.Op) {
    case j2534::kOpOpen:
      // One counter serves all four kinds of handle: a first open gives 0x1001 and the connect
      // after it 0x2002. Handles thus stay distinct after a reconnect too.
      r.Handle = 0x1000 + ++serial;
      break;
    case j2534::kOpConnect:
      r.Handle = 0x2000 + ++serial;
      break;
    case j2534::kOpStartMsgFilter:
      r.Handle = 0x3000 + ++serial;
      break;
    case j2534::kOpStartPeriodicMsg:
      r.Handle = 0x4000 + ++serial;
      break;
    case j2534::kOpReadVersion:
      r.Firmware = "fw 1.0";
      r.DLL = "dll 2.0";
      r.API = "04.04";
      break;
    case j2534::kOpReadMsgs:
      r.Status = ERR_BUFFER_EMPTY;
      r.Error = "Receive buffer is empty.";
      break;
    case j2534::kOpWriteMsgs:
      r.Count = q.Count;
      break;
    case j2534::kOpIoctl:
      switch (q.Ioctl) {
        case GET_CONFIG:
          for (const j2534::Config& c : q.Configs)
            r.Configs.push_back({c.Parameter, c.Parameter * 10});
          break;
        case READ_VBATT:
          r.Value = 12600;
          break;
        case READ_PROG_VOLTAGE:
          r.Value = 5000;
          break;
        case FIVE_BAUD_INIT: {
          j2534::Message m;
          for (uint32_t i = 0; i < q.Object; ++i) m.Data.push_back(static_cast<uint8_t>(0x8F + i));
          r.Messages.push_back(m);
          break;
        }
        case FAST_INIT:
          if (q.Object == 1) {
            j2534::Message m;
            m.ProtocolID = ISO14230;
            m.Data = {0xC1, 0x57, 0x8F};
            r.Messages.push_back(m);
          }
          break;
        case DICE_IOCTL_TEXT_QUERY_1:
        case DICE_IOCTL_TEXT_QUERY_2: {
          j2534::Message m;
          // The zero fill supplies the text's terminator, since the copy below takes the 11
          // characters alone.
          m.Data.assign(DICE_IOCTL_TEXT_SIZE, 0);
          std::memcpy(m.Data.data(), "DiCE-000123", 11);
          r.Messages.push_back(m);
          break;
        }
        default:
          r.Value = 0x55;
      }
      break;
  }
  return r;
}

ScriptedServer::ScriptedServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminator needs the last byte.
  if (listen_fd_ < 0 || path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("scripted server: socket");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("scripted server: bind " + path_ + ": " + std::strerror(errno));
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that Run, which checks it under the same lock after accept, cannot
    // take up a new connection unnoticed.
    stopping_ = true;
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

void ScriptedServer::Run() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    {
      std::lock_guard lock(mu_);
      // The destructor may have run its shutdown before conn_fd_ was set. Serving this connection
      // could then block in read and hold up the join.
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fd_ = fd;
      ++connections_;
    }
    cv_.notify_all();
    FdReader reader(fd);
    for (;;) {
      auto request = j2534::ReadRequest(reader);
      if (!request) break;
      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
        // A copy lets SetHandler replace the handler while this one runs; the change applies from
        // the next request.
        handler = handler_;
      }
      cv_.notify_all();
      if (auto response = handler(*request)) Send(*response);
    }
    // Closing and resetting under one lock keeps Send and Drop from using a descriptor number that
    // is closed or already reused.
    std::lock_guard lock(mu_);
    ::close(conn_fd_);
    conn_fd_ = -1;
    if (stopping_) return;
  }
}

void ScriptedServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ScriptedServer::Send(const j2534::Response& response) {
  auto payload = j2534::MarshalResponse(response);
  if (!payload) throw std::runtime_error("scripted server: invalid response");
  std::vector<uint8_t> frame(4);
  const auto n = static_cast<uint32_t>(payload->size());
  // The length goes first, low byte first: 300 bytes give 0x2C, 0x01, 0, 0.
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  frame.insert(frame.end(), payload->begin(), payload->end());
  SendRaw(frame);
}

void ScriptedServer::SendRaw(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mu_);
  if (conn_fd_ >= 0) WriteAll(conn_fd_, bytes.data(), bytes.size());
}

void ScriptedServer::Drop() {
  std::lock_guard lock(mu_);
  // shutdown only wakes the blocked read; Run then closes the descriptor itself and accepts the
  // next connection.
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

std::vector<j2534::Request> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so requests that have already arrived count; false
  // means the time ran out.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

int ScriptedServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace movra::passthru::testing
