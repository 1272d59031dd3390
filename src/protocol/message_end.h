// One end of a message pipe (message_pipe.h), as the link codec (conn.cpp) uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "protocol/message_pipe.h"
#include "protocol/protocol.h"

namespace movra::protocol::internal {

struct MessageDirection;  // message_pipe.cpp

// What one direction carries: an Ethernet frame's buffer, or (wire not empty) a control or J2534
// message's encoded link frame.
struct CarriedMessage {
  FrameBuffer frame;
  std::vector<uint8_t> wire;
};

class MessageEnd final : public net::Conn {
 public:
  MessageEnd(std::shared_ptr<MessageDirection> in, std::shared_ptr<MessageDirection> out);
  ~MessageEnd() override;

  // Puts every frame (checked already) into the outgoing direction in one step, waiting for room
  // first when it is full.
  core::Status PutFrames(std::span<const FrameBuffer> frames);
  // Puts one encoded link frame (checked already), the same way.
  core::Status PutWire(std::vector<uint8_t> wire);
  // The next incoming message, waiting for one.
  core::Result<CarriedMessage> Take();
  // See protocol::SetFrameReceiver.
  void SetFrameReceiver(FrameReceiver receiver);

  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  core::Result<size_t> Write(std::span<const uint8_t> buf) override;
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override;
  bool Readable() override;
  core::Status Close() override;
  core::Status CloseWrite() override;
  void SetReadDeadline(net::Deadline deadline) override;
  void SetWriteDeadline(net::Deadline deadline) override;
  net::Addr LocalAddr() const override { return {"pipe", "message"}; }
  net::Addr RemoteAddr() const override { return {"pipe", "message"}; }

 private:
  core::Status Put(std::span<const FrameBuffer> frames, std::vector<uint8_t>* wire);
  void Receive(std::unique_lock<std::mutex>& lock, std::span<const FrameBuffer> frames);

  std::shared_ptr<MessageDirection> in_;
  std::shared_ptr<MessageDirection> out_;
  std::atomic<bool> closed_{false};
};

}  // namespace movra::protocol::internal
