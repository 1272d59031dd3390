// WrappedConn: a stream that hands every call to another one. A subclass overrides only what it
// changes (a different address, a count of the bytes read, a record of what passed) and keeps the
// inner stream's contract for everything else, including its thread safety and who closes it.
// TryWrite is the one call not handed on (it takes nothing): a subclass that sees every Write
// would miss what went by it. One that changes no write hands it on itself.
#pragma once

#include <utility>

#include "net/conn.h"

namespace movra::net {

class WrappedConn : public Conn {
 public:
  explicit WrappedConn(ConnPtr inner) : inner_(std::move(inner)) {}

  core::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  core::Result<size_t> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  core::Status Close() override { return inner_->Close(); }
  core::Status CloseWrite() override { return inner_->CloseWrite(); }
  bool Readable() override { return inner_->Readable(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  void SetDeadline(Deadline d) override { inner_->SetDeadline(d); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  ConnPtr inner_;
};

}  // namespace movra::net
