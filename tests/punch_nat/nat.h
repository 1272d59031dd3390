// A home router made of a network namespace, for the tests that put a peer behind a NAT: it
// forwards between its links, masquerades what leaves its outside link, and drops what arrives
// there unsolicited. The caller makes the namespace, its links and its addresses; the router
// steps come after them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace movra::punchnat {

struct Router {
  std::string ns;       // the router's namespace
  std::string outside;  // its link towards the outside network
};

// The shell commands that make ns a router: IPv4 forwarding on; new flows leaving `outside`
// masqueraded to its address; datagrams arriving on `outside` that belong to no flow from inside
// dropped, to the router itself and on their way through it, before conntrack keeps them (so
// they cannot claim the port an inside flow maps to). UDP that crosses it either way is counted
// (UDPCrossed).
std::vector<std::string> RouterSteps(const Router& router);

// From now on every new flow is mapped to a random outside port (a NAT no punch can predict).
core::Status MapEveryFlowToARandomPort(const Router& router);

// The UDP datagrams that crossed the router so far: out (inside to outside) and in (answers
// let through from outside).
struct UDPCount {
  uint64_t out = 0, in = 0;
};
core::Result<UDPCount> UDPCrossed(const Router& router);

}  // namespace movra::punchnat
