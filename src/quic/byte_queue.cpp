#include "quic/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace movra::quic::detail {

ByteQueue::Chunk ByteQueue::NewChunk() {
  if (spare_.bytes) {
    Chunk c = std::move(spare_);
    c.begin = c.end = 0;
    spare_ = Chunk{};
    return c;
  }
  return Chunk{std::make_unique_for_overwrite<uint8_t[]>(chunk_size_), 0, 0};
}

void ByteQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().end == chunk_size_) chunks_.push_back(NewChunk());
    Chunk& c = chunks_.back();
    size_t n = std::min(data.size(), chunk_size_ - c.end);
    std::memcpy(c.bytes.get() + c.end, data.data(), n);
    c.end += n;
    size_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::Gather(size_t pos, std::span<Piece> out) const {
  size_t filled = 0;
  for (const Chunk& c : chunks_) {
    if (filled == out.size()) break;
    size_t len = c.end - c.begin;
    if (pos >= len) {
      pos -= len;
      continue;
    }
    out[filled++] = Piece{c.bytes.get() + c.begin + pos, len - pos};
    pos = 0;
  }
  return filled;
}

size_t ByteQueue::CopyFront(std::span<uint8_t> out) const {
  size_t done = 0;
  for (const Chunk& c : chunks_) {
    if (done == out.size()) break;
    size_t n = std::min(out.size() - done, c.end - c.begin);
    std::memcpy(out.data() + done, c.bytes.get() + c.begin, n);
    done += n;
  }
  return done;
}

void ByteQueue::Drop(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Chunk& c = chunks_.front();
    size_t here = std::min(n, c.end - c.begin);
    c.begin += here;
    n -= here;
    // A chunk is done once emptied and full: nothing more will be appended to it.
    if (c.begin == c.end && (c.end == chunk_size_ || chunks_.size() > 1)) {
      spare_ = std::move(c);
      chunks_.pop_front();
    }
  }
  if (size_ == 0 && chunks_.size() == 1) {
    // The last chunk may be reused from its start: no byte of it is referenced any more.
    chunks_.front().begin = chunks_.front().end = 0;
  }
}

size_t ByteQueue::Clear() {
  size_t n = size_;
  Drop(n);
  return n;
}

}  // namespace movra::quic::detail
