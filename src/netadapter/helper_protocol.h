// The network helper's requests and replies: one text message per datagram on its socket pair.
//
//   tap <name> new|attach        a TAP link (a slot name only), owned by the caller; fd attached
//   link <index> up|down         state of a TAP this helper opened (its mark stays on it)
//   addr-add|addr-del <index> <a.b.c.d/n>
//   route-add|route-del <index> <a.b.c.d/n> <metric>
//   capture <name>               a bound packet socket on a shareable adapter; fd attached
//
// Replies: "ok <n>" (the link's index for tap and capture, else 0), "errno <n> <text>" for a
// system error (the number stays matchable on the program's side), or "error <code> <message>"
// for a coded error (endpoint::OperationError). Words are separated by one space; a message is at
// most kMaxHelperMessage bytes of printable text (the reply's message may be UTF-8).
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "endpoint/adapter.h"

namespace movra::netadapter {

inline constexpr size_t kMaxHelperMessage = 512;

enum class HelperOp { kTAP, kLink, kAddrAdd, kAddrDel, kRouteAdd, kRouteDel, kCapture };

struct HelperRequest {
  HelperOp op = HelperOp::kTAP;
  std::string name;             // kTAP, kCapture: an interface name
  bool flag = false;            // kTAP: new (else attach); kLink: up (else down)
  int index = 0;                // kLink, kAddr*, kRoute*: a link index above 0
  endpoint::IPv4Prefix prefix;  // kAddr*, kRoute*
  uint32_t metric = 0;          // kRoute*

  bool operator==(const HelperRequest&) const = default;
};

// Refuses anything but the forms above (unknown words, extra or missing words, bad numbers,
// names that are not interface names).
core::Result<HelperRequest> ParseHelperRequest(std::string_view text);
std::string FormatHelperRequest(const HelperRequest& request);

// A plain interface name: 1..15 of [A-Za-z0-9_.-], not "." or "..".
bool ValidInterfaceName(std::string_view name);

struct HelperReply {
  enum class Kind { kOk, kErrno, kError } kind = Kind::kOk;
  int64_t value = 0;    // kOk: the result; kErrno: the errno
  std::string code;     // kError
  std::string message;  // kErrno, kError
};

core::Result<HelperReply> ParseHelperReply(std::string_view text);
std::string FormatHelperReply(const HelperReply& reply);
// The reply as the program's error: a platform::SysError for kErrno, an endpoint error for
// kError; Ok for kOk.
core::Status HelperReplyStatus(const HelperReply& reply);
// An error as a reply (its errno when it has one, its operation error's code when it has one).
HelperReply HelperErrorReply(const core::Error& err);

}  // namespace movra::netadapter
