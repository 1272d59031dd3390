// The authorisation agent of the window test's ordinary user: a program that stands at
// /usr/bin/pkexec in the program's mount namespace, is not set-user-ID and cannot become root.
// It hands its command line and its three standard streams to the test's root side (the broker)
// over kPkexecBrokerSocket, one SOCK_SEQPACKET message (StreamsMessage), and ends with the status
// the broker answers ("<code>\n"): the elevated program's, or 127 (a refused authorisation) when
// the broker refuses or cannot be reached.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace movra::window_e2e {

// Where the stand-in finds the broker inside the program's mount namespace (the broker's socket
// is bound there).
inline constexpr char kPkexecBrokerSocket[] = "/usr/bin/pkexec-broker.sock";
// The longest command line the broker takes.
inline constexpr size_t kMaxPkexecRequest = 64 * 1024;
// The streams sent along: standard input, output and error.
inline constexpr size_t kStreams = 3;

// The header of the request message: `size` bytes at `data` (the command line, a JSON array of
// texts) and room for the streams' descriptors.
struct StreamsMessage {
  StreamsMessage(void* data, size_t size) : iov{data, size} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
  }
  StreamsMessage(const StreamsMessage&) = delete;
  StreamsMessage& operator=(const StreamsMessage&) = delete;

  iovec iov;
  alignas(cmsghdr) char control[CMSG_SPACE(kStreams * sizeof(int))] = {};
  msghdr msg{};
};

}  // namespace movra::window_e2e
