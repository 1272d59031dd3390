// A scripted HTTP(S) server on the loopback address for tests of HTTP clients.
//
// Every request is recorded (method, path, headers that tests look at, body, arrival time) and
// answered by the handler routed to its method and path, or else by the fallback handler (404
// by default). Over TLS the server presents a certificate for 127.0.0.1, ::1 and localhost,
// issued by a throw-away CA whose certificate CACertPEM() gives; with client_ca set it requires
// a client certificate issued by that CA.
//
// A Reply may ask for a delay before it is sent; the wait ends early when the server stops, so a
// test never hangs on it. The server stops in its destructor.
//
// Thread safety: every method may be called from any thread while requests are being served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "testca/testca.h"

namespace movra::fakedir {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The first value of the header (letter case ignored), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  bool tls = true;
  // Require a client certificate issued by the test CA (TLS only).
  bool require_client_certificate = false;
  // The IPv4 address to listen on (a test's own namespace may offer another than loopback); the
  // certificate names it too.
  std::string host = "127.0.0.1";
};

class TestServer {
 public:
  static core::Result<std::unique_ptr<TestServer>> Start(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "https://127.0.0.1:<port>" (or http://).
  std::string URL() const;
  int Port() const { return port_; }
  const std::string& CACertPEM() const { return ca_.CertPEM(); }
  // A client certificate issued by the test CA.
  core::Result<testca::Issued> IssueClientCertificate() const;

  void Route(std::string method, std::string path, Handler handler);
  void SetFallback(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests were recorded; false when timeout passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void Stop();

 private:
  struct Impl;
  explicit TestServer(testca::CA ca);
  Reply Serve(RecordedRequest request);
  // Waits for d or until Stop; true when stopped.
  bool Sleep(std::chrono::milliseconds d);

  testca::CA ca_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = true;
  std::string host_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
};

}  // namespace movra::fakedir
