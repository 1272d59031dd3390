// A net::Conn over the parent's ends of a child's standard streams: writes go to the child's
// standard input, reads come from its standard output.
//
// Both descriptors are made non-blocking and wait in poll with a wake descriptor
// (net::SocketFd), so deadlines and Close reach a call that is blocked. Close and CloseWrite
// never release a descriptor that another thread is using: they wake it, and the descriptor goes
// when the call leaves. CloseWrite closes the child's standard input (it reads end-of-file);
// Close ends both directions.
//
// Writes to a child that has gone fail with EPIPE; the program ignores SIGPIPE
// (platform::IgnoreSigpipe), which callers of this stream rely on. Same thread rules as every
// Conn: one reader and one writer at a time.
#pragma once

#include <string>

#include "core/error.h"
#include "net/conn.h"
#include "platform/unique_fd.h"

namespace movra::session {

// Takes both descriptors (closed on failure too). `name` is the address both ends report.
core::Result<net::ConnPtr> AdoptChildStreams(platform::UniqueFd child_stdin,
                                             platform::UniqueFd child_stdout, std::string name);

// For a stream made by AdoptChildStreams, on its reading task: waits until the child's output
// has something to read or has ended (true), or `kick_fd` is readable (false). Nothing is read
// from either. Close does not end this wait, the child's exit does (its output ends with it).
// An error when the stream is closed or no child stream.
core::Result<bool> AwaitChildOutput(net::Conn& stream, int kick_fd);

}  // namespace movra::session
