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

ByteQueue::Staged ByteQueue::Stage(std::span<const uint8_t> data) const {
  Staged staged;
  staged.size_ = data.size();
  while (!data.empty()) {
    size_t n = std::min(data.size(), chunk_size_);
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(chunk_size_);
    std::memcpy(bytes.get(), data.data(), n);
    staged.chunks_.push_back(std::move(bytes));
    data = data.subspan(n);
  }
  return staged;
}

void ByteQueue::Splice(Staged&& staged) {
  size_t left = staged.size_;
  for (auto& bytes : staged.chunks_) {
    size_t n = std::min(left, chunk_size_);
    // The chunk before may be left part empty: every chunk keeps its own [begin, end).
    chunks_.push_back(Chunk{std::move(bytes), 0, n});
    size_ += n;
    left -= n;
  }
  staged.chunks_.clear();
  staged.size_ = 0;
}

size_t ByteQueue::Gather(size_t pos, std::span<Piece> out, size_t want) const {
  size_t i = 0;
  if (pos >= hint_pos_ && hint_chunk_ < chunks_.size()) {
    i = hint_chunk_;
    pos -= hint_pos_;
  } else {
    hint_chunk_ = hint_pos_ = 0;
  }
  size_t filled = 0, covered = 0;
  for (; i < chunks_.size() && filled < out.size() && covered < want; ++i) {
    const Chunk& c = chunks_[i];
    size_t len = c.end - c.begin;
    if (pos >= len) {
      pos -= len;
      // Only the last chunk grows (Append): the one after a chunk before it starts where that
      // one ends for good.
      if (filled == 0 && i + 1 < chunks_.size()) {
        hint_chunk_ = i + 1;
        hint_pos_ += len;
      }
      continue;
    }
    out[filled++] = Piece{c.bytes.get() + c.begin + pos, len - pos};
    covered += len - pos;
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
  // Every position moves down by n, and the hint's chunk by the chunks that go.
  if (hint_pos_ >= n) {
    hint_pos_ -= n;
  } else {
    hint_chunk_ = hint_pos_ = 0;
  }
  while (n > 0) {
    Chunk& c = chunks_.front();
    size_t here = std::min(n, c.end - c.begin);
    c.begin += here;
    n -= here;
    // A chunk is done once emptied and full: nothing more will be appended to it.
    if (c.begin == c.end && (c.end == chunk_size_ || chunks_.size() > 1)) {
      spare_ = std::move(c);
      chunks_.pop_front();
      if (hint_chunk_ > 0) {
        --hint_chunk_;
      } else {
        hint_pos_ = 0;
      }
    }
  }
  if (size_ == 0 && chunks_.size() == 1) {
    // The last chunk may be reused from its start: no byte of it is referenced any more.
    chunks_.front().begin = chunks_.front().end = 0;
  }
  if (size_ == 0) hint_chunk_ = hint_pos_ = 0;
}

size_t ByteQueue::Clear() {
  size_t n = size_;
  Drop(n);
  return n;
}

}  // namespace movra::quic::detail
