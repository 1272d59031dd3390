/*
 * Turns the workspace's records into the JSON given to the page, with texts and keys made valid
 * UTF-8. The helpers in the unnamed namespace build raw trees, and the public ToJson overloads
 * pass the finished tree through Sanitized, so a new overload that returns a helper's tree
 * directly would let broken bytes out. Fields without a value are treated in three ways: some keys
 * are left out, the user becomes null, and unset times become a fixed text.
 */
#include "workspace/page_records.h"

#include "core/timefmt.h"

namespace movra::workspace {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one (overlong forms,
// surrogates and values above U+10FFFF are invalid).
size_t ValidSequence(std::string_view s) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // comparisons below.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length is checked before the byte is read, so a sequence cut off at the end of the text
  // counts as invalid.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Needs a non-empty s; the loop in ValidUTF8 guarantees it.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes; both fall
  // through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 9F BF would give U+07FF, which fits in two bytes; ED A0 80 in the next check would give
    // U+D800.
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    // F4 8F BF BF is U+10FFFF, the last valid value; F4 90 80 80 would be U+110000.
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Every text and key of the tree made valid UTF-8.
void SanitizeTree(core::Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = ValidUTF8(text);
  } else if (value.is_array()) {
    for (auto& element : value) SanitizeTree(element);
  } else if (value.is_object()) {
    // Keys cannot be changed in place, so the object is rebuilt. Keys that differ only in invalid
    // bytes can become equal, as "a\xFE" and "a\xFF" do; the member visited last then stays.
    core::Json out = core::Json::object();
    for (auto& [key, member] : value.items()) {
      SanitizeTree(member);
      out[ValidUTF8(key)] = std::move(member);
    }
    value = std::move(out);
  }
}

core::Json Sanitized(core::Json value) {
  SanitizeTree(value);
  return value;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
core::Json TextList(const std::vector<std::string>& texts) {
  core::Json out = core::Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Returns the tree unsanitized, so that a list or the whole app state needs one pass at the end
// and not one for each session.
core::Json SessionObject(const SessionInfo& s) {
  core::Json j = core::Json::object();
  j["id"] = s.id;
  j["shareId"] = s.shareId;
  j["deviceId"] = s.deviceId;
  j["deviceName"] = s.deviceName;
  j["clientId"] = s.clientId;
  j["clientName"] = s.clientName;
  j["network"] = s.network;
  j["j2534"] = s.j2534;
  core::PutIfNotEmpty(j, "networkAdapterName", s.networkAdapterName);
  if (!s.networkAdapterIPv4.empty()) j["networkAdapterIPv4"] = TextList(s.networkAdapterIPv4);
  core::PutIfNotEmpty(j, "j2534DeviceName", s.j2534DeviceName);
  j["transport"] = s.transport;
  j["relayName"] = s.relayName;
  j["rtt"] = s.rtt;
  // The optional tells unset from zero: a packet loss of 0 is still written, and only an unset one
  // drops the key. The byte counts below work alike.
  if (s.packetLoss) j["packetLoss"] = *s.packetLoss;
  j["uploadSpeed"] = s.uploadSpeed;
  j["downloadSpeed"] = s.downloadSpeed;
  if (s.uploadBytes) j["uploadBytes"] = *s.uploadBytes;
  if (s.downloadBytes) j["downloadBytes"] = *s.downloadBytes;
  j["createdAt"] = PageTime(s.createdAt);
  j["connectedAt"] = PageTime(s.connectedAt);
  j["closedAt"] = PageTime(s.closedAt);
  j["status"] = s.status;
  j["reason"] = s.reason;
  j["manualAccept"] = s.manualAccept;
  core::PutIfNotEmpty(j, "assignedAddress", s.assignedAddress);
  if (s.routeConflict) {
    j["routeConflict"] = core::Json{{"interfaceName", s.routeConflict->interfaceName},
                                    {"address", s.routeConflict->address}};
  }
  return j;
}

core::Json SessionArray(const std::vector<SessionInfo>& sessions) {
  core::Json out = core::Json::array();
  for (const auto& s : sessions) out.push_back(SessionObject(s));
  return out;
}

core::Json BoolMap(const std::map<std::string, bool>& m) {
  core::Json out = core::Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each round removes at least one byte, so the loop ends. An invalid byte costs one replacement
  // and reading resumes at the next byte: "a\xE4\xBD" followed by "b" gives a, two replacements,
  // b.
  while (!text.empty()) {
    const size_t n = ValidSequence(text);
    if (n == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// The zero check must come first, because t.time is dereferenced after it.
std::string PageTime(const WallTime& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  return core::FormatRFC3339NanoLocal(*t.time);
}

core::Json ToJson(const UserInfo& u) {
  return Sanitized(core::Json{{"id", u.id},
                              {"username", u.username},
                              {"email", u.email},
                              {"googleLinked", u.googleLinked}});
}

core::Json ToJson(const ShareConfig& c) {
  core::Json j = core::Json::object();
  j["networkAdapterId"] = c.networkAdapterId;
  j["j2534DeviceId"] = c.j2534DeviceId;
  core::PutIfNotEmpty(j, "password", c.password);
  j["manualAccept"] = c.manualAccept;
  j["maxConnections"] = c.maxConnections;
  return Sanitized(std::move(j));
}

core::Json ToJson(const SessionInfo& session) { return Sanitized(SessionObject(session)); }

core::Json ToJson(const std::vector<SessionInfo>& sessions) {
  return Sanitized(SessionArray(sessions));
}

core::Json ToJson(const AppState& a) {
  core::Json j = core::Json::object();
  j["controlConnected"] = a.controlConnected;
  core::PutIfNotEmpty(j, "controlError", a.controlError);
  j["shareEnabled"] = a.shareEnabled;
  j["shareOnline"] = a.shareOnline;
  j["shareRequiresPassword"] = a.shareRequiresPassword;
  core::PutIfNotEmpty(j, "sharePassword", a.sharePassword);
  j["shareId"] = a.shareId;
  // The nested ToJson results are already valid and pass the final Sanitized unchanged; the
  // session arrays below depend on it.
  j["shareConfig"] = ToJson(a.shareConfig);
  j["userLoggedIn"] = a.userLoggedIn;
  core::PutIfNotEmpty(j, "loginError", a.loginError);
  j["user"] = a.user ? ToJson(*a.user) : core::Json(nullptr);
  j["remoteOnlyOnline"] = a.remoteOnlyOnline;
  j["incomingSessions"] = SessionArray(a.incomingSessions);
  j["outgoingSessions"] = SessionArray(a.outgoingSessions);
  j["iconUrl"] = a.iconUrl;
  j["version"] = a.version;
  return Sanitized(std::move(j));
}

core::Json ToJson(const std::vector<endpoint::Interface>& adapters) {
  core::Json out = core::Json::array();
  for (const auto& a : adapters) out.push_back(endpoint::InterfaceToJson(a));
  return Sanitized(std::move(out));
}

core::Json ToJson(const std::vector<winbackend::Driver>& drivers) {
  core::Json out = core::Json::array();
  for (const auto& d : drivers) out.push_back(winbackend::ToJson(d));
  return Sanitized(std::move(out));
}

core::Json ToJson(const std::vector<winbackend::Installation>& installations) {
  core::Json out = core::Json::array();
  for (const auto& i : installations) out.push_back(winbackend::ToJson(i));
  return Sanitized(std::move(out));
}

// Both lists come back sanitized and the two keys are plain ASCII, so no further pass is needed.
core::Json ToJson(const DeviceLists& lists) {
  return core::Json{{"networkAdapters", ToJson(lists.networkAdapters)},
                    {"j2534Devices", ToJson(lists.j2534Devices)}};
}

core::Json ToJson(const RemoteShareStatuses& s) {
  core::Json j = core::Json::object();
  j["enabled"] = BoolMap(s.enabled);
  // An empty online map drops its key, while an empty enabled map is still sent as {}.
  if (!s.online.empty()) j["online"] = BoolMap(s.online);
  return Sanitized(std::move(j));
}

}  // namespace movra::workspace
