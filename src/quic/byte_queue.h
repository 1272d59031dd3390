// ByteQueue: bytes in fixed-size chunks that never move once stored.
//
// The send side of a stream keeps what it wrote here until the peer acknowledges it; the QUIC
// library refers to those bytes (for retransmission) by address, so a byte keeps its address from
// Append until Drop. The receive side queues what arrived until the application reads it.
//
// Thread-compatible: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace movra::quic::detail {

class ByteQueue {
 public:
  struct Piece {
    const uint8_t* data;
    size_t size;
  };

  explicit ByteQueue(size_t chunk_size = 16 << 10) : chunk_size_(chunk_size) {}

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Bytes copied into chunks of their own, away from the queue (Stage), for Splice to add.
  class Staged {
   public:
    size_t Size() const { return size_; }

   private:
    friend class ByteQueue;
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    size_t size_ = 0;
  };

  // Copies data to the end.
  void Append(std::span<const uint8_t> data);
  // Copies data into new chunks without touching the queue, so that the owner need not
  // serialise the copy: only Splice, which adds them to the end, must be.
  Staged Stage(std::span<const uint8_t> data) const;
  void Splice(Staged&& staged);
  // Pieces that cover [pos, Size()) in order, at most out.size() of them and no more than it
  // takes to cover `want` bytes (the last may reach beyond); how many were filled.
  size_t Gather(size_t pos, std::span<Piece> out, size_t want = SIZE_MAX) const;
  // Copies the first bytes into out, as many as fit or are stored; how many.
  size_t CopyFront(std::span<uint8_t> out) const;
  // Forgets the first n bytes (n <= Size()).
  void Drop(size_t n);
  // Forgets everything; how many bytes that was.
  size_t Clear();

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t begin = 0;  // first byte still stored
    size_t end = 0;    // one past the last byte stored
  };
  Chunk NewChunk();

  const size_t chunk_size_;
  std::deque<Chunk> chunks_;
  Chunk spare_;  // one emptied chunk kept back, so a steady stream does not allocate
  size_t size_ = 0;
  // Where the last Gather started: chunks_[hint_chunk_] holds the bytes from hint_pos_ on. A
  // sender gathers a little further each packet; without it each call would walk the queue.
  mutable size_t hint_chunk_ = 0;
  mutable size_t hint_pos_ = 0;
};

}  // namespace movra::quic::detail
