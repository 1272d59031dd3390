#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/encoding.h"
#include "protocol/message_json.h"
#include "protocol/protocol.h"

namespace movra::protocol {

bool Message::IsJ2534RPC() const { return Kind == kKindJ2534Request || Kind == kKindJ2534Response; }

bool Message::operator==(const Message& o) const {
  const bool same_profile =
      J2534Registry == o.J2534Registry ||
      (J2534Registry && o.J2534Registry && *J2534Registry == *o.J2534Registry);
  return same_profile && Kind == o.Kind && SessionID == o.SessionID &&
         ResumeToken == o.ResumeToken && RelayKey == o.RelayKey && P2P == o.P2P &&
         AttemptID == o.AttemptID && Subnet == o.Subnet && PoolStart == o.PoolStart &&
         PoolEnd == o.PoolEnd && IP == o.IP && HostIPs == o.HostIPs && Prefix == o.Prefix &&
         MAC == o.MAC && Code == o.Code && MembersEvent == o.MembersEvent && Members == o.Members &&
         Frame == o.Frame && SessionType == o.SessionType && J2534HostOwned == o.J2534HostOwned &&
         RequestID == o.RequestID && Opcode == o.Opcode && PeerID == o.PeerID &&
         Result == o.Result && Payload == o.Payload;
}

bool ValidSharePassword(std::string_view password) {
  if (password.empty()) return true;
  if (password.size() != 6) return false;
  for (char c : password) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace internal {
namespace {

// The JSON keys of Message in their order, each with its field: one list for the encoder and the
// decoder. Frame is never in JSON.
template <class M, class Visit>
void ForEachField(M& m, Visit&& visit) {
  visit("kind", m.Kind);
  visit("session_id", m.SessionID);
  visit("resume_token", m.ResumeToken);
  visit("relay_key", m.RelayKey);
  visit("p2p", m.P2P);
  visit("attempt_id", m.AttemptID);
  visit("subnet", m.Subnet);
  visit("pool_start", m.PoolStart);
  visit("pool_end", m.PoolEnd);
  visit("ip", m.IP);
  visit("host_ips", m.HostIPs);
  visit("prefix", m.Prefix);
  visit("mac", m.MAC);
  visit("code", m.Code);
  visit("members_event", m.MembersEvent);
  visit("members", m.Members);
  visit("session_type", m.SessionType);
  visit("j2534_host_owned", m.J2534HostOwned);
  visit("request_id", m.RequestID);
  visit("opcode", m.Opcode);
  visit("peer_id", m.PeerID);
  visit("result", m.Result);
  visit("payload", m.Payload);
  visit("j2534_registry", m.J2534Registry);
}

core::Status ReadMember(const core::Json& value, Member& member);

// Reads the fields of one JSON object, keeping the first failure. Absent keys and null leave the
// target as it is.
class FieldReader {
 public:
  // object must be a JSON object.
  explicit FieldReader(const core::Json& object) : object_(object) {}

  void operator()(std::string_view key, std::string& out) {
    if (const core::Json* v = Find(key)) Take(key, core::JsonString(*v), out);
  }
  void operator()(std::string_view key, bool& out) {
    if (const core::Json* v = Find(key)) Take(key, core::JsonBool(*v), out);
  }
  template <class T>
  requires std::is_unsigned_v<T>
  void operator()(std::string_view key, T& out) {
    if (const core::Json* v = Find(key)) {
      Take(key, core::JsonUint(*v, std::numeric_limits<T>::max()), out);
    }
  }
  void operator()(std::string_view key, int& out) {
    if (const core::Json* v = Find(key)) {
      Take(key, core::JsonInt(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()),
           out);
    }
  }
  void operator()(std::string_view key, std::vector<std::string>& out) {
    List(key, out, [](const core::Json& v, std::string& text) {
      if (v.is_null()) return core::Ok();
      auto s = core::JsonString(v);
      if (!s) return core::Status(core::Fail(s.error()));
      text = std::move(*s);
      return core::Ok();
    });
  }
  void operator()(std::string_view key, std::vector<Member>& out) { List(key, out, ReadMember); }
  // The payload: standard Base64 with padding.
  void operator()(std::string_view key, std::vector<uint8_t>& out) {
    const core::Json* v = Find(key);
    if (v == nullptr) return;
    auto text = core::JsonString(*v);
    if (!text) return Failed(key, text.error());
    Take(key, core::Base64Decode(*text), out);
  }
  void operator()(std::string_view key, j2534::RegistryProfilePtr& out) {
    const core::Json* v = Find(key);
    if (v == nullptr) return;
    auto profile = j2534::RegistryProfile::FromJson(*v);
    if (!profile) return Failed(key, profile.error());
    out = std::make_shared<const j2534::RegistryProfile>(std::move(*profile));
  }
  void operator()(std::string_view key, std::optional<MemberTraffic>& out) {
    const core::Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Failed(key, core::Error::New("json: expected an object"));
    MemberTraffic traffic;
    FieldReader r(*v);
    r("rx_bytes", traffic.RxBytes);
    r("tx_bytes", traffic.TxBytes);
    if (!r.ok()) return Failed(key, r.status().error());
    out = traffic;
  }

  bool ok() const { return !error_.has_value(); }
  core::Status status() const { return error_ ? core::Fail(*error_) : core::Ok(); }

 private:
  // A linear scan, as the ordered object's own find, comparing without building a key string.
  const core::Json* Find(std::string_view key) const {
    if (!ok()) return nullptr;
    for (const auto& [name, value] : object_.get_ref<const core::Json::object_t&>()) {
      if (name == key) return value.is_null() ? nullptr : &value;
    }
    return nullptr;
  }
  template <class V, class T>
  void Take(std::string_view key, core::Result<V> value, T& out) {
    if (!value) return Failed(key, value.error());
    out = static_cast<T>(std::move(*value));
  }
  // A JSON array, each element read by read(element, out_element).
  template <class T, class ReadElement>
  void List(std::string_view key, std::vector<T>& out, ReadElement read) {
    const core::Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Failed(key, core::Error::New("json: expected an array"));
    out.resize(v->size());
    for (size_t i = 0; i < v->size() && ok(); ++i) {
      core::Status s = read((*v)[i], out[i]);
      if (!s) Failed(key, s.error());
    }
  }
  void Failed(std::string_view key, const core::Error& error) {
    if (ok()) error_ = core::Error::Wrap(key, error);
  }

  const core::Json& object_;
  std::optional<core::Error> error_;
};

core::Status ReadMember(const core::Json& value, Member& member) {
  if (value.is_null()) return core::Ok();
  if (!value.is_object()) return core::Fail("json: expected an object");
  FieldReader r(value);
  r("id", member.ID);
  r("ip", member.IP);
  r("mac", member.MAC);
  r("status", member.Status);
  r("traffic", member.Traffic);
  return r.status();
}

core::Json MemberToJson(const Member& member) {
  core::Json out = core::Json::object();
  out["id"] = member.ID;
  out["ip"] = member.IP;
  core::PutIfNotEmpty(out, "mac", std::string_view(member.MAC));
  out["status"] = member.Status;
  if (member.Traffic) {
    out["traffic"] = {{"rx_bytes", member.Traffic->RxBytes}, {"tx_bytes", member.Traffic->TxBytes}};
  }
  return out;
}

// Writes each field unless it is empty; "kind" always; "payload" only with_payload.
struct FieldWriter {
  core::Json& out;
  bool with_payload = true;

  void operator()(std::string_view key, const std::string& text) {
    if (!text.empty() || key == "kind") out[std::string(key)] = text;
  }
  template <class T>
  requires std::is_integral_v<T>
  void operator()(std::string_view key, T value) { core::PutIfNotEmpty(out, key, value); }
  void operator()(std::string_view key, const std::vector<std::string>& texts) {
    if (!texts.empty()) out[std::string(key)] = texts;
  }
  void operator()(std::string_view key, const std::vector<Member>& members) {
    if (members.empty()) return;
    core::Json& list = out[std::string(key)] = core::Json::array();
    for (const Member& member : members) list.push_back(MemberToJson(member));
  }
  void operator()(std::string_view key, const std::vector<uint8_t>& payload) {
    if (with_payload && !payload.empty()) out[std::string(key)] = core::Base64Encode(payload);
  }
  void operator()(std::string_view key, const j2534::RegistryProfilePtr& profile) {
    if (profile) out[std::string(key)] = profile->ToJson();
  }
};

}  // namespace

core::Json MessageToJson(const Message& message, bool with_payload) {
  core::Json out = core::Json::object();
  ForEachField(message, FieldWriter{out, with_payload});
  return out;
}

namespace {

constexpr std::string_view kPayloadKey = "payload";

// Below this many payload bytes the general path costs little.
constexpr size_t kDirectPayloadBytes = 256;

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeBody(const Message& message) {
  // "payload" is the last key written unless a registry follows it.
  if (message.Payload.size() < kDirectPayloadBytes || message.J2534Registry) {
    return core::DumpJson(MessageToJson(message));
  }
  std::string body = core::DumpJson(MessageToJson(message, false));
  // The object without the payload ends in '}'; the payload member goes in before it, written
  // as the JSON dump writes it (Base64 needs no escapes).
  body.pop_back();
  body += ",\"";
  body += kPayloadKey;
  body += "\":\"";
  body += core::Base64Encode(message.Payload);
  body += "\"}";
  return body;
}

std::optional<TextSpan> PlainStringMember(std::string_view text, std::string_view key) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && JsonSpace(text[i])) ++i;
  if (i == n || text[i] != '{') return std::nullopt;
  int depth = 0;
  bool key_next = false;    // at depth 1, the next string is a key
  bool want_value = false;  // the key just read is `key`: its value comes next
  bool after_key = false;   // a key was read at depth 1 and its value has not begun
  std::optional<TextSpan> found;
  for (; i < n; ++i) {
    const char c = text[i];
    if (JsonSpace(c)) continue;
    if (c == '"') {
      // The string's end: the first quote not escaped by an odd run of backslashes.
      const size_t begin = i + 1;
      size_t j = begin;
      bool escaped = false;
      for (;;) {
        const void* q = std::memchr(text.data() + j, '"', n - j);
        if (q == nullptr) return std::nullopt;
        const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - text.data());
        if (std::memchr(text.data() + j, '\\', quote - j) != nullptr) escaped = true;
        size_t run = 0;
        while (quote - run > j && text[quote - run - 1] == '\\') ++run;
        j = quote + 1;
        if (run % 2 == 0) break;
      }
      const size_t end = j - 1;
      if (depth == 1 && key_next) {
        // A key written with escapes could name the member too: the general path decides.
        if (escaped) return std::nullopt;
        key_next = false;
        after_key = true;
        want_value = text.substr(begin, end - begin) == key;
      } else if (depth == 1 && after_key) {
        after_key = false;
        if (want_value) {
          if (escaped || found) return std::nullopt;
          found = TextSpan{begin, end};
          want_value = false;
        }
      }
      i = end;
      continue;
    }
    if (depth == 1 && after_key && c != ':') {
      // A value of another type begins.
      if (want_value) return std::nullopt;
      after_key = false;
    }
    switch (c) {
      case '{':
      case '[':
        ++depth;
        if (depth == 1) key_next = true;
        break;
      case '}':
      case ']':
        if (--depth == 0) return found;
        break;
      case ',':
        if (depth == 1) key_next = true;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

namespace {

core::Result<Message> DecodeGeneral(std::string_view body) {
  auto json = core::ParseJson(body);
  if (!json) return core::Fail(json.error());
  return MessageFromJson(*json);
}

}  // namespace

core::Result<Message> DecodeBody(std::string_view body) {
  std::optional<TextSpan> payload;
  if (body.size() >= kDirectPayloadBytes) payload = PlainStringMember(body, kPayloadKey);
  if (!payload) return DecodeGeneral(body);
  // The rest of the object, with an empty payload string, goes the general way; the payload's
  // text is then put back as the string value it was.
  std::string rest;
  rest.reserve(body.size() - (payload->end - payload->begin));
  rest.append(body.substr(0, payload->begin));
  rest.append(body.substr(payload->end));
  auto json = core::ParseJson(rest);
  // A body that is not JSON is rare: the general path tells where it breaks.
  if (!json || !json->is_object()) return DecodeGeneral(body);
  (*json)[std::string(kPayloadKey)] =
      std::string(body.substr(payload->begin, payload->end - payload->begin));
  return MessageFromJson(*json);
}

core::Result<Message> MessageFromJson(const core::Json& object) {
  if (!object.is_object()) return core::Fail("json: expected an object");
  Message message;
  FieldReader reader(object);
  ForEachField(message, reader);
  if (!reader.ok()) return core::Fail(reader.status().error());
  return message;
}

}  // namespace internal
}  // namespace movra::protocol
