// The QUIC package: a transport over an existing UDP socket, its connections and their streams.
//
//   auto transport = quic::Transport::New(socket);           // the punched socket
//   auto conn = (*transport)->Dial(ctx, peer, config);       // or Listen(config)->Accept(ctx)
//   auto stream = (*conn)->OpenStream(ctx);                  // a net::Conn
//
// See transport.h (threads, socket ownership), connection.h, stream.h, config.h, errors.h.
#pragma once

#include "quic/config.h"
#include "quic/connection.h"
#include "quic/errors.h"
#include "quic/stream.h"
#include "quic/transport.h"
