// The local share's building blocks (local_share.h).
#include "workspace/local_share.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/random.h"
#include "core/secure_zero.h"
#include "net/pipe.h"
#include "protocol/message_pipe.h"
#include "protocol/protocol.h"
#include "relay/server.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// Each direction of a J2534 channel buffers this much, so that a write returns once buffered.
constexpr size_t kLocalChannelBuffer = 256 * 1024;

// Only the six characters listed count as white space, whatever the locale. Text made of nothing
// else comes back empty, which is how CheckShareRequest sees a blank ID as no device.
std::string TrimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Counts and compares bytes, not characters: three two-byte digits of another script pass the size
// test but fail the range test.
bool SixASCIIDigits(std::string_view s) {
  return s.size() == 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv4 address in host order, and the prefix length when the text had one.
struct ParsedIPv4 {
  uint32_t address = 0;
  // Empty means a bare address; an explicit "/0" is stored as 0, and PhysicalShareNetwork treats
  // the two differently.
  std::optional<int> length;
};

std::optional<ParsedIPv4> ParseIPv4(std::string_view text) {
  ParsedIPv4 out;
  std::string address(text);
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = std::string(text.substr(0, slash));
    const std::string_view len = text.substr(slash + 1);
    // The limit of two digits also keeps std::stoi below from throwing: it gets neither empty nor
    // overflowing text.
    if (len.empty() || len.size() > 2 ||
        !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.length = std::stoi(std::string(len));
    // Two digits can still say as much as 99.
    if (*out.length > 32) return std::nullopt;
  }
  in_addr a{};
  // inet_pton wants all four decimal parts, so "1.2.3" and an empty address fail here.
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  out.address = ntohl(a.s_addr);
  return out;
}

std::string IPv4Text(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

std::string MaskedPrefix(uint32_t address, int length) {
  const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  return IPv4Text(address & mask) + "/" + std::to_string(length);
}

void AddOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

core::Result<ShareConfig> CheckShareRequest(ShareConfig config) {
  config.networkAdapterId = TrimSpace(config.networkAdapterId);
  config.j2534DeviceId = TrimSpace(config.j2534DeviceId);
  // Tested after trimming and before the password, so a request that names no device gets this
  // error even when its password is bad too.
  if (config.networkAdapterId.empty() && config.j2534DeviceId.empty()) {
    return core::Fail(std::string(kDeviceUnavailable));
  }
  if ((!config.password.empty() && !SixASCIIDigits(config.password)) ||
      config.maxConnections > kMaxShareConnections) {
    return core::Fail(std::string(kInvalidShareConfig));
  }
  return config;
}

ShareNetwork PhysicalShareNetwork(
    const std::vector<std::string>& ipv4,
    const std::function<std::vector<std::string>()>& system_addresses) {
  ShareNetwork out;
  // Addresses given without a length. They are resolved after the loop, so the system is asked at
  // most once, and not at all when every text had a length.
  std::vector<uint32_t> bare;
  for (const std::string& text : ipv4) {
    const auto parsed = ParseIPv4(text);
    if (!parsed) continue;
    // Recorded before the length is looked at: an address with "/0" is still published, just
    // without a prefix.
    AddOnce(out.addresses, IPv4Text(parsed->address));
    if (!parsed->length) {
      bare.push_back(parsed->address);
    } else if (*parsed->length >= 1) {
      AddOnce(out.prefixes, MaskedPrefix(parsed->address, *parsed->length));
    }
  }
  if (!bare.empty() && system_addresses) {
    for (const std::string& text : system_addresses()) {
      const auto parsed = ParseIPv4(text);
      if (!parsed || !parsed->length || *parsed->length < 1) continue;
      // Only the exact address matches; another address in the same network lends no prefix. One
      // bare address may gain several prefixes if the system lists it with different lengths.
      if (std::find(bare.begin(), bare.end(), parsed->address) == bare.end()) continue;
      AddOnce(out.prefixes, MaskedPrefix(parsed->address, *parsed->length));
    }
  }
  return out;
}

std::vector<std::string> SystemIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, so the null test must come first; the family must
    // be known before the casts below.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_netmask == nullptr)
      continue;
    const uint32_t address =
        ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask =
        ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    out.push_back(IPv4Text(address) + "/" + std::to_string(__builtin_popcount(mask)));
  }
  ::freeifaddrs(list);
  return out;
}

std::string ChannelIDFromBytes(std::span<const uint8_t, kChannelIDLength> bytes) {
  // Indexes 0 to 25 are the letters and 26 to 31 the digits, so byte 26 gives '2', 32 wraps round
  // to 'A' and 255 gives '7'.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string id;
  id.reserve(kChannelIDLength);
  // 256 is a multiple of 32: every character is equally likely.
  for (uint8_t b : bytes) id.push_back(kAlphabet[b & 31]);
  return id;
}

std::string NewChannelID() {
  std::array<uint8_t, kChannelIDLength> raw{};
  core::RandomBytes(raw);
  return ChannelIDFromBytes(raw);
}

// The returned function shares ownership of the relay, so the relay object lives at least as long
// as the function does. Each call makes a new pipe and attaches one end as a provider.
LocalOpenChannel WorkspaceService::LocalCreator(std::shared_ptr<relay::Server> relay,
                                                std::string session_id, std::string resource) {
  return [relay = std::move(relay), session_id = std::move(session_id),
          resource = std::move(resource)](const core::Context& ctx) -> core::Result<net::ConnPtr> {
    // The context is consulted only here, before a pipe exists, so an ended one leaves nothing to
    // undo.
    if (auto err = ctx.Err()) return core::Fail(*err);
    // An Ethernet channel carries frames as their buffers, without the byte codec; a J2534
    // channel's client may read its stream through layers that expect bytes.
    auto [ours, theirs] = resource == protocol::kSessionTypeEthernet
                              ? protocol::MessagePipe(protocol::kLocalEthernetChannelBytes)
                              : net::BufferedPipe(kLocalChannelBuffer);
    relay::LocalChannel channel;
    channel.SessionID = session_id;
    channel.Resource = resource;
    channel.Provider = true;
    auto attached = relay->AttachLocal(theirs, std::move(channel));
    // The caller gets no connection on failure, so both ends must be closed here.
    if (!attached) {
      (void)theirs->Close();
      (void)ours->Close();
      return core::Fail(attached.error());
    }
    return ours;
  };
}

core::Status CopyToClipboard(const ClipboardFunc& copy, const std::string& text,
                             std::chrono::milliseconds limit) {
  if (text.empty() || !copy) return core::Fail(std::string(kClipboardUnavailable));
  // Shared with the main thread's answer, which may come after this wait gave up.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> ok;
  };
  // The callback holds its own reference: an answer that comes after this function returned still
  // finds a live mutex and condition variable.
  auto answer = std::make_shared<Answer>();
  const bool queued = copy(text, [answer](bool ok) {
    {
      std::lock_guard lock(answer->mu);
      // The first answer stands; a repeated one changes nothing.
      if (!answer->ok) answer->ok = ok;
    }
    answer->cv.notify_all();
  });
  if (!queued) return core::Fail(std::string(kClipboardUnavailable));
  std::unique_lock lock(answer->mu);
  // The predicate also catches an answer given before the wait began. On a timeout the value is
  // not read, as it may still be empty. Giving up does not withdraw the queued copy, which may yet
  // run.
  if (!answer->cv.wait_for(lock, limit, [&] { return answer->ok.has_value(); }) || !*answer->ok) {
    return core::Fail(std::string(kClipboardUnavailable));
  }
  return core::Ok();
}

}  // namespace movra::workspace

namespace movra::workspace {

// Used only while options_.clipboard is empty; both copy methods prefer that one.
void WorkspaceService::SetClipboard(ClipboardFunc copy) {
  MuLock lock(*this);
  clipboard_ = std::move(copy);
}

core::Status WorkspaceService::CopyShareID() {
  std::string id;
  ClipboardFunc copy = options_.clipboard;
  {
    MuLock lock(*this);
    id = shareID_;
    if (!copy) copy = clipboard_;
  }
  // Never under mu: the copy runs on the main thread, whose tray refresh takes mu.
  return CopyToClipboard(copy, id, options_.clipboard_limit);
}

core::Status WorkspaceService::CopySharePassword() {
  std::string password;
  ClipboardFunc copy = options_.clipboard;
  {
    MuLock lock(*this);
    // With no share, or one not yet published, the password stays empty and CopyToClipboard
    // refuses it without calling the shell.
    if (share_) password = share_->PublishedPassword();
    if (!copy) copy = clipboard_;
  }
  auto st = CopyToClipboard(copy, password, options_.clipboard_limit);
  // Must come after the copy, which reads this string by reference. Holding the status in st lets
  // the wipe run on success and failure alike.
  core::SecureZero(password);
  return st;
}

}  // namespace movra::workspace
