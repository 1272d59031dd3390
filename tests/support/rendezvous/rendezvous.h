// A fake hole-punching rendezvous for tests: HTTPS (test CA) and UDP on the same port number of
// 127.0.0.1 (or of Options::host).
//
//   POST /v1/punch/register  {session_id, session_type, key, role, attempt_id?, certificate?,
//                            proof?} -> {nonce, status}. Registrations with the same session ID,
//                            session type and attempt ID pair up, one per role (a second one of
//                            a role: 409). The probe key is drawn when the pair is complete.
//   UDP                      0x01 + the 32 nonce bytes: the sender's address becomes the
//                            registration's public address (the latest datagram wins).
//   POST /v1/punch/status    {token, verified?} -> {peer?, key?, certificate?, ready?}. The peer
//                            and key are reported once both public addresses are known; ready
//                            once both sides have said verified. Unknown token: 404.
//
// Hooks let a test change the answers; every registration's history (datagrams, status
// requests, what was answered) can be read back.
//
// Thread safety: every method may be called from any thread while the fake serves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "fakedir/server.h"
#include "net/sockaddr.h"
#include "net/udp.h"

namespace movra::rendezvous {

// One status request and what the fake answered.
struct StatusExchange {
  bool verified = false;  // the request's flag
  int http_status = 200;
  std::string peer;
  bool key = false;
  bool ready = false;
  std::chrono::steady_clock::time_point at;
};

struct Registration {
  std::string session_id, session_type, key, role, attempt_id;
  std::vector<uint8_t> certificate, proof;
  std::string body;  // the registration request as received
  std::string nonce, status;
  std::optional<net::SockAddr> public_address;
  int datagrams = 0;
  bool verified = false;
  std::vector<StatusExchange> exchanges;
};

// The answer to one status request before it goes out; a hook may change any of it. body, when
// set, is sent instead of the JSON made from the fields.
struct StatusAnswer {
  int http_status = 200;
  std::string peer;
  std::string key;
  std::vector<uint8_t> certificate;
  bool ready = false;
  std::optional<std::string> body;
};

// me: the asking registration (after its request was applied); n: its status request count,
// from 1.
using StatusHook = std::function<void(const Registration& me, int n, StatusAnswer& answer)>;
// Replaces the answer to a registration request when it returns a reply.
using RegisterHook =
    std::function<std::optional<fakedir::Reply>(const fakedir::RecordedRequest& request)>;

struct Options {
  // How long each status answer is held back.
  std::chrono::milliseconds status_delay{0};
  // The IPv4 address to serve on.
  std::string host = "127.0.0.1";
};

class FakeRendezvous {
 public:
  static core::Result<std::unique_ptr<FakeRendezvous>> Start(Options options = {});
  ~FakeRendezvous();
  FakeRendezvous(const FakeRendezvous&) = delete;
  FakeRendezvous& operator=(const FakeRendezvous&) = delete;

  int Port() const { return server_->Port(); }
  // "<host>:<port>", a punch address without a scheme.
  std::string PunchAddress() const;
  const std::string& CACertPEM() const { return server_->CACertPEM(); }
  fakedir::TestServer& Server() { return *server_; }

  void SetStatusHook(StatusHook hook);
  void SetRegisterHook(RegisterHook hook);

  std::vector<Registration> Registrations() const;
  // The registration of role in the first pair, if any.
  std::optional<Registration> Find(std::string_view role) const;
  // The most status requests of one registration that were in progress at once.
  int MaxConcurrentStatus() const;

  void Stop();

 private:
  explicit FakeRendezvous(Options options) : options_(options) {}
  fakedir::Reply Register(const fakedir::RecordedRequest& request);
  fakedir::Reply Status(const fakedir::RecordedRequest& request);
  void ServeUDP();

  struct Pair {
    std::map<std::string, size_t> by_role;  // role -> index in registrations_
    std::string probe_key;
  };

  const Options options_;
  std::unique_ptr<fakedir::TestServer> server_;
  std::shared_ptr<net::UDPConn> udp_;
  std::thread udp_thread_;

  mutable std::mutex mu_;
  std::vector<Registration> registrations_;
  std::map<std::string, Pair> pairs_;           // by session ID, type and attempt ID
  std::map<std::string, std::string> pair_of_;  // status token -> pair key
  StatusHook status_hook_;
  RegisterHook register_hook_;
  std::map<std::string, int> in_flight_;  // status token -> requests being answered
  int max_in_flight_ = 0;
};

}  // namespace movra::rendezvous
