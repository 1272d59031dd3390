// An Ethernet segment shared end to end, made in network namespaces for the end-to-end test and
// its benchmark:
//
//   lan   169.254.100.1/16 (web server, iperf3 server) on veth lan0
//           | veth
//   share lan0's peer share0, 169.254.100.100/16 (the sharing host's own address), captured by
//         the sharing driver; wan0 192.0.2.1/24: the relay's TLS listener
//           | veth
//   conn  wan0's peer 192.0.2.2/24; the connecting driver's TAP with the leased 169.254.x/16
//
// The drivers (share_main.cpp, conn_main.cpp) join their namespace themselves, print one JSON
// object per line on standard output and read commands on standard input.
//
// Every name carries the test process's id; Make also removes namespaces of earlier runs whose
// process is gone, and the destructor stops the servers it started and removes its namespaces,
// whatever happened.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "harness.h"  // the namespace tests' Shell, JoinNetns and Helper (tests/punch_nat)

namespace movra::ethe2e {

using punchnat::Helper;
using punchnat::JoinNetns;
using punchnat::Shell;

inline constexpr char kLanIP[] = "169.254.100.1";
inline constexpr char kShareIP[] = "169.254.100.100";
inline constexpr char kShareWanIP[] = "192.0.2.1";
inline constexpr char kConnWanIP[] = "192.0.2.2";
inline constexpr int kWebPort = 8080;
inline constexpr int kSharePort = 8081;  // a server on the sharing host's own address
inline constexpr int kRelayPort = 8443;
inline constexpr int kIperfPort = 5201;
inline constexpr char kShareLink[] = "share0";
inline constexpr char kLanLink[] = "lan0";
inline constexpr char kConnWanLink[] = "wan0";
inline constexpr char kSession[] = "eth-e2e-session";

enum class Role { kLan, kShare, kConn };

class Segment {
 public:
  // A null segment (and the reason in *skip_reason) where it cannot be made here: not root, no
  // namespaces, or ip, ss, ping, iperf3, curl or python3 missing.
  static core::Result<std::unique_ptr<Segment>> Make(std::string* skip_reason);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  std::string Ns(Role role) const;
  // Runs command inside the role's namespace through /bin/sh.
  core::Result<std::string> In(Role role, const std::string& command) const;
  // Starts command in the background inside the role's namespace; stopped by the destructor.
  core::Status Background(Role role, const std::string& command);

  // The folder of this run (certificates, web root, TAP lock folder).
  const std::filesystem::path& Dir() const { return dir_; }
  std::string CertFile() const { return (dir_ / "relay.pem").string(); }
  std::string KeyFile() const { return (dir_ / "relay.key").string(); }
  std::string CAFile() const { return (dir_ / "ca.pem").string(); }
  // The web server's file and its content.
  std::string WebFile() const { return "hello.txt"; }
  std::string WebContent() const;

  // Starts the web server and iperf3 in lan (and a web server on the sharing host's address).
  core::Status StartServers();
  // Waits until something listens on that TCP port in the role's namespace.
  core::Status WaitListening(Role role, int port);

 private:
  Segment() = default;
  core::Status Build();

  std::string prefix_;
  std::vector<std::string> made_;
  std::vector<int> pids_;
  std::filesystem::path dir_;
};

// One driver process with its output lines parsed as JSON.
class Driver {
 public:
  static core::Result<std::unique_ptr<Driver>> Start(const std::string& executable,
                                                     std::vector<std::string> args,
                                                     bool no_new_privs = true);
  // The next line that satisfies pred, within timeout; lines before it are skipped (and kept in
  // Seen()). An error at the deadline or when the driver ends.
  core::Result<core::Json> WaitFor(const std::function<bool(const core::Json&)>& pred,
                                   std::chrono::milliseconds timeout);
  // The next event whose status is status.
  core::Result<core::Json> WaitStatus(std::string_view status, std::chrono::milliseconds timeout);
  core::Status Send(const std::string& line) { return helper_->WriteLine(line); }
  // Sends "quit" and waits at most timeout for the exit (then kills it); how it ended.
  platform::ExitStatus Quit(std::chrono::milliseconds timeout);
  // The last status seen, and every line seen so far.
  const std::string& LastStatus() const { return last_status_; }
  const std::vector<std::string>& Seen() const { return seen_; }

 private:
  std::unique_ptr<Helper> helper_;
  std::string last_status_;
  std::vector<std::string> seen_;
};

// The lines the drivers print for an event (see driver_common.h).
std::string Field(const core::Json& line, const char* key);

}  // namespace movra::ethe2e
