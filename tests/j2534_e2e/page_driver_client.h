// The tests' hand on a movra program's page driver (desktop/page_driver.h) when the program runs
// in a network namespace of the test's: the driver listens on that namespace's loopback, so every
// request goes from a thread that enters the namespace first and ends with the request. Also the
// control endpoint a program is built with, which the tests serve inside their namespaces.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "desktop/bridge.h"
#include "desktop/page_driver.h"
#include "platform/unique_fd.h"

namespace movra::j2534_e2e {

// A control endpoint as a program is built to dial it: host and port.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool ip = false;  // the host is an IPv4 address (then it must be a loopback one)
};
// The endpoint in `text` ("host:port"); none when it is not a name or a loopback IPv4 address
// with a port.
inline std::optional<Endpoint> ParseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Endpoint e;
  e.host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535 || e.host.empty()) return std::nullopt;
  e.port = static_cast<uint16_t>(port);
  in_addr a{};
  e.ip = ::inet_pton(AF_INET, e.host.c_str(), &a) == 1;
  if (e.ip && (ntohl(a.s_addr) >> 24) != 127) return std::nullopt;
  return e;
}

// The port of "host:port".
inline uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1));
}

// A program's page driver, reached from threads that enter the network namespace the program
// runs in (the driver listens on that namespace's loopback only).
class PageDriverClient {
 public:
  // The driver once the program has announced it in `announce` (within timeout).
  static core::Result<std::unique_ptr<PageDriverClient>> Await(
      const std::filesystem::path& announce, std::string netns, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string address, token;
    while (std::chrono::steady_clock::now() < until) {
      // Written in one go, but read whole only once its last line has ended.
      auto text = core::ReadFileLimited(announce, 4096);
      if (text && text->ends_with('\n')) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("address=")) address = line.substr(8);
          if (line.starts_with("token=")) token = line.substr(6);
        }
        if (!address.empty() && !token.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (token.empty() || !address.starts_with("127.0.0.1:"))
      return core::Fail(core::Error::New("no page driver announced in " + announce.string()));
    return std::unique_ptr<PageDriverClient>(
        new PageDriverClient(std::move(netns), PortOf(address), std::move(token)));
  }

  // Runs an async function body in the page; its result, or the page's error text.
  core::Result<core::Json> Evaluate(const std::string& body) {
    auto answer = Request("/evaluate", body);
    if (!answer) return core::Fail(answer.error());
    auto parsed = core::ParseJson(*answer);
    if (!parsed) return core::Fail(core::Error::New("page driver: not JSON: " + *answer));
    return std::move(*parsed);
  }

  // The window's pixels as PNG.
  core::Result<std::string> Snapshot() { return Request("/snapshot", std::nullopt); }

  // The tray's state: its title, icon file, menu texts and status.
  core::Result<core::Json> Tray() {
    auto answer = Request("/tray", std::nullopt);
    if (!answer) return core::Fail(answer.error());
    auto parsed = core::ParseJson(*answer);
    if (!parsed || !parsed->is_object())
      return core::Fail(core::Error::New("page driver: no tray state: " + *answer));
    return std::move(*parsed);
  }

  // A call of the workspace service made in the page as its bridge makes it: the message posted
  // to the window's handler, whose reply is the result's JSON text. Ids far above the page's own
  // keep the two apart.
  core::Result<core::Json> Call(std::string_view method, core::Json args = core::Json::array()) {
    const core::Json message = {
        {"type", "call"},
        {"id", ++id_},
        {"method", std::string(desktop::kServicePrefix) + "." + std::string(method)},
        {"args", std::move(args)}};
    auto result = Evaluate("const reply = await window.webkit.messageHandlers.movra.postMessage(" +
                           core::DumpJson(core::DumpJson(message)) +
                           "); return typeof reply === 'string' && reply !== '' ?"
                           " JSON.parse(reply) : null;");
    if (!result)
      return core::Fail(core::Error::New(std::string(method) + ": " + result.error().Text()));
    return result;
  }

  // Call, again while it fails (the control connection may not be up yet), within timeout.
  core::Result<core::Json> CallUntilDone(std::string_view method, core::Json args,
                                         std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto result = Call(method, args);
      if (result || std::chrono::steady_clock::now() >= until) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

 private:
  PageDriverClient(std::string netns, uint16_t port, std::string token)
      : netns_(std::move(netns)), port_(port), token_(std::move(token)) {}

  // The driver's answer to a POST of `body`, or to a GET without one; an error unless it is 200.
  core::Result<std::string> Request(const std::string& path, std::optional<std::string> body) {
    core::Result<std::string> out = core::Fail(core::Error::New("not run"));
    std::thread([&] {
      platform::UniqueFd ns(::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) {
        out = core::Fail(core::Error::New("cannot enter " + netns_));
        return;  // the thread ends here, so it never works in the namespace it entered
      }
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(desktop::kDriverWait + std::chrono::seconds(5));
      const httplib::Headers auth = {{std::string(desktop::kDriverTokenHeader), token_}};
      auto r = body ? client.Post(path, auth, *body, "text/javascript") : client.Get(path, auth);
      if (!r) {
        out = core::Fail(core::Error::New("page driver: no answer to " + path));
      } else if (r->status != 200) {
        out = core::Fail(core::Error::New(r->body));
      } else {
        out = std::move(r->body);
      }
    }).join();
    return out;
  }
  const std::string netns_;
  const uint16_t port_;
  const std::string token_;
  int64_t id_ = 1'000'000'000;
};

}  // namespace movra::j2534_e2e
