// The root side of a test PC's authorisation stand-in (pkexec_standin.cpp): on its socket it
// takes one request a connection, from the desktop user only, and grants exactly the elevated
// steps it was given: "<program> <word> <arguments>" with that word and that number of
// arguments, which the runner carries out as root on the PC's machine folders; anything else is
// refused (127). Requests are served one at a time (requestserver), each bounded in size and
// time.
//
// Thread safety: Runs() and Refusals() from any thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "requestserver/request_server.h"

namespace movra::j2534_e2e {

class ElevationBroker {
 public:
  struct Run {
    std::string word;               // the program's mode word
    std::string argument;           // the first argument after it ("" for none)
    std::vector<std::string> args;  // every argument after it
    int code = -1;                  // the step's exit status
  };
  using Runner = std::function<int(const std::vector<std::string>& args)>;
  // The mode words granted, each with the number of arguments it takes.
  using Steps = std::map<std::string, size_t>;

  static core::Result<std::unique_ptr<ElevationBroker>> Start(const std::filesystem::path& socket,
                                                              uid_t user,
                                                              std::filesystem::path program,
                                                              Steps steps, Runner run) {
    auto broker = std::unique_ptr<ElevationBroker>(
        new ElevationBroker(user, std::move(program), std::move(steps), std::move(run)));
    auto server = requestserver::RequestServer::Start(
        socket, SOCK_STREAM,
        [b = broker.get()](int conn, int, std::string& why) { return b->Answer(conn, why); });
    if (!server) return core::Fail(server.error());
    broker->server_ = std::move(*server);
    return broker;
  }

  std::vector<Run> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // The requests refused so far, with why; for failure messages.
  std::string Refusals() const { return server_->Refusals(); }

 private:
  static constexpr size_t kMaxRequest = 64 * 1024;

  ElevationBroker(uid_t user, std::filesystem::path program, Steps steps, Runner run)
      : user_(user), program_(std::move(program)), steps_(std::move(steps)), run_(std::move(run)) {}

  // The request on conn, checked and, when granted, run; the status to answer.
  int Answer(int conn, std::string& why) {
    constexpr int kRefused = 127;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != user_) {
      why = "a request not from the desktop user (uid " + std::to_string(peer.uid) + ")";
      return kRefused;
    }
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string text;
    char buf[4096];
    while (text.find('\n') == std::string::npos && text.size() <= kMaxRequest) {
      const ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) {
        why = "no request line";
        return kRefused;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    auto request = core::ParseJson(text.substr(0, text.find('\n')));
    if (!request || !request->is_array() || request->size() < 2 ||
        !std::all_of(request->begin(), request->end(),
                     [](const core::Json& a) { return a.is_string(); })) {
      why = "not the program and its arguments: " + text;
      return kRefused;
    }
    const std::string word = (*request)[1].get<std::string>();
    auto step = steps_.find(word);
    if ((*request)[0].get<std::string>() != program_.string() || step == steps_.end() ||
        request->size() != step->second + 2) {
      why = "not one of the program's elevated steps: " + text;
      return kRefused;
    }
    std::vector<std::string> args = {word};
    Run run{word, "", {}, -1};
    for (size_t i = 2; i < request->size(); ++i) {
      run.args.push_back((*request)[i].get<std::string>());
      args.push_back(run.args.back());
    }
    if (!run.args.empty()) run.argument = run.args.front();
    run.code = run_(args);
    std::lock_guard lock(mu_);
    runs_.push_back(run);
    return run.code;
  }

  const uid_t user_;
  const std::filesystem::path program_;
  const Steps steps_;
  const Runner run_;
  mutable std::mutex mu_;
  std::vector<Run> runs_;
  std::unique_ptr<requestserver::RequestServer> server_;  // last: it stops first
};

}  // namespace movra::j2534_e2e
