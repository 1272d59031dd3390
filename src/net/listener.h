// Listener: a source of accepted connections (TCP, TLS over TCP).
//
// Accept blocks until a connection arrives, the listener is closed (ErrClosed) or its deadline
// passes (ErrTimeout). An error marked Temporary (net/errors.h) leaves the listener usable: the
// system was short of descriptors or memory, or one connection could not be set up and was
// closed; accept again after a pause. Close wakes a blocked Accept; connections already accepted
// stay open and belong to the caller of Accept. Thread safety: all methods may be called from any
// thread.
#pragma once

#include <memory>

#include "core/error.h"
#include "net/conn.h"

namespace movra::net {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual core::Result<ConnPtr> Accept() = 0;
  virtual core::Status Close() = 0;
  virtual Addr Address() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace movra::net
