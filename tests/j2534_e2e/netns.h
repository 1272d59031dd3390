// A network namespace of the test's own (ip netns), for the end-to-end tests: made with its
// loopback up, removed with the object. Needs root and iproute2 (nftables for Cut and Mend).
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/j2534_e2e/road.h"

namespace movra::j2534_e2e {

// A network namespace of the test's own with its loopback up; Cut drops every TCP segment in
// it (both directions on loopback) until Mend.
class Namespace {
 public:
  static std::unique_ptr<Namespace> Make() {
    static int counter = 0;
    auto ns = std::unique_ptr<Namespace>(new Namespace("movra-je2e-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(++counter)));
    if (!Run({"/usr/sbin/ip", "netns", "add", ns->name_})) return nullptr;
    ns->made_ = true;
    if (!Run({"/usr/sbin/ip", "-n", ns->name_, "link", "set", "lo", "up"})) return nullptr;
    return ns;
  }
  ~Namespace() {
    if (made_) Run({"/usr/sbin/ip", "netns", "del", name_});
  }
  const std::string& name() const { return name_; }
  bool Cut() {
    return Nft({"add", "table", "inet", "movra_je2e"}) &&
           Nft({"add", "chain", "inet", "movra_je2e", "input",
                "{ type filter hook input priority 0; policy accept; }"}) &&
           Nft({"add", "rule", "inet", "movra_je2e", "input", "meta", "l4proto", "tcp", "drop"});
  }
  bool Mend() { return Nft({"delete", "table", "inet", "movra_je2e"}); }

  static bool Run(std::vector<std::string> args) {
    auto child = Child::Spawn({args[0], {args.begin() + 1, args.end()}, {}, std::nullopt, args[0]});
    if (!child) return false;
    auto status = (*child)->WaitExit(std::chrono::seconds(10));
    return status && status->Success();
  }

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  bool Nft(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", name_, "/usr/sbin/nft"});
    return Run(args);
  }
  std::string name_;
  bool made_ = false;
};

}  // namespace movra::j2534_e2e
