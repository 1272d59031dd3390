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

// Writes each field unless it is empty; "kind" always.
struct FieldWriter {
  core::Json& out;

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
    if (!payload.empty()) out[std::string(key)] = core::Base64Encode(payload);
  }
  void operator()(std::string_view key, const j2534::RegistryProfilePtr& profile) {
    if (profile) out[std::string(key)] = profile->ToJson();
  }
};

}  // namespace

core::Json MessageToJson(const Message& message) {
  core::Json out = core::Json::object();
  ForEachField(message, FieldWriter{out});
  return out;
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
