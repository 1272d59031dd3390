/*
 * Builds JSON objects as text and appends them to a log file, one per line. A JsonLine holds its
 * object without the closing brace, so fields can be added until Text() is taken. The descriptor
 * and the sequence counter are process-wide atomics, so threads write without a lock. Lines
 * written before the log is opened or after it is closed are dropped.
 */
#include "inspect_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace movra::passthru_sim {
namespace {

std::atomic<int> log_fd{-1};
std::atomic<uint64_t> next_seq{1};

}  // namespace

std::string JsonString(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string HexText(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

JsonLine::JsonLine(std::string_view op) : text_("{") {
  // Taken when the line is begun, not when it is written, so overlapping calls can appear out of
  // seq order.
  Num("seq", next_seq.fetch_add(1));
  Num("pid", static_cast<uint64_t>(::getpid()));
  Num("tid", static_cast<uint64_t>(::syscall(SYS_gettid)));
  Str("op", op);
}

JsonLine JsonLine::Object() { return JsonLine(); }

void JsonLine::Key(std::string_view key) {
  if (!first_) text_.push_back(',');
  first_ = false;
  text_ += JsonString(key);
  text_.push_back(':');
}

JsonLine& JsonLine::Str(std::string_view key, std::string_view value) {
  Key(key);
  text_ += JsonString(value);
  return *this;
}

JsonLine& JsonLine::Num(std::string_view key, uint64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::Null(std::string_view key) {
  Key(key);
  text_ += "null";
  return *this;
}

JsonLine& JsonLine::Hex(std::string_view key, const void* data, size_t size) {
  Key(key);
  text_ += "\"" + HexText(data, size) + "\"";
  return *this;
}

JsonLine& JsonLine::Raw(std::string_view key, std::string_view json) {
  Key(key);
  text_ += json;
  return *this;
}

void OpenInspectLog() {
  const char* path = std::getenv("PTSIM_LOG");
  if (path == nullptr || *path == '\0') return;
  // A failed open leaves log_fd at -1, which turns logging off without an error.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) log_fd.store(fd);
}

void CloseInspectLog() {
  const int fd = log_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void WriteInspectLine(const JsonLine& line) {
  const int fd = log_fd.load();
  if (fd < 0) return;
  // The newline is joined on first, so that one write carries the whole line.
  const std::string text = line.Text() + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

}  // namespace movra::passthru_sim
