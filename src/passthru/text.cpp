#include "passthru/text.h"

#include <cstring>

#include "j2534/wire.h"
#include "passthru/texts.h"

namespace movra::passthru {

namespace {

constexpr size_t kTextBytes = 79;  // and a NUL

// A zero-initialised block per thread: no allocation, nothing to free when the thread ends or
// the library is unloaded.
thread_local char thread_error[kTextBytes + 1];

// Length of the UTF-8 sequence that starts with `lead` (the text is known to be valid).
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The longest prefix of valid UTF-8 `text` made of whole characters within `bytes` bytes.
size_t WholePrefix(std::string_view text, size_t bytes) {
  size_t end = 0;
  while (end < text.size()) {
    size_t next = end + SequenceLength(static_cast<unsigned char>(text[end]));
    if (next > bytes) break;
    end = next;
  }
  return end;
}

}  // namespace

void SetThreadError(std::string_view text) {
  if (text.empty() && thread_error[0] == '\0') return;
  size_t n = text.size() < kTextBytes ? text.size() : kTextBytes;
  std::memcpy(thread_error, text.data(), n);
  thread_error[n] = '\0';
}

const char* ThreadError() { return thread_error; }

std::string ConvertRemoteText(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (!j2534::ValidUTF8(utf8)) return kErrRemoteText;
  // At most 79 UTF-16 units: a character above U+FFFF takes two.
  size_t units = 0, end = 0;
  while (end < utf8.size()) {
    size_t len = SequenceLength(static_cast<unsigned char>(utf8[end]));
    size_t need = len == 4 ? 2 : 1;
    if (units + need > kTextBytes) break;
    units += need;
    end += len;
  }
  std::string_view kept = utf8.substr(0, end);
  std::string out(kept.substr(0, WholePrefix(kept, kTextBytes)));
  // An embedded NUL ends the C text anyway.
  if (size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

void ConvertRemoteText(std::string_view utf8, char* out, size_t size) {
  if (size == 0) return;
  std::string text = ConvertRemoteText(utf8);
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string LogText(std::string_view text, size_t limit) {
  std::string out;
  if (j2534::ValidUTF8(text)) {
    out.assign(text.substr(0, WholePrefix(text, limit)));
  } else {
    out.assign(text.substr(0, limit));
  }
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace movra::passthru
