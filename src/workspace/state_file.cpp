/*
 * Turns a SavedWorkspace into YAML text and back, reads the older JSON form into the same record,
 * and replaces files on disk through a temporary file and a rename. Encoding walks the record in a
 * fixed order through one emitter. Both decoders fill their own copy of the prefilled record and
 * give it back only when the whole text was read, so a caller gets a finished record or an error.
 * The helpers for reading share one rule: an absent or null member leaves its target alone, and a
 * wrong type is an error that names the key. Decoding and writing to disk are separate calls: the
 * write functions store the bytes they are given and do not parse them.
 */
#include "workspace/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;

// ---- times ----

bool IsZeroTimeText(std::string_view text) {
  // Matches the whole text, with an optional all-zero fraction and either sign of a zero offset:
  // 0001-01-01T00:00:00.000+00:00 counts as zero, 0001-01-01T00:00:01Z does not.
  static const std::regex kZero(R"(0001-01-01T00:00:00(\.0+)?(Z|[+-]00:00))");
  return std::regex_match(text.begin(), text.end(), kZero);
}

// ---- YAML writing ----

// True when a plain scalar with this text would read back as something other than a text
// (YAML 1.1 and 1.2: null, booleans, numbers, times), or would not read back at all.
bool NeedsQuotes(const std::string& s) {
  // An empty plain value reads back as null, and ReadText skips null, so an unquoted empty text
  // would let the prefilled value survive decoding.
  if (s.empty()) return true;
  static const std::regex kSpecial(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|"
      "on|On|ON|off|Off|OFF|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|<<|=");
  // The match covers the whole text: "no" is quoted while "north" is not. For this decoder the
  // null spellings matter most, since a plain null would be skipped instead of read as the text
  // "null".
  if (std::regex_match(s, kSpecial)) return true;
  // Anything that starts like a number or a time.
  const char c = s.front();
  // Deliberately broad, because one needless pair of quotes costs nothing: a share id such as
  // 123456789 is quoted, and so is a name like "3rd floor".
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return true;
  // Leading or trailing blanks and control characters are quoted too: the emitter would choose a
  // form of its own otherwise.
  if (s.front() == ' ' || s.back() == ' ') return true;
  // The bytes are compared as unsigned char. With a signed char, the bytes of UTF-8 text from 0x80
  // up would be negative, pass the < 0x20 test and force quotes on non-ASCII names.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

// Free text goes through here rather than straight to the emitter, which would write a string such
// as "true" plain.
void Text(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    // Texts that are not valid plain scalars for other reasons, such as "a: b", are still quoted
    // by the emitter itself.
    out << s;
  }
}

// YAML spells the special values with a leading dot, unlike fmt's "nan" and "inf". Finite values
// use fmt's shortest form that reads back as the same double, so 0.1 is written as 0.1.
std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return fmt::format("{}", v);
}

// Writes the key without the NeedsQuotes check, so it suits only fixed key names that are plain
// YAML texts. Keys that come from data need Text, as in the remoteOnlyOnline map.
void Key(YAML::Emitter& out, const char* key) { out << YAML::Key << key << YAML::Value; }

// Writes one history entry. Keys guarded by an if are left out when empty or unset, and
// ReadSessionYAML then keeps the default of its fresh SessionInfo, so leaving them out loses
// nothing. A new field needs a matching line there, with the same key.
void EmitSession(YAML::Emitter& out, const SessionInfo& s) {
  out << YAML::BeginMap;
  Key(out, "id");
  Text(out, s.id);
  if (!s.accountId.empty()) {
    Key(out, "accountId");
    Text(out, s.accountId);
  }
  Key(out, "shareId");
  Text(out, s.shareId);
  Key(out, "deviceId");
  Text(out, s.deviceId);
  Key(out, "deviceName");
  Text(out, s.deviceName);
  Key(out, "clientId");
  Text(out, s.clientId);
  Key(out, "clientName");
  Text(out, s.clientName);
  Key(out, "network");
  Text(out, s.network);
  Key(out, "j2534");
  Text(out, s.j2534);
  if (!s.networkAdapterName.empty()) {
    Key(out, "networkAdapterName");
    Text(out, s.networkAdapterName);
  }
  if (!s.j2534DeviceName.empty()) {
    Key(out, "j2534DeviceName");
    Text(out, s.j2534DeviceName);
  }
  Key(out, "transport");
  Text(out, s.transport);
  Key(out, "relayName");
  Text(out, s.relayName);
  Key(out, "rtt");
  // Sent to the emitter without Text, which would quote it for its leading digit or dot;
  // ReadNumber refuses quoted scalars.
  out << FloatText(s.rtt);
  if (s.packetLoss) {
    Key(out, "packetLoss");
    out << FloatText(*s.packetLoss);
  }
  Key(out, "uploadSpeed");
  out << s.uploadSpeed;
  Key(out, "downloadSpeed");
  out << s.downloadSpeed;
  // Tests whether a value is present, not whether it is nonzero: a known count of 0 is written as
  // 0, and an unknown one is left out.
  if (s.uploadBytes) {
    Key(out, "uploadBytes");
    out << *s.uploadBytes;
  }
  if (s.downloadBytes) {
    Key(out, "downloadBytes");
    out << *s.downloadBytes;
  }
  Key(out, "createdAt");
  // Times are written plain as well. ReadTime takes the scalar's text, so it reads a quoted time
  // equally well.
  out << FormatWallTime(s.createdAt);
  Key(out, "connectedAt");
  out << FormatWallTime(s.connectedAt);
  Key(out, "closedAt");
  out << FormatWallTime(s.closedAt);
  Key(out, "status");
  Text(out, s.status);
  Key(out, "reason");
  Text(out, s.reason);
  Key(out, "manualAccept");
  out << s.manualAccept;
  if (!s.assignedAddress.empty()) {
    Key(out, "assignedAddress");
    Text(out, s.assignedAddress);
  }
  out << YAML::EndMap;
}

// ---- YAML reading ----

// Decoding failures carry the dotted key path ("history[2].rtt").
core::Error KeyError(const std::string& where, std::string_view what) {
  return core::Error::New(fmt::format("{}: {}", where, what));
}

// Gives the offending value for an error message. Only a scalar has text to show, so other nodes
// get a fixed phrase.
std::string ScalarShown(const YAML::Node& n) {
  return n.IsScalar() ? "\"" + n.Scalar() + "\"" : std::string("a mapping or sequence");
}

// Each reader leaves out unchanged for an absent or null node.
core::Status ReadText(const YAML::Node& n, const std::string& where, std::string& out) {
  // The presence test has to come first, here and in the readers below: a missing key yields an
  // invalid node, and yaml-cpp throws when such a node is asked for its type.
  if (!n || n.IsNull()) return core::Ok();
  if (!n.IsScalar())
    return core::Fail(KeyError(where, "cannot read a mapping or sequence as text"));
  // Takes the scalar's text whatever it looks like, so an unquoted 123456789 in a hand-edited file
  // still reads as that text.
  out = n.Scalar();
  return core::Ok();
}

core::Status ReadBool(const YAML::Node& n, const std::string& where, bool& out) {
  if (!n || n.IsNull()) return core::Ok();
  bool v = false;
  // A quoted "true" is a text, not a boolean.
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, v)) {
    return core::Fail(KeyError(where, "cannot read " + ScalarShown(n) + " as a boolean"));
  }
  out = v;
  return core::Ok();
}

// Reads integers and doubles alike; T comes from the target field and sets the range. For a
// uint32_t, 4294967295 is accepted and 4294967296 fails in the conversion. The kind argument only
// words the error.
template <class T>
core::Status ReadNumber(const YAML::Node& n, const std::string& where, const char* kind, T& out) {
  if (!n || n.IsNull()) return core::Ok();
  T v{};
  bool ok = n.IsScalar() && n.Tag() != "!";
  // Stream extraction accepts a minus sign for unsigned types and wraps, so without this test -1
  // could be read into a uint32_t as 4294967295.
  if (ok && std::is_unsigned_v<T> && !n.Scalar().empty() && n.Scalar().front() == '-') ok = false;
  if (ok) ok = YAML::convert<T>::decode(n, v);
  if (!ok) return core::Fail(KeyError(where, "cannot read " + ScalarShown(n) + " as " + kind));
  out = v;
  return core::Ok();
}

core::Status ReadTime(const YAML::Node& n, const std::string& where, WallTime& out) {
  std::string text;
  if (auto st = ReadText(n, where, text); !st) return st;
  // ReadText also succeeds for an absent or null node and leaves text empty; returning here keeps
  // that empty text from being parsed as a time.
  if (!n || n.IsNull()) return core::Ok();
  auto t = ParseWallTime(text);
  if (!t) return core::Fail(KeyError(where, t.error().Text()));
  out = *t;
  return core::Ok();
}

// Lets absent and null sections pass as well as mappings, so callers must still test IsMap before
// they look up keys.
core::Status CheckMap(const YAML::Node& n, const std::string& where) {
  if (!n || n.IsNull() || n.IsMap()) return core::Ok();
  return core::Fail(KeyError(where, "not a mapping"));
}

// Returns from the enclosing function on the first failure. The error is wrapped anew with Fail
// instead of returning st_ itself, so the macro also works in functions that return a Result with
// a value, such as DecodeOlderJSON. The do/while makes it a single statement.
#define MOVRA_TRY(expr)               \
  do {                                \
    if (auto st_ = (expr); !st_) {    \
      return core::Fail(st_.error()); \
    }                                 \
  } while (0)

core::Status ReadSessionYAML(const YAML::Node& n, const std::string& w, SessionInfo& s) {
  // Unlike a top-level section, a null entry is an error here: a bare "-" in the history list
  // gives "history[0]: not a mapping".
  if (!n.IsMap()) return core::Fail(KeyError(w, "not a mapping"));
  MOVRA_TRY(ReadText(n["id"], w + ".id", s.id));
  MOVRA_TRY(ReadText(n["accountId"], w + ".accountId", s.accountId));
  MOVRA_TRY(ReadText(n["shareId"], w + ".shareId", s.shareId));
  MOVRA_TRY(ReadText(n["deviceId"], w + ".deviceId", s.deviceId));
  MOVRA_TRY(ReadText(n["deviceName"], w + ".deviceName", s.deviceName));
  MOVRA_TRY(ReadText(n["clientId"], w + ".clientId", s.clientId));
  MOVRA_TRY(ReadText(n["clientName"], w + ".clientName", s.clientName));
  MOVRA_TRY(ReadText(n["network"], w + ".network", s.network));
  MOVRA_TRY(ReadText(n["j2534"], w + ".j2534", s.j2534));
  MOVRA_TRY(ReadText(n["networkAdapterName"], w + ".networkAdapterName", s.networkAdapterName));
  MOVRA_TRY(ReadText(n["j2534DeviceName"], w + ".j2534DeviceName", s.j2534DeviceName));
  MOVRA_TRY(ReadText(n["transport"], w + ".transport", s.transport));
  MOVRA_TRY(ReadText(n["relayName"], w + ".relayName", s.relayName));
  MOVRA_TRY(ReadNumber(n["rtt"], w + ".rtt", "a number", s.rtt));
  // The optional is assigned only when the key holds a value. Calling ReadNumber without this
  // guard would succeed for a missing key and store 0, turning "unknown" into "no loss".
  if (n["packetLoss"] && !n["packetLoss"].IsNull()) {
    double v = 0;
    MOVRA_TRY(ReadNumber(n["packetLoss"], w + ".packetLoss", "a number", v));
    s.packetLoss = v;
  }
  MOVRA_TRY(ReadNumber(n["uploadSpeed"], w + ".uploadSpeed", "an unsigned number", s.uploadSpeed));
  MOVRA_TRY(
      ReadNumber(n["downloadSpeed"], w + ".downloadSpeed", "an unsigned number", s.downloadSpeed));
  if (n["uploadBytes"] && !n["uploadBytes"].IsNull()) {
    uint64_t v = 0;
    MOVRA_TRY(ReadNumber(n["uploadBytes"], w + ".uploadBytes", "an unsigned number", v));
    s.uploadBytes = v;
  }
  if (n["downloadBytes"] && !n["downloadBytes"].IsNull()) {
    uint64_t v = 0;
    MOVRA_TRY(ReadNumber(n["downloadBytes"], w + ".downloadBytes", "an unsigned number", v));
    s.downloadBytes = v;
  }
  MOVRA_TRY(ReadTime(n["createdAt"], w + ".createdAt", s.createdAt));
  MOVRA_TRY(ReadTime(n["connectedAt"], w + ".connectedAt", s.connectedAt));
  MOVRA_TRY(ReadTime(n["closedAt"], w + ".closedAt", s.closedAt));
  MOVRA_TRY(ReadText(n["status"], w + ".status", s.status));
  MOVRA_TRY(ReadText(n["reason"], w + ".reason", s.reason));
  MOVRA_TRY(ReadBool(n["manualAccept"], w + ".manualAccept", s.manualAccept));
  MOVRA_TRY(ReadText(n["assignedAddress"], w + ".assignedAddress", s.assignedAddress));
  return core::Ok();
}

// Applies the sections to out one by one and stops at the first error, which can leave out partly
// changed. DecodeStateYAML therefore passes its own copy and drops it on failure.
core::Status DecodeYAMLRoot(const YAML::Node& root, SavedWorkspace& out) {
  // An empty document loads as null and counts as a success in which every value stays as
  // prefilled.
  if (!root || root.IsNull()) return core::Ok();
  if (!root.IsMap()) return core::Fail(core::Error::New("the state file is not a mapping"));

  const YAML::Node settings = root["settings"];
  MOVRA_TRY(CheckMap(settings, "settings"));
  // CheckMap has already refused wrong types, so what this test filters out is an absent or null
  // section, which keeps the prefilled settings.
  if (settings && settings.IsMap()) {
    WorkspaceSettings& s = out.settings;
    MOVRA_TRY(ReadText(settings["transportPolicy"], "settings.transportPolicy", s.transportPolicy));
    MOVRA_TRY(ReadText(settings["theme"], "settings.theme", s.theme));
    MOVRA_TRY(ReadText(settings["language"], "settings.language", s.language));
    MOVRA_TRY(ReadBool(settings["manualAccept"], "settings.manualAccept", s.manualAccept));
    MOVRA_TRY(ReadNumber(settings["maxConnections"], "settings.maxConnections",
                         "an unsigned 32-bit number", s.maxConnections));
    MOVRA_TRY(ReadBool(settings["autoStart"], "settings.autoStart", s.autoStart));
    MOVRA_TRY(ReadText(settings["logLevel"], "settings.logLevel", s.logLevel));
  }

  const YAML::Node last = root["lastShare"];
  MOVRA_TRY(CheckMap(last, "lastShare"));
  if (last && last.IsMap()) {
    ShareConfig& c = out.lastShare;
    MOVRA_TRY(ReadText(last["networkAdapterId"], "lastShare.networkAdapterId", c.networkAdapterId));
    MOVRA_TRY(ReadText(last["j2534DeviceId"], "lastShare.j2534DeviceId", c.j2534DeviceId));
    MOVRA_TRY(ReadBool(last["manualAccept"], "lastShare.manualAccept", c.manualAccept));
    MOVRA_TRY(ReadNumber(last["maxConnections"], "lastShare.maxConnections",
                         "an unsigned 32-bit number", c.maxConnections));
  }

  const YAML::Node pref = root["sharePreference"];
  MOVRA_TRY(CheckMap(pref, "sharePreference"));
  if (pref && pref.IsMap()) {
    MOVRA_TRY(ReadBool(pref["requiresPassword"], "sharePreference.requiresPassword",
                       out.requiresPassword));
    MOVRA_TRY(ReadText(pref["protectedPassword"], "sharePreference.protectedPassword",
                       out.protectedPassword));
  }

  MOVRA_TRY(ReadText(root["shareId"], "shareId", out.shareId));

  const YAML::Node history = root["history"];
  if (history && !history.IsNull()) {
    if (!history.IsSequence()) return core::Fail(KeyError("history", "not a sequence"));
    // The list replaces the prefilled history instead of adding to it. An empty sequence thus
    // empties the history, while a missing or null key keeps it.
    out.history.clear();
    for (size_t i = 0; i < history.size(); ++i) {
      // Each entry starts from a fresh record, so a key missing in one entry cannot pick up the
      // value of the entry before it.
      SessionInfo s;
      MOVRA_TRY(ReadSessionYAML(history[i], fmt::format("history[{}]", i), s));
      out.history.push_back(std::move(s));
    }
  }

  const YAML::Node online = root["remoteOnlyOnline"];
  MOVRA_TRY(CheckMap(online, "remoteOnlyOnline"));
  if (online && online.IsMap()) {
    out.remoteOnlyOnline.clear();
    for (const auto& kv : online) {
      std::string account;
      MOVRA_TRY(ReadText(kv.first, "remoteOnlyOnline", account));
      // Declared inside the loop so that an account with a null value gets false rather than the
      // flag of the previous account.
      bool enabled = false;
      MOVRA_TRY(ReadBool(kv.second, "remoteOnlyOnline." + account, enabled));
      out.remoteOnlyOnline[account] = enabled;
    }
  }
  return core::Ok();
}

// ---- older JSON reading ----

// The member key of obj read into out; absent or null leaves out as it is.
core::Status JsonText(const core::Json& obj, std::string_view key, std::string& out) {
  const core::Json* v = core::JsonFind(obj, key);
  return v == nullptr ? core::Ok() : core::ReadJsonString(*v, key, out);
}

core::Status JsonFlag(const core::Json& obj, std::string_view key, bool& out) {
  const core::Json* v = core::JsonFind(obj, key);
  return v == nullptr ? core::Ok() : core::ReadJsonBool(*v, key, out);
}

// Null is treated like a missing key. The cast below relies on the UINT32_MAX limit given to
// JsonUint; without it a larger number would be cut to its low 32 bits.
core::Status ReadJsonUint32(const core::Json& obj, std::string_view key, uint32_t& out) {
  const core::Json* v = core::JsonFind(obj, key);
  if (v == nullptr || v->is_null()) return core::Ok();
  auto n = core::JsonUint(*v, UINT32_MAX);
  if (!n) return core::Fail(core::JsonFieldError(key, n.error()));
  out = static_cast<uint32_t>(*n);
  return core::Ok();
}

// Serves optional and plain fields with one body: callers pass the address of one target and
// nullptr for the other. An absent or null member returns before either is written, so an optional
// stays empty.
core::Status ReadJsonUint64(const core::Json& obj, std::string_view key,
                            std::optional<uint64_t>* opt, uint64_t* plain) {
  const core::Json* v = core::JsonFind(obj, key);
  if (v == nullptr || v->is_null()) return core::Ok();
  auto n = core::JsonUint(*v);
  if (!n) return core::Fail(core::JsonFieldError(key, n.error()));
  if (opt) *opt = *n;
  if (plain) *plain = *n;
  return core::Ok();
}

// Follows the same two-target scheme as ReadJsonUint64. Any JSON number is accepted, integers
// included, so an rtt of 12 is read as 12.0.
core::Status ReadJsonDouble(const core::Json& obj, std::string_view key, std::optional<double>* opt,
                            double* plain) {
  const core::Json* v = core::JsonFind(obj, key);
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_number()) {
    return core::Fail(core::JsonFieldError(key, core::Error::New("not a number")));
  }
  const double d = v->get<double>();
  if (opt) *opt = d;
  if (plain) *plain = d;
  return core::Ok();
}

core::Status ReadJsonTime(const core::Json& obj, std::string_view key, WallTime& out) {
  std::string text;
  const core::Json* v = core::JsonFind(obj, key);
  // Null has to be handled before the string is read; otherwise the empty text would go on to
  // ParseWallTime.
  if (v == nullptr || v->is_null()) return core::Ok();
  MOVRA_TRY(core::ReadJsonString(*v, key, text));
  auto t = ParseWallTime(text);
  if (!t) return core::Fail(core::JsonFieldError(key, t.error()));
  out = *t;
  return core::Ok();
}

// The JSON counterpart of ReadSessionYAML. Entries must be objects, null included among the
// refused, and the first bad member ends the whole decode.
core::Status ReadSessionJSON(const core::Json& o, SessionInfo& s) {
  if (!o.is_object()) return core::Fail(core::NotAnObjectError(o, "history entry"));
  MOVRA_TRY(JsonText(o, "id", s.id));
  MOVRA_TRY(JsonText(o, "shareId", s.shareId));
  MOVRA_TRY(JsonText(o, "deviceId", s.deviceId));
  MOVRA_TRY(JsonText(o, "deviceName", s.deviceName));
  MOVRA_TRY(JsonText(o, "clientId", s.clientId));
  MOVRA_TRY(JsonText(o, "clientName", s.clientName));
  MOVRA_TRY(JsonText(o, "network", s.network));
  MOVRA_TRY(JsonText(o, "j2534", s.j2534));
  MOVRA_TRY(JsonText(o, "networkAdapterName", s.networkAdapterName));
  MOVRA_TRY(JsonText(o, "j2534DeviceName", s.j2534DeviceName));
  MOVRA_TRY(JsonText(o, "transport", s.transport));
  MOVRA_TRY(JsonText(o, "relayName", s.relayName));
  MOVRA_TRY(ReadJsonDouble(o, "rtt", nullptr, &s.rtt));
  MOVRA_TRY(ReadJsonDouble(o, "packetLoss", &s.packetLoss, nullptr));
  MOVRA_TRY(ReadJsonUint64(o, "uploadSpeed", nullptr, &s.uploadSpeed));
  MOVRA_TRY(ReadJsonUint64(o, "downloadSpeed", nullptr, &s.downloadSpeed));
  MOVRA_TRY(ReadJsonUint64(o, "uploadBytes", &s.uploadBytes, nullptr));
  MOVRA_TRY(ReadJsonUint64(o, "downloadBytes", &s.downloadBytes, nullptr));
  MOVRA_TRY(ReadJsonTime(o, "createdAt", s.createdAt));
  MOVRA_TRY(ReadJsonTime(o, "connectedAt", s.connectedAt));
  MOVRA_TRY(ReadJsonTime(o, "closedAt", s.closedAt));
  MOVRA_TRY(JsonText(o, "status", s.status));
  MOVRA_TRY(JsonText(o, "reason", s.reason));
  MOVRA_TRY(JsonFlag(o, "manualAccept", s.manualAccept));
  MOVRA_TRY(JsonText(o, "assignedAddress", s.assignedAddress));
  return core::Ok();
}

// ---- writing ----

core::Error SysError(std::string_view op, const std::string& path, int err) {
  // err is a copied parameter, so the string building here cannot disturb the errno value that the
  // caller saw.
  return core::Error::Make(core::PathError{std::string(op), path, err},
                           fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

// A write may take only part of the data, so the loop drops what was accepted and goes on: if 4 of
// 10 bytes are taken, the next call offers the remaining 6. A call interrupted by a signal is
// repeated. Empty data succeeds without writing.
core::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

}  // namespace

// The zero time has its own fixed text because t.time is dereferenced below; the IsZero test must
// stay ahead of that.
std::string FormatWallTime(const WallTime& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  return core::FormatRFC3339Nano(*t.time);
}

core::Result<WallTime> ParseWallTime(std::string_view text) {
  // Checked before the general parser so that the spellings of the zero time all become the same
  // empty WallTime, which compares equal to a default one.
  if (IsZeroTimeText(text)) return WallTime{};
  auto t = core::ParseRFC3339(text);
  if (!t) return core::Fail(t.error());
  return WallTime{*t};
}

// Leaves out settings.serverAddress and lastShare.password, though the record can hold both after
// DecodeOlderJSON; a state migrated from JSON therefore loses them once it is saved as YAML. The
// map of accounts is sorted, so equal states give equal text.
std::string EncodeStateYAML(const SavedWorkspace& state) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;

  Key(out, "settings");
  out << YAML::BeginMap;
  Key(out, "transportPolicy");
  Text(out, state.settings.transportPolicy);
  Key(out, "theme");
  Text(out, state.settings.theme);
  Key(out, "language");
  Text(out, state.settings.language);
  Key(out, "manualAccept");
  out << state.settings.manualAccept;
  Key(out, "maxConnections");
  out << state.settings.maxConnections;
  Key(out, "autoStart");
  out << state.settings.autoStart;
  Key(out, "logLevel");
  Text(out, state.settings.logLevel);
  out << YAML::EndMap;

  Key(out, "lastShare");
  out << YAML::BeginMap;
  Key(out, "networkAdapterId");
  Text(out, state.lastShare.networkAdapterId);
  Key(out, "j2534DeviceId");
  Text(out, state.lastShare.j2534DeviceId);
  Key(out, "manualAccept");
  out << state.lastShare.manualAccept;
  Key(out, "maxConnections");
  out << state.lastShare.maxConnections;
  out << YAML::EndMap;

  // Without this section the decoder keeps its prefilled flag and password, so reading the
  // defaults back depends on the prefilled record holding them.
  if (state.requiresPassword || !state.protectedPassword.empty()) {
    Key(out, "sharePreference");
    out << YAML::BeginMap;
    Key(out, "requiresPassword");
    out << state.requiresPassword;
    if (!state.protectedPassword.empty()) {
      Key(out, "protectedPassword");
      Text(out, state.protectedPassword);
    }
    out << YAML::EndMap;
  }

  Key(out, "shareId");
  Text(out, state.shareId);

  Key(out, "history");
  // Written as an explicit [] because a key with no value would read as null, and null keeps the
  // prefilled history instead of clearing it.
  if (state.history.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const auto& s : state.history) EmitSession(out, s);
    out << YAML::EndSeq;
  }

  if (!state.remoteOnlyOnline.empty()) {
    Key(out, "remoteOnlyOnline");
    out << YAML::BeginMap;
    for (const auto& [account, enabled] : state.remoteOnlyOnline) {
      // The account is data, so it goes through Text rather than Key: an account named "123" or
      // "no" stays a quoted text.
      out << YAML::Key;
      Text(out, account);
      out << YAML::Value << enabled;
    }
    out << YAML::EndMap;
  }

  out << YAML::EndMap;
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

// prefilled is taken by value and serves as the working copy; the caller's own record is untouched
// when decoding fails halfway.
core::Result<SavedWorkspace> DecodeStateYAML(std::string_view text, SavedWorkspace prefilled) {
  // yaml-cpp reports with exceptions; none leaves this function.
  try {
    // Load wants a std::string, and a string_view need not end in a zero byte, hence the copy.
    const YAML::Node root = YAML::Load(std::string(text));
    if (auto st = DecodeYAMLRoot(root, prefilled); !st) return core::Fail(st.error());
  } catch (const YAML::Exception& e) {
    return core::Fail(core::Error::New(fmt::format("yaml: {}", e.what())));
  } catch (const std::exception& e) {
    return core::Fail(core::Error::New(fmt::format("yaml: {}", e.what())));
  }
  return prefilled;
}

core::Result<SavedWorkspace> DecodeOlderJSON(std::string_view text, SavedWorkspace prefilled) {
  auto parsed = core::ParseJson(text);
  if (!parsed) return core::Fail(parsed.error());
  const core::Json& root = *parsed;
  // A document that is just null changes nothing, as with an empty YAML document; any other value
  // that is not an object is an error.
  if (root.is_null()) return prefilled;
  if (!root.is_object()) return core::Fail(core::NotAnObjectError(root, "workspace state"));

  // An absent or null section is skipped and keeps its prefilled values. One of another type fails
  // the whole decode instead of being dropped silently.
  if (const core::Json* s = core::JsonFind(root, "settings"); s && !s->is_null()) {
    if (!s->is_object()) return core::Fail(core::NotAnObjectError(*s, "settings"));
    WorkspaceSettings& w = prefilled.settings;
    MOVRA_TRY(JsonText(*s, "serverAddress", w.serverAddress));
    MOVRA_TRY(JsonText(*s, "transportPolicy", w.transportPolicy));
    MOVRA_TRY(JsonText(*s, "theme", w.theme));
    MOVRA_TRY(JsonText(*s, "language", w.language));
    MOVRA_TRY(JsonFlag(*s, "manualAccept", w.manualAccept));
    MOVRA_TRY(ReadJsonUint32(*s, "maxConnections", w.maxConnections));
    MOVRA_TRY(JsonFlag(*s, "autoStart", w.autoStart));
    MOVRA_TRY(JsonText(*s, "logLevel", w.logLevel));
  }
  if (const core::Json* l = core::JsonFind(root, "lastShare"); l && !l->is_null()) {
    if (!l->is_object()) return core::Fail(core::NotAnObjectError(*l, "lastShare"));
    ShareConfig& c = prefilled.lastShare;
    MOVRA_TRY(JsonText(*l, "networkAdapterId", c.networkAdapterId));
    MOVRA_TRY(JsonText(*l, "j2534DeviceId", c.j2534DeviceId));
    MOVRA_TRY(JsonText(*l, "password", c.password));
    MOVRA_TRY(JsonFlag(*l, "manualAccept", c.manualAccept));
    MOVRA_TRY(ReadJsonUint32(*l, "maxConnections", c.maxConnections));
  }
  MOVRA_TRY(JsonText(root, "shareId", prefilled.shareId));
  if (const core::Json* h = core::JsonFind(root, "history"); h && !h->is_null()) {
    if (!h->is_array()) {
      return core::Fail(core::JsonFieldError("history", core::Error::New("not an array")));
    }
    // As in the YAML form, a present array replaces the prefilled history, even when it is empty.
    prefilled.history.clear();
    for (const auto& entry : *h) {
      SessionInfo s;
      MOVRA_TRY(ReadSessionJSON(entry, s));
      prefilled.history.push_back(std::move(s));
    }
  }
  return prefilled;
}

// Has three outcomes: an error when the text is not JSON, nullopt when there is nothing to remove,
// and otherwise the new text. A caller needs to rewrite the file only in the last case.
core::Result<std::optional<std::string>> OlderJSONWithoutPassword(std::string_view text) {
  auto parsed = core::ParseJson(text);
  if (!parsed) return core::Fail(parsed.error());
  core::Json& root = *parsed;
  if (!root.is_object()) return std::optional<std::string>();
  auto last = root.find("lastShare");
  if (last == root.end() || !last->is_object()) return std::optional<std::string>();
  auto pw = last->find("password");
  if (pw == last->end()) return std::optional<std::string>();
  // An empty password counts as none. A member that is not a string, such as a number or null,
  // does not match this test and is removed.
  if (pw->is_string() && pw->get_ref<const std::string&>().empty()) {
    return std::optional<std::string>();
  }
  last->erase(pw);
  // The result is written out from the parsed tree, not cut from the input text.
  return std::optional<std::string>(core::DumpJson(root) + "\n");
}

core::Status WriteStateFile(const std::string& path, std::string_view data,
                            const StateWriteHooks& hooks) {
  return WritePrivateFile(path, data, ".workspace-", hooks);
}

core::Status WritePrivateFile(const std::string& path, std::string_view data,
                              std::string_view temp_prefix, const StateWriteHooks& hooks) {
  std::string dir = fs::path(path).parent_path().string();
  // A bare file name has an empty parent path, so "workspace.yaml" is placed in the current
  // folder.
  if (dir.empty()) dir = ".";
  if (auto st = core::MakePrivateDir(dir); !st) return st;

  std::array<uint8_t, 8> suffix;
  core::RandomBytes(suffix);
  // The temporary file lies in the target's own folder because rename cannot move a file across
  // file systems. Eight random bytes give a suffix of 16 hex digits, so a leftover from a killed
  // writer does not get in the way of the next write.
  const std::string tmp =
      (fs::path(dir) / (std::string(temp_prefix) + core::HexEncode(suffix))).string();
  // O_EXCL makes open fail on a name that already exists instead of writing into that file, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Returns without unlinking: this call created no file, and one that already has this name is
  // not its own to remove.
  if (fd < 0) return core::Fail(SysError("open", tmp, errno));

  // From here on st holds the first failure. Each later step runs only while st is good, so the
  // reported error is the one that came first.
  core::Status st = WriteAll(fd, data, tmp);
  // The data must be on disk before the rename makes it the state file: a crash after a rename
  // of unflushed data can leave an empty or partial file, and such a file stops the program.
  if (st && ::fsync(fd) != 0) st = core::Fail(SysError("fsync", tmp, errno));
  // close runs even after a failure so that the descriptor is not leaked, but its own error is
  // kept only when nothing failed before.
  if (::close(fd) != 0 && st) st = core::Fail(SysError("close", tmp, errno));
  if (st && hooks.before_rename) hooks.before_rename(tmp);
  // rename swaps the new file in atomically, so someone opening path gets either the old content
  // or the new.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = core::Fail(SysError("rename", path, errno));
  // Covers a failed rename too. A process killed before this point leaves its temporary file
  // behind, since the cleanup is done only by the running call.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The file is the new one from the rename on: a folder sync that fails cannot undo it, and a
  // caller that took it for a failed write would no longer match the file.
  const core::Status synced = hooks.sync_dir ? hooks.sync_dir(dir) : core::SyncDir(dir);
  if (!synced) core::LogWarn("状态文件夹同步失败", {{"path", dir}, {"error", synced.error()}});
  return core::Ok();
}

}  // namespace movra::workspace
