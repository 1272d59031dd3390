// The one-shot loopback HTTP server that receives the browser's redirect after a Google sign-in.
//
// It listens only where the caller's listener does (127.0.0.1 and a port the system chose) and
// answers every request with AnswerGoogleCallback: GET with the exact Host "127.0.0.1:<port>" and
// the exact path, one "state" equal to the attempt's, then the fixed callback page. The first
// request that carries an outcome (a code or a refusal) posts it to Results(); later ones get the
// page and are dropped.
//
// Each connection gets one request: its whole header must arrive within header_read (one
// deadline for all of it, so a client trickling bytes cannot hold a connection) and within
// kMaxCallbackHeader bytes; the answer must leave within write_timeout. At most
// kMaxCallbackConnections are served at once, further ones are closed unread.
//
// Thread safety: Start and Close from the owner's thread; Results and Ended from any thread.
// Close (also the destructor) closes the listener and every open connection and returns once
// every task of the server has ended.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/chan.h"
#include "core/error.h"
#include "net/tcp.h"

namespace movra::workspace {

inline constexpr std::string_view kGoogleCallbackPath = "/oauth/google/callback";
inline constexpr size_t kMaxCallbackHeader = 8192;
inline constexpr size_t kMaxCallbackCode = 4096;
inline constexpr size_t kMaxCallbackConnections = 8;

// The page shown for every accepted callback, success or not (439 bytes), and its script.
extern const std::string_view kGoogleCallbackPage;
extern const std::string_view kGoogleCallbackScript;
// "default-src 'none'; script-src 'sha256-<Base64 of the script's SHA-256>'; base-uri 'none';
// frame-ancestors 'none'".
std::string GoogleCallbackCSP();

struct CallbackRequest {
  std::string method;
  std::string target;              // as on the request line: path and query
  std::vector<std::string> hosts;  // every Host header's value
};

struct CallbackReply {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // The sign-in outcome this request carries: the code, or "GoogleAuthCanceled" /
  // "GoogleAuthFailed". nullopt: the request is refused and the wait goes on.
  std::optional<core::Result<std::string>> outcome;
};

// Decodes "a=b&c=d" in order ("+" as a space); a bad escape or a semicolon refuses the query.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseCallbackQuery(
    std::string_view query);

// The answer to one request, for the listener's address expected_host and the attempt's state.
CallbackReply AnswerGoogleCallback(const CallbackRequest& request, std::string_view expected_host,
                                   std::string_view state);

// The reply as bytes on the wire (HTTP/1.1, "Connection: close").
std::string CallbackReplyBytes(const CallbackReply& reply);

// Reads one request head within the connection's read deadline, at most kMaxCallbackHeader
// bytes. nullopt with status set: answer that status; nullopt with status 0: drop the connection.
std::optional<CallbackRequest> ReadCallbackRequest(net::Conn& conn, int& status);

struct CallbackServerTimings {
  std::chrono::milliseconds header_read{3000};
  std::chrono::milliseconds write_timeout{3000};
};

class GoogleCallbackServer {
 public:
  GoogleCallbackServer(std::shared_ptr<net::TCPListener> listener, std::string state,
                       CallbackServerTimings timings);
  ~GoogleCallbackServer();
  GoogleCallbackServer(const GoogleCallbackServer&) = delete;
  GoogleCallbackServer& operator=(const GoogleCallbackServer&) = delete;

  // "127.0.0.1:<port>": the Host a callback must carry.
  const std::string& ExpectedHost() const { return expected_host_; }
  // Starts serving on a task of its own.
  void Start();
  // The first outcome (room for one).
  const core::Chan<core::Result<std::string>>& Results() const { return results_; }
  // Signalled once when serving ended by itself (the listener failed).
  const core::Chan<std::monostate>& Ended() const { return ended_; }
  void Close();

 private:
  struct Slot;
  void Serve();
  void ServeConn(const std::shared_ptr<Slot>& slot);
  // Joins the connection tasks that have ended; all of them with everything set.
  void Reap(bool everything);

  std::shared_ptr<net::TCPListener> listener_;
  const std::string state_;
  const std::string expected_host_;
  const CallbackServerTimings timings_;
  core::Chan<core::Result<std::string>> results_{1};
  core::Chan<std::monostate> ended_{1};
  std::thread server_;
  std::mutex mu_;
  bool closed_ = false;                       // mu_
  std::vector<std::shared_ptr<Slot>> slots_;  // mu_
};

}  // namespace movra::workspace
