// The PC's interface addresses as one text, so that a change of network can be noticed.
#pragma once

#include <string>
#include <vector>

namespace movra::workspace {

// Every IPv4 and IPv6 address of the interface list as "address/prefix length", sorted and
// joined with ","; "" when the list cannot be read.
std::string InterfaceAddressText();

// texts sorted ascending and joined with ",".
std::string JoinAddressTexts(std::vector<std::string> texts);

}  // namespace movra::workspace
