// The authorisation agent of the window test's ordinary user: a program that stands at
// /usr/bin/pkexec in the program's mount namespace, is not set-user-ID and cannot become root.
// It hands its command line and its three standard streams to the test's root side (the broker)
// over kPkexecBrokerSocket, one SOCK_SEQPACKET message, and ends with the status the broker
// answers: the elevated program's, or 127 (a refused authorisation) when the broker refuses or
// cannot be reached.
#pragma once

#include <cstddef>

namespace movra::window_e2e {

// Where the stand-in finds the broker inside the program's mount namespace (the broker's socket
// is bound there).
inline constexpr char kPkexecBrokerSocket[] = "/usr/bin/pkexec-broker.sock";
// The longest command line the broker takes.
inline constexpr size_t kMaxPkexecRequest = 64 * 1024;

}  // namespace movra::window_e2e
