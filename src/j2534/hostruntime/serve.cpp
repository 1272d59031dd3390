// Start-up and the request loop.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "j2534/hostruntime/host.h"
#include "j2534/hostruntime/vendor_host.h"
#include "j2534/wire.h"

namespace movra::hostruntime {
namespace {

using j2534::WireError;
using j2534::WireResult;

// The pipe the host was started with, on a descriptor of its own.
class FdStream final : public j2534::WireReader, public j2534::WireWriter {
 public:
  // The stream owns the descriptor from here on and closes it when destroyed. Copying is deleted
  // because two owners would close the same number twice.
  explicit FdStream(int fd) : fd_(fd) {}
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  ~FdStream() override { ::close(fd_); }

  WireResult<size_t> Read(std::span<uint8_t> buf) override {
    // A signal that interrupts the read only restarts it. A return of 0 is passed on as a count,
    // which is how read reports the end of a pipe.
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Failure("read");
    }
  }
  // The whole frame, even when the pipe takes it in parts.
  WireResult<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure("write");
      // Leaving the loop here gives a count below buf.size(), so the result has to be compared
      // with the frame size to notice a short write.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  // Reads errno, so it has to run directly after the failed system call.
  static std::unexpected<WireError> Failure(const char* what) {
    return std::unexpected(
        WireError{WireError::Code::kStream, std::string(what) + ": " + std::strerror(errno)});
  }
  const int fd_;
};

// Standard input and output, taken over (see HostSystem::take_std_streams).
struct StandardPipes {
  std::unique_ptr<FdStream> in, out;
};

std::string Text(const WireError& error) { return error.text; }

// The texts of a response made to fit the record.
void FitTexts(j2534::Response& response, const HostSystem& system) {
  for (std::string* text : {&response.Error, &response.Firmware, &response.DLL, &response.API})
    if (text->size() > j2534::kMaxText || !j2534::ValidUTF8(*text))
      *text = ResponseText(*text, system);
}

// Changes the response in place: texts that do not fit are replaced before encoding.
HostStatus Write(FdStream& out, j2534::Response& response, const HostSystem& system) {
  FitTexts(response, system);
  if (auto written = j2534::WriteResponse(out, response); !written)
    return std::unexpected(Text(written.error()));
  return {};
}

HostStatus Serve(const HostFlags& flags, const HostSystem& system) {
  if (auto st = system.die_with_parent(); !st) return st;
  // The pipes are taken before the library is opened, because a failed open is itself reported
  // over the output pipe.
  auto fds = system.take_std_streams();
  if (!fds) return std::unexpected(fds.error());
  auto pipes = std::optional<StandardPipes>(StandardPipes{std::make_unique<FdStream>(fds->first),
                                                          std::make_unique<FdStream>(fds->second)});
  // A parent that goes away makes the next write fail instead of killing the host.
  std::signal(SIGPIPE, SIG_IGN);
  auto host = VendorHost::Open(flags, system);
  if (!host) {
    j2534::Response failed;
    failed.Status = ERR_FAILED;
    failed.Error = host.error();
    (void)Write(*pipes->out, failed, system);
    // The open error is returned whether or not the response above could be written.
    return std::unexpected(host.error());
  }
  j2534::Response ready;
  if (auto st = Write(*pipes->out, ready, system); !st) return st;
  for (;;) {
    auto request = j2534::ReadRequest(*pipes->in);
    if (!request) {
      // End of stream is the normal way to stop. Returning destroys the host before the pipes,
      // which closes the device and frees the library.
      if (request.error().code == WireError::Code::kEndOfStream) return {};
      return std::unexpected(Text(request.error()));
    }
    // A refused call comes back as a status and the loop goes on; only a stream or decoding error
    // ends it.
    j2534::Response response = (*host)->Execute(*request);
    if (auto st = Write(*pipes->out, response, system); !st) return st;
  }
}

}  // namespace

std::string ResponseText(std::string_view text, const HostSystem& system) {
  std::string out = j2534::ValidUTF8(text) ? std::string(text) : system.to_utf8(text);
  if (out.size() <= j2534::kMaxText) return out;
  // out[cut] is the first byte dropped. If a three-byte character starts at kMaxText - 1,
  // out[kMaxText] is a continuation byte, so cut steps back once and the whole character goes.
  size_t cut = j2534::kMaxText;
  while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

HostStatus Run(std::span<const std::string> args, const HostSystem& system) {
  auto flags = ParseHostFlags(
      args, [](std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); });
  if (!flags) return std::unexpected(flags.error());
  // Help ends successfully before the standard streams are touched.
  if (flags->help) return {};
  return Serve(*flags, system);
}

}  // namespace movra::hostruntime
