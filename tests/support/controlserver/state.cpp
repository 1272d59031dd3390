// What the control server keeps across its restarts (Options::state_dir): its CA and signing key,
// the devices with their share IDs and shares, the accounts, the sign-ins and the saved remote
// connections, in one JSON file. Sessions, tickets, offers and streams are not kept: the devices
// plan those again once they are back.
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "tests/support/controlserver/internal.h"

namespace movra::controlserver {
namespace {

using nlohmann::json;

constexpr std::string_view kStateFile = "state.json";
// LoadState passes this to ReadFileLimited as its limit: 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr size_t kMaxStateBytes = 64 << 20;
// Written by SnapshotLocked and compared for equality in LoadState, so raising it makes every file
// kept so far unreadable to the server.
constexpr int kStateVersion = 1;

std::string Hex(std::span<const uint8_t> b) { return core::HexEncode(b); }

// The key is checked first because indexing a const json object with a missing key is undefined
// behaviour. A missing key, a value that is not a string and bad hex all come back as an error,
// not as a json exception.
core::Result<std::vector<uint8_t>> Unhex(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) {
    return core::Fail(core::Error::New(std::string("missing ") + key));
  }
  return core::HexDecode(j[key].get<std::string>());
}

// Whatever is finer than a millisecond is cut off, so a time that goes through Millis and
// FromMillis may come back slightly earlier: 1500.7 ms is kept as 1500.
int64_t Millis(core::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

core::SysTime FromMillis(int64_t ms) { return core::SysTime(std::chrono::milliseconds(ms)); }

// The serialized configuration is binary and need not be valid UTF-8, which dump() refuses with an
// exception, so it goes into the file as Base64. The salt and hash are hex for the same reason.
json ShareJSON(const ShareRecord& s) {
  std::string config;
  s.config.SerializeToString(&config);
  return {{"config", core::Base64Encode(config)},  {"requires_password", s.requires_password},
          {"password_salt", Hex(s.password_salt)}, {"password_hash", Hex(s.password_hash)},
          {"manual_accept", s.manual_accept},      {"max_connections", s.max_connections}};
}

// Reverses ShareJSON. Values that do not decode are returned as errors, but at() and get() throw
// json::exception on a missing key or a wrong type, so this must be called inside a try block such
// as the one in LoadState.
core::Result<ShareRecord> ShareOf(const json& j) {
  ShareRecord s;
  auto config = core::Base64Decode(j.at("config").get<std::string>());
  if (!config) return core::Fail(config.error());
  if (!s.config.ParseFromArray(config->data(), static_cast<int>(config->size()))) {
    return core::Fail(core::Error::New("a share's configuration does not parse"));
  }
  s.requires_password = j.at("requires_password").get<bool>();
  auto salt = Unhex(j, "password_salt");
  auto hash = Unhex(j, "password_hash");
  if (!salt) return core::Fail(salt.error());
  if (!hash) return core::Fail(hash.error());
  s.password_salt = std::move(*salt);
  s.password_hash = std::move(*hash);
  s.manual_accept = j.at("manual_accept").get<bool>();
  s.max_connections = j.at("max_connections").get<uint32_t>();
  return s;
}

}  // namespace

std::filesystem::path ControlServer::Impl::StateFile() const {
  return options.state_dir / kStateFile;
}

// The caller must hold mu, since this walks all the kept maps. json objects sort their keys, so
// equal state gives equal text whatever order the maps are walked in; SaveStateIfChanged relies on
// that when it compares snapshots. A field added here needs its counterpart in LoadState.
std::string ControlServer::Impl::SnapshotLocked(const std::string& ca_key_pem) const {
  json devs = json::object();
  for (const auto& [uuid, d] : devices) {
    json e = {{"public_key", Hex(d.public_key)},
              {"name", d.name},
              {"share_id", d.share_id},
              {"disabled", d.disabled}};
    // The key is left out for a device without a share, and LoadState takes its absence to mean
    // just that.
    if (d.share) e["share"] = ShareJSON(*d.share);
    devs[uuid] = std::move(e);
  }
  json us = json::object();
  for (const auto& [id, u] : users) {
    us[id] = {{"username", u.username},
              {"email", u.email},
              {"salt", Hex(u.salt)},
              {"password_hash", Hex(u.password_hash)},
              {"google_sub", u.google_sub}};
  }
  json ls = json::object();
  for (const auto& [id, l] : logins) {
    ls[id] = {{"user_id", l.user_id},
              {"device_uuid", l.device_uuid},
              {"refresh_digest", Hex(l.refresh_digest)},
              {"refresh_expires_ms", Millis(l.refresh_expires)},
              {"replaced", l.replaced}};
  }
  json rc = json::object();
  for (const auto& [user, list] : remote_connections) {
    json a = json::array();
    // Each pair becomes a two-element array such as ["id", "name"], which keeps the order of the
    // list; LoadState reads it back by position.
    for (const auto& [share_id, name] : list) a.push_back({share_id, name});
    rc[user] = std::move(a);
  }
  json j = {{"version", kStateVersion},
            {"ca_cert", ca_pem},
            {"ca_key", ca_key_pem},
            {"signing_seed", Hex(signer->Seed())},
            {"relay_key", relay_key},
            {"admin_token", admin_token},
            {"next_epoch", next_epoch},
            {"devices", std::move(devs)},
            {"users", std::move(us)},
            {"logins", std::move(ls)},
            {"remote_connections", std::move(rc)}};
  return j.dump(2) + "\n";
}

// Fills the members straight from the file and returns the CA certificate and key for the caller
// to install. A missing file is a first start and gives an empty KeptCA. After a failure, the
// entries read before the bad one stay in the members, so the caller must not carry on with them.
// It takes no lock itself, so nothing else may be using these members meanwhile.
core::Result<ControlServer::Impl::KeptCA> ControlServer::Impl::LoadState() {
  auto text = core::ReadFileLimited(StateFile(), kMaxStateBytes, core::FinalSymlink::kRefuse);
  if (!text) {
    // Only a missing file counts as a fresh start. Any other read error is passed on, so that an
    // unreadable file is not mistaken for an empty state.
    if (core::IsNotExist(text.error())) return KeptCA{};
    return core::Fail(text.error());
  }
  const auto fail = [this](const std::string& why) {
    return core::Fail(core::Error::New(StateFile().string() + ": " + why +
                                       " (start with --reset for a fresh state)"));
  };
  // With exceptions turned off, a syntax error yields a discarded value, which the next line tests
  // for.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a state file");
  // A file without a version reads as 0 and is refused like any other mismatch.
  if (j.value("version", 0) != kStateVersion) return fail("a state of another version");
  // From here on at() and get() throw on a missing key or a wrong type, also within ShareOf; the
  // handler below turns that into a normal error naming the file.
  try {
    KeptCA ca{j.at("ca_cert").get<std::string>(), j.at("ca_key").get<std::string>()};
    auto seed = Unhex(j, "signing_seed");
    // The seed must be exactly 32 bytes, which is 64 hex digits in the file.
    if (!seed || seed->size() != 32) return fail("no signing key");
    signer = std::make_unique<testsupport::ControlSigner>(*seed);
    // The local seed is wiped only once the signer has been built from it.
    core::SecureZero(*seed);
    relay_key = j.at("relay_key").get<std::string>();
    admin_token = j.at("admin_token").get<std::string>();
    // Epochs start at 1: a stored 0 is raised to 1, while a stored 7 stays 7.
    next_epoch = std::max<uint64_t>(1, j.at("next_epoch").get<uint64_t>());
    for (const auto& [uuid, e] : j.at("devices").items()) {
      Device d;
      auto key = Unhex(e, "public_key");
      if (!key) return fail("device " + uuid + ": " + key.error().Text());
      d.public_key = std::move(*key);
      d.name = e.at("name").get<std::string>();
      d.share_id = e.at("share_id").get<std::string>();
      d.disabled = e.at("disabled").get<bool>();
      if (e.contains("share")) {
        auto share = ShareOf(e["share"]);
        if (!share) return fail("device " + uuid + ": " + share.error().Text());
        d.share = std::move(*share);
      }
      devices.emplace(uuid, std::move(d));
    }
    for (const auto& [id, e] : j.at("users").items()) {
      User u;
      // The ID is not repeated inside the entry; it exists only as the JSON key, so it is set from
      // there. Sign-ins work the same way.
      u.id = id;
      u.username = e.at("username").get<std::string>();
      u.email = e.at("email").get<std::string>();
      auto salt = Unhex(e, "salt");
      auto hash = Unhex(e, "password_hash");
      if (!salt || !hash) return fail("account " + id + " has no password digest");
      u.salt = std::move(*salt);
      u.password_hash = std::move(*hash);
      u.google_sub = e.at("google_sub").get<std::string>();
      users.emplace(id, std::move(u));
    }
    for (const auto& [id, e] : j.at("logins").items()) {
      LoginSession l;
      l.id = id;
      l.user_id = e.at("user_id").get<std::string>();
      l.device_uuid = e.at("device_uuid").get<std::string>();
      auto digest = Unhex(e, "refresh_digest");
      if (!digest) return fail("sign-in " + id + " has no refresh digest");
      l.refresh_digest = std::move(*digest);
      l.refresh_expires = FromMillis(e.at("refresh_expires_ms").get<int64_t>());
      l.replaced = e.at("replaced").get<bool>();
      logins.emplace(id, std::move(l));
    }
    for (const auto& [user, list] : j.at("remote_connections").items()) {
      // Indexing creates the user's entry even when the list is empty, so an empty list survives
      // the restart and the next snapshot matches the old one.
      auto& out = remote_connections[user];
      for (const auto& pair : list) {
        out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
    }
    return ca;
  } catch (const json::exception& e) {
    return fail(std::string("a damaged entry: ") + e.what());
  }
}

// Does nothing without a state directory. The two locks are taken one after the other, never
// nested: mu covers only building the snapshot, so requests that need mu do not wait for the disk,
// while state_mu guards saved_state and the writing of the file.
void ControlServer::Impl::SaveStateIfChanged() {
  if (options.state_dir.empty()) return;
  std::string snapshot;
  {
    std::lock_guard lock(mu);
    snapshot = SnapshotLocked(ca_key_pem);
  }
  std::lock_guard lock(state_mu);
  if (snapshot == saved_state) return;
  // Mode 0600 because the text holds the CA key, the signing seed and the admin token.
  if (auto st = core::WriteFileAtomic(StateFile(), snapshot, 0600); !st) {
    // Kept in memory all the same; the next change tries again.
    std::fprintf(stderr, "movra-test-control: cannot keep the state: %s\n",
                 st.error().Text().c_str());
    return;
  }
  // Updated only after a successful write, so that saved_state never claims text that did not
  // reach the file.
  saved_state = std::move(snapshot);
}

}  // namespace movra::controlserver
