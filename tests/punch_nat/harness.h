// Two private networks behind NATs, made in network namespaces for the direct-link tests and the
// set-up benchmark:
//
//   lanA 203.0.113.2 -- natA 203.0.113.1 | 198.51.100.2 --+
//                                                          wan 198.51.100.1 (rendezvous), .65
//   lanB 203.0.113.66 -- natB 203.0.113.65 | 198.51.100.66 -+
//
// natA and natB masquerade what leaves their wan side and drop unsolicited datagrams arriving
// there (as a home router does: nat.h); wan routes between them. Rules named here can impair the
// path between the peers at wan (loss, blackhole) or make a NAT map every flow to a random port.
//
// Helper processes join a namespace themselves (JoinNetns, first thing in main). The harness
// deletes its namespaces in its destructor, whatever happened.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace movra::punchnat {

inline constexpr char kRendezvousHost[] = "198.51.100.1";

// Runs a command through /bin/sh; its standard output, or an error with its standard error.
core::Result<std::string> Shell(const std::string& command);

// Moves the calling (single-threaded) process into the named namespace.
core::Status JoinNetns(const std::string& name);

class Network {
 public:
  // A null network (and the reason in *skip_reason) where namespaces cannot be made here.
  static core::Result<std::unique_ptr<Network>> Make(std::string* skip_reason);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  std::string Name(std::string_view role) const;  // "lanA", "natA", "wan", "natB", "lanB"

  // Drops every datagram between the NATs with the given percentage (0 removes the rule).
  core::Status SetLoss(int percent);
  // Drops everything between the NATs.
  core::Status Blackhole();
  // natA (and natB) map every new flow to a random port.
  core::Status FullyRandomNAT();

 private:
  Network() = default;
  core::Status Build();
  std::string prefix_;
  std::vector<std::string> made_;
};

// One helper process with line-based standard streams.
class Helper {
 public:
  // no_new_privs off: the helper may run a file-capability program (the network helper).
  static core::Result<std::unique_ptr<Helper>> Start(const std::string& executable,
                                                     std::vector<std::string> args,
                                                     bool no_new_privs = true);
  ~Helper();
  // The next line of its standard output (without the newline), or an error at the deadline or
  // at its end.
  core::Result<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  core::Status WriteLine(const std::string& line);
  // Waits for it to exit, at most until deadline; then kills it.
  platform::ExitStatus Finish(std::chrono::steady_clock::time_point deadline);

 private:
  Helper() = default;
  std::unique_ptr<platform::Process> process_;
  platform::UniqueFd in_, out_;
  std::string buffer_;
};

}  // namespace movra::punchnat
