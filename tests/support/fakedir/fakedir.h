// A fake session directory for tests: a working directory on a TestServer (TLS with a test CA by
// default) whose answers can be replaced per operation.
//
// Default behaviour, under the base path "/dir":
//   create     POST   v1/sessions            a new session (relay and punch address from options)
//   join       POST   v1/sessions/{id}/join  the session with a fresh relay and punch key, no
//                                            owner key; 404 for an unknown ID
//   punch      POST   v1/sessions/{id}/punch owner key required (else 403): a fresh punch key
//   renew      POST   v1/sessions/{id}/renew owner key required: extends the expiry
//   delete     DELETE v1/sessions/{id}       owner key required: 204, the session is gone
//   authorize  POST   v1/relay/authorize     200 when the bearer token equals
//                                            options.authorize_token, else 403
// Script(op, handler) replaces one operation's answer; the request is still recorded.
//
// Thread safety: every method may be called from any thread while requests are served.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "fakedir/server.h"

namespace movra::fakedir {

enum class Op { kCreate, kJoin, kPunch, kRenew, kDelete, kAuthorize, kUnknown };

struct FakeDirectoryOptions {
  bool tls = true;
  std::string base_path = "/dir";
  std::string relay_address = "relay.test:9443";
  std::string punch_address = "punch.test:8443";
  std::chrono::seconds ttl{3600};
  std::string authorize_token = "relay-token";
};

class FakeDirectory {
 public:
  static core::Result<std::unique_ptr<FakeDirectory>> Start(FakeDirectoryOptions options = {});
  // The server's workers read the scripts and the sessions: it stops before they go.
  ~FakeDirectory() {
    if (server_) server_->Stop();
  }

  // The server's URL with the base path.
  std::string BaseURL() const;
  const std::string& CACertPEM() const { return server_->CACertPEM(); }
  TestServer& Server() { return *server_; }

  void Script(Op op, Handler handler);
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  std::vector<RecordedRequest> RequestsOf(Op op) const;
  size_t Count(Op op) const { return RequestsOf(op).size(); }
  // Which operation a request is, judged by method and path.
  Op Classify(const RecordedRequest& request) const;

 private:
  explicit FakeDirectory(FakeDirectoryOptions options) : options_(std::move(options)) {}
  Reply Default(Op op, const RecordedRequest& request);

  struct Session {
    std::string id, type, owner_key;
    std::chrono::system_clock::time_point expires;
  };

  FakeDirectoryOptions options_;
  std::unique_ptr<TestServer> server_;
  mutable std::mutex mu_;
  std::map<Op, Handler> scripts_;
  std::map<std::string, Session> sessions_;
};

}  // namespace movra::fakedir
