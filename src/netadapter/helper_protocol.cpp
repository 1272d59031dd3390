/*
 * Turns the network helper's requests and replies into one-line text and back. A request parse
 * checks the length and the bytes, splits the text into words, looks up the first word and then
 * applies that operation's own rules; formatting writes the same words back from the struct. On
 * the reply side an error is first reduced to a reply, sent as text, parsed, and turned into an
 * error again with its errno or code intact. The functions share only constants, so they need no
 * setup and keep no state between calls.
 */
#include "netadapter/helper_protocol.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "platform/sys_error.h"

namespace movra::netadapter {

namespace {

// Indexed by HelperOp: the parser casts a position to the enum and the formatter indexes with the
// enum, so both lists must keep the same order. "addr-del" is at 3, which is kAddrDel.
constexpr std::string_view kOps[] = {"tap",       "link",      "addr-add", "addr-del",
                                     "route-add", "route-del", "capture"};

core::Error Malformed(std::string_view why) {
  return core::Error::New(fmt::format("malformed helper message: {}", why));
}

// Splits at each single space, so doubled or trailing spaces give empty words: "capture eth0 "
// gives three words and fails the count check. The result has at least one word even for empty
// text, which makes words[0] valid. The views point into text and must not outlive it.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    size_t space = text.find(' ', start);
    // For the last word space is npos; the huge count that results is clamped by substr to the end
    // of the text.
    words.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words;
}

// Accepts one spelling per number, so a parsed number formats back to the same text: "0" passes,
// "07" and "+7" do not.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  // Ten digits are enough for 4294967295, the largest uint32_t.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  // Needed because from_chars takes a minus sign when T is signed.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Catches what the digit count lets through: "4294967296" has ten digits but does not fit
  // uint32_t, and "2147483648" does not fit int.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool Printable(std::string_view text, bool utf8) {
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values; as signed
  // chars they would be negative and count as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) return false;
  return true;
}

}  // namespace

bool ValidInterfaceName(std::string_view name) {
  // Linux keeps interface names in 16 bytes including the terminating NUL, which leaves 15.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    // With no space or slash in the set, a name stays one word of a message and one component of a
    // path.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

core::Result<HelperRequest> ParseHelperRequest(std::string_view text) {
  if (text.empty() || text.size() > kMaxHelperMessage) return core::Fail(Malformed("length"));
  if (!Printable(text, false)) return core::Fail(Malformed("not printable text"));
  auto words = Words(text);
  HelperRequest request;
  size_t op = 0;
  while (op < std::size(kOps) && kOps[op] != words[0]) ++op;
  if (op == std::size(kOps))
    return core::Fail(core::Error::New(fmt::format("unknown helper request \"{}\"", words[0])));
  request.op = static_cast<HelperOp>(op);
  // n counts the operation word too, while the message reports only its arguments. This has to run
  // before the lambdas and lines that read words[1] and beyond, because they index without a
  // bounds check.
  auto want = [&](size_t n) -> core::Status {
    if (words.size() != n)
      return core::Fail(Malformed(fmt::format("{} takes {} words", words[0], n - 1)));
    return core::Ok();
  };
  auto index = [&]() -> core::Status {
    // Zero parses as a number but is refused here, since link indexes start at 1.
    if (!ParseNumber(words[1], request.index) || request.index <= 0)
      return core::Fail(Malformed("link index"));
    return core::Ok();
  };
  auto prefix = [&]() -> core::Status {
    auto parsed = endpoint::ParseIPv4Prefix(words[2]);
    if (!parsed) return core::Fail(Malformed("prefix"));
    request.prefix = *parsed;
    return core::Ok();
  };
  switch (request.op) {
    case HelperOp::kTAP:
      if (auto s = want(3); !s) return core::Fail(s.error());
      if (!ValidInterfaceName(words[1])) return core::Fail(Malformed("interface name"));
      if (words[2] != "new" && words[2] != "attach") return core::Fail(Malformed("new or attach"));
      request.name = words[1];
      request.flag = words[2] == "new";
      break;
    case HelperOp::kCapture:
      if (auto s = want(2); !s) return core::Fail(s.error());
      if (!ValidInterfaceName(words[1])) return core::Fail(Malformed("interface name"));
      request.name = words[1];
      break;
    case HelperOp::kLink:
      if (auto s = want(3); !s) return core::Fail(s.error());
      if (auto s = index(); !s) return core::Fail(s.error());
      if (words[2] != "up" && words[2] != "down") return core::Fail(Malformed("up or down"));
      request.flag = words[2] == "up";
      break;
    case HelperOp::kAddrAdd:
    case HelperOp::kAddrDel:
      if (auto s = want(3); !s) return core::Fail(s.error());
      if (auto s = index(); !s) return core::Fail(s.error());
      if (auto s = prefix(); !s) return core::Fail(s.error());
      break;
    case HelperOp::kRouteAdd:
    case HelperOp::kRouteDel:
      if (auto s = want(4); !s) return core::Fail(s.error());
      if (auto s = index(); !s) return core::Fail(s.error());
      if (auto s = prefix(); !s) return core::Fail(s.error());
      // Unlike the index, a metric may be 0, and it uses the full uint32_t range.
      if (!ParseNumber(words[3], request.metric)) return core::Fail(Malformed("metric"));
      break;
  }
  return request;
}

// Writes only the fields the operation uses, without checking them; request.op must be one of the
// enumerators because it indexes kOps.
std::string FormatHelperRequest(const HelperRequest& request) {
  const std::string_view op = kOps[static_cast<size_t>(request.op)];
  switch (request.op) {
    case HelperOp::kTAP:
      return fmt::format("{} {} {}", op, request.name, request.flag ? "new" : "attach");
    case HelperOp::kCapture:
      return fmt::format("{} {}", op, request.name);
    case HelperOp::kLink:
      return fmt::format("{} {} {}", op, request.index, request.flag ? "up" : "down");
    case HelperOp::kAddrAdd:
    case HelperOp::kAddrDel:
      return fmt::format("{} {} {}", op, request.index, request.prefix.String());
    case HelperOp::kRouteAdd:
    case HelperOp::kRouteDel:
      return fmt::format("{} {} {} {}", op, request.index, request.prefix.String(), request.metric);
  }
  return {};
}

core::Result<HelperReply> ParseHelperReply(std::string_view text) {
  if (text.empty() || text.size() > kMaxHelperMessage) return core::Fail(Malformed("length"));
  if (!Printable(text, true)) return core::Fail(Malformed("not printable text"));
  HelperReply reply;
  auto space = text.find(' ');
  const std::string_view kind = text.substr(0, space);
  // A reply without a space leaves rest empty, so a bare "ok" fails in ParseNumber and a bare
  // "errno" fails at the missing second space.
  const std::string_view rest = space == std::string_view::npos ? "" : text.substr(space + 1);
  if (kind == "ok") {
    uint32_t value = 0;
    if (!ParseNumber(rest, value)) return core::Fail(Malformed("result"));
    reply.value = value;
    return reply;
  }
  // Only the first space of rest separates, so the message keeps its own: "errno 17 file exists"
  // gives "17" and "file exists".
  auto second = rest.find(' ');
  const std::string_view first = rest.substr(0, second);
  if (second == std::string_view::npos || first.empty()) return core::Fail(Malformed("reply"));
  reply.message = std::string(rest.substr(second + 1));
  if (kind == "errno") {
    int err = 0;
    // An errno of 0 would mean success, so it is not accepted as an error.
    if (!ParseNumber(first, err) || err <= 0) return core::Fail(Malformed("errno"));
    reply.kind = HelperReply::Kind::kErrno;
    reply.value = err;
    return reply;
  }
  if (kind == "error") {
    reply.kind = HelperReply::Kind::kError;
    reply.code = std::string(first);
    return reply;
  }
  return core::Fail(Malformed("reply kind"));
}

std::string FormatHelperReply(const HelperReply& reply) {
  switch (reply.kind) {
    case HelperReply::Kind::kOk:
      return fmt::format("ok {}", reply.value);
    case HelperReply::Kind::kErrno:
      return fmt::format("errno {} {}", reply.value, reply.message);
    case HelperReply::Kind::kError:
      return fmt::format("error {} {}", reply.code, reply.message);
  }
  return {};
}

core::Status HelperReplyStatus(const HelperReply& reply) {
  switch (reply.kind) {
    case HelperReply::Kind::kOk:
      return core::Ok();
    case HelperReply::Kind::kErrno:
      // The number goes back into a system error, so platform::ErrnoOf on the program's side finds
      // the same errno. A parsed value was read as an int, so the cast loses nothing.
      return core::Fail(platform::SysError("network helper", static_cast<int>(reply.value)));
    case HelperReply::Kind::kError:
      return core::Fail(endpoint::NewError(reply.code, reply.message));
  }
  return core::Ok();
}

HelperReply HelperErrorReply(const core::Error& err) {
  HelperReply reply;
  // One line of text, cut to fit one message.
  auto clean = [](std::string text) {
    for (auto& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // 400 bytes leave room below kMaxHelperMessage for the kind and the errno in front.
    if (text.size() > 400) {
      // Not inside a character: drop the cut one whole.
      size_t end = 400;
      while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      text.resize(end);
    }
    return text.empty() ? std::string("-") : text;
  };
  // The operation error is tried before the errno, so an error that offers both travels with its
  // code.
  if (const auto* op = err.As<endpoint::OperationError>()) {
    reply.kind = HelperReply::Kind::kError;
    // The parser refuses an empty code, hence the substitute.
    reply.code = op->Code.empty() ? "error" : op->Code;
    // The parser ends the code at the first space, so "a b" has to be sent as "a_b" or the "b"
    // would move into the message.
    for (auto& c : reply.code)
      if (c == ' ' || static_cast<unsigned char>(c) < 0x20) c = '_';
    reply.message = clean(op->Message);
    return reply;
  }
  if (int e = platform::ErrnoOf(err); e > 0) {
    reply.kind = HelperReply::Kind::kErrno;
    reply.value = e;
    reply.message = clean(err.Text());
    return reply;
  }
  reply.kind = HelperReply::Kind::kError;
  reply.code = "helper_failed";
  reply.message = clean(err.Text());
  return reply;
}

}  // namespace movra::netadapter
