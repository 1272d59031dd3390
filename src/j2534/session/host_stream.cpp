/*
 * Joins two pipe descriptors into one net::Conn: writes go through an FdWriter over in_, reads
 * loop on read() over out_. AdoptChildStreams builds the object, and AwaitChildOutput finds it
 * again behind the net::Conn by a dynamic_cast. Read and AwaitOutput hold an Op on out_ while they
 * use its descriptor and fail with ErrClosed when they cannot get one.
 */
#include "j2534/session/host_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "net/errors.h"
#include "net/fd_writer.h"
#include "net/socket_fd.h"

namespace movra::session {
namespace {

using net::SocketFd;

class ChildStreams final : public net::Conn {
 public:
  // writer_ is built from the members in_ and address_, since the parameters are moved from by
  // then. This needs both declared above writer_, because members are initialised in order of
  // declaration.
  ChildStreams(std::shared_ptr<SocketFd> in, std::shared_ptr<SocketFd> out, std::string name)
      : in_(std::move(in)),
        out_(std::move(out)),
        address_{"pipe", std::move(name)},
        writer_(in_, &::write, address_.address) {}
  ~ChildStreams() override { (void)Close(); }

  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard serial(read_mu_);
    SocketFd::Op op = out_->Begin();
    if (!op) return core::Fail(core::ErrClosed());
    for (;;) {
      // Checked on each pass, so a read that keeps being woken or interrupted still ends at its
      // deadline.
      if (auto st = out_->CheckDeadline(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
      // Must come before read(): a read of zero bytes returns 0, which would be taken for the end
      // of the output.
      if (buf.empty()) return size_t{0};
      const ssize_t n = ::read(out_->Fd(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return core::Fail(out_->Closed() ? core::ErrClosed() : core::ErrEOF());
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        if (auto st = out_->Wait(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
        continue;
      }
      if (out_->Closed()) return core::Fail(core::ErrClosed());
      return core::Fail(net::ErrnoError(fmt::format("read {}", address_.address), e));
    }
  }

  core::Result<bool> AwaitOutput(int kick_fd) {
    SocketFd::Op op = out_->Begin();
    if (!op) return core::Fail(core::ErrClosed());
    pollfd fds[2] = {{out_->Fd(), POLLIN, 0}, {kick_fd, POLLIN, 0}};
    for (;;) {
      if (::ppoll(fds, 2, nullptr, nullptr) >= 0) break;
      const int e = errno;
      if (e != EINTR)
        return core::Fail(net::ErrnoError(fmt::format("poll {}", address_.address), e));
    }
    // Any event counts, not just POLLIN: a child that exits may leave only POLLHUP, and that end
    // must be reported as true. When both descriptors are ready the child's output wins.
    return fds[0].revents != 0;
  }

  core::Result<size_t> Write(std::span<const uint8_t> buf) override { return writer_.Write(buf); }
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override {
    return writer_.TryWrite(buf);
  }
  bool Unsent() const override { return writer_.Unsent(); }
  core::Status Flush() override { return writer_.Flush(); }

  core::Status Close() override {
    auto in = in_->Close(/*shut_down=*/false);
    auto out = out_->Close(/*shut_down=*/false);
    // Fails only when neither half could be closed, so a Close after CloseWrite still succeeds
    // through out_.
    if (!in && !out) return core::Fail(core::ErrClosed());
    return core::Ok();
  }
  core::Status CloseWrite() override { return in_->Close(/*shut_down=*/false); }

  // The child's input is written, its output read: each direction has its own descriptor.
  void SetReadDeadline(net::Deadline d) override { out_->SetDeadline(SocketFd::Dir::kRead, d); }
  void SetWriteDeadline(net::Deadline d) override { in_->SetDeadline(SocketFd::Dir::kWrite, d); }
  net::Addr LocalAddr() const override { return address_; }
  net::Addr RemoteAddr() const override { return address_; }

 private:
  std::shared_ptr<SocketFd> in_;
  std::shared_ptr<SocketFd> out_;
  const net::Addr address_;
  std::mutex read_mu_;
  net::FdWriter writer_;
};

}  // namespace

core::Result<bool> AwaitChildOutput(net::Conn& stream, int kick_fd) {
  auto* child = dynamic_cast<ChildStreams*>(&stream);
  if (child == nullptr) return core::Fail(core::Error::New("not a child's streams"));
  return child->AwaitOutput(kick_fd);
}

core::Result<net::ConnPtr> AdoptChildStreams(platform::UniqueFd child_stdin,
                                             platform::UniqueFd child_stdout, std::string name) {
  auto in = SocketFd::Adopt(child_stdin.Release());
  // On this return child_stdout still owns its descriptor and closes it as the parameter is
  // destroyed.
  if (!in) return core::Fail(in.error());
  auto out = SocketFd::Adopt(child_stdout.Release());
  if (!out) return core::Fail(out.error());
  return net::ConnPtr(
      std::make_shared<ChildStreams>(std::move(*in), std::move(*out), std::move(name)));
}

}  // namespace movra::session
