// MemoryStream: a net::Conn over bytes in memory, for tests, fuzzers and benchmarks of the codec.
//
// Reads hand out the given input, at most max_read bytes per call, then core::ErrEOF() (or the
// error set with FailReadsAtEnd). Writes are recorded whole, one entry per call, unless
// FailWrites or ShortWrites says otherwise. Deadlines are ignored. Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "net/conn.h"

namespace movra::protocol::testing {

class MemoryStream : public net::Conn {
 public:
  explicit MemoryStream(std::vector<uint8_t> input = {},
                        size_t max_read = std::numeric_limits<size_t>::max())
      : input_(std::move(input)), max_read_(std::max<size_t>(max_read, 1)) {}

  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(core::ErrClosed());
    if (buf.empty()) return size_t{0};
    if (pos_ == input_.size()) return core::Fail(end_error_.value_or(core::ErrEOF()));
    const size_t n = std::min({buf.size(), max_read_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  core::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(core::ErrClosed());
    if (write_error_) return core::Fail(*write_error_);
    const size_t n = std::min(buf.size(), short_write_);
    writes_.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }

  core::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return core::Ok();
  }
  core::Status CloseWrite() override { return core::Ok(); }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  net::Addr LocalAddr() const override { return {"pipe", "memory"}; }
  net::Addr RemoteAddr() const override { return {"pipe", "memory"}; }

  void FailReadsAtEnd(core::Error error) {
    std::lock_guard lock(mu_);
    end_error_ = std::move(error);
  }
  void FailWrites(core::Error error) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(error);
  }
  // Every later write takes at most n bytes and reports that count without an error.
  void ShortWrites(size_t n) {
    std::lock_guard lock(mu_);
    short_write_ = n;
  }

  // Input bytes handed out so far.
  size_t Consumed() const {
    std::lock_guard lock(mu_);
    return pos_;
  }
  // One entry per Write call.
  std::vector<std::vector<uint8_t>> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Every byte written, in order.
  std::vector<uint8_t> Written() const {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> out;
    for (const auto& w : writes_) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> input_;
  size_t max_read_;
  size_t pos_ = 0;
  bool closed_ = false;
  std::optional<core::Error> end_error_;
  std::optional<core::Error> write_error_;
  size_t short_write_ = std::numeric_limits<size_t>::max();
  std::vector<std::vector<uint8_t>> writes_;
};

}  // namespace movra::protocol::testing
