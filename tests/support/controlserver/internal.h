// The control server's private parts shared by its source files: the in-memory state under one
// mutex (Impl), the records it keeps, and small helpers (constant-time compares, hashing, random
// texts). Not part of the public interface.
#pragma once

#include <arpa/inet.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include "controlauth/ed25519.h"
#include "controlpb/control.grpc.pb.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/secure_zero.h"
#include "fakedir/server.h"
#include "testca/testca.h"
#include "tests/support/control/token_signer.h"

#include "tests/support/controlserver/controlserver.h"

namespace movra::controlserver {
namespace pb = ::movra::control::v1;
using std::chrono::milliseconds;

inline constexpr std::string_view kPurposeDevice = "device";
inline constexpr std::string_view kPurposeAccess = "access";
inline constexpr int kPasswordIterations = 20000;
inline constexpr size_t kMaxDeviceUUID = 36;
inline constexpr size_t kMaxShortText = 256;
inline constexpr size_t kMaxConnectionName = 64;
inline constexpr auto kCodeLifetime = std::chrono::minutes(10);

inline grpc::Status Fail(grpc::StatusCode code, const char* word) {
  return grpc::Status(code, word);
}

inline std::vector<uint8_t> Digest(std::string_view data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

inline bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

inline bool SameText(std::string_view a, std::string_view b) {
  // Compared by digest, so the time depends on neither text's content nor a common prefix.
  return SameBytes(Digest(a), Digest(b));
}

inline std::vector<uint8_t> HashPassword(std::string_view password, std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

inline std::string RandomDigits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + core::RandomIntN(10)));
  return s;
}

inline std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  core::RandomBytes(b);
  return core::HexEncode(b);
}

inline std::string NormalEmail(std::string_view email) {
  std::string out(email);
  auto begin = out.find_first_not_of(" \t\r\n");
  auto end = out.find_last_not_of(" \t\r\n");
  out = begin == std::string::npos ? "" : out.substr(begin, end - begin + 1);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

inline bool ValidEmail(std::string_view email) {
  auto at = email.find('@');
  return !email.empty() && email.size() <= 254 && at != std::string_view::npos && at > 0 &&
         at + 1 < email.size();
}

// Secrets never reach the recorder: passwords and codes are replaced before a request is kept.
inline std::string RedactedText(const google::protobuf::Message& request) {
  std::unique_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  const auto* desc = copy->GetDescriptor();
  const auto* refl = copy->GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    if (f->type() != google::protobuf::FieldDescriptor::TYPE_STRING || f->is_repeated()) continue;
    const std::string& name = f->name();
    if (name == "password" || name == "new_password" || name == "verification_code" ||
        name == "code" || name == "state") {
      if (!refl->GetString(*copy, f).empty()) refl->SetString(copy.get(), f, "<redacted>");
    }
  }
  return copy->ShortDebugString();
}

inline std::multimap<std::string, std::string> Metadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : md)
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

inline std::optional<std::string> OneValue(
    const std::multimap<grpc::string_ref, grpc::string_ref>& md, std::string_view key) {
  auto range = md.equal_range(grpc::string_ref(key.data(), key.size()));
  if (range.first == range.second || std::next(range.first) != range.second) return std::nullopt;
  return std::string(range.first->second.data(), range.first->second.size());
}

class ControlReactor;

// One Control stream's shared state: the reactor serves it on gRPC's threads, the push API
// reaches it from test threads. Guarded by mu.
struct StreamState {
  std::mutex mu;
  ControlReactor* reactor = nullptr;  // null once the call is done
  grpc::CallbackServerContext* ctx = nullptr;
  std::string device_uuid;
  uint64_t epoch = 0;
  bool opened = false;
  std::deque<pb::ControlEvent> queue;
  bool writing = false;
  bool stalled = false;
  bool read_paused = false;            // a read was due while stalled
  std::optional<grpc::Status> finish;  // to send once the queue is empty
  bool finished = false;               // Finish has been called
};

struct User {
  std::string id;
  std::string username;
  std::string email;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> password_hash;
  std::string google_sub;  // the linked Google account's subject, or empty
};

inline void FillUser(const User& u, pb::User* out) {
  out->set_id(u.id);
  out->set_username(u.username);
  out->set_email(u.email);
  out->set_google_linked(!u.google_sub.empty());
}

struct LoginSession {
  std::string id;
  std::string user_id;
  std::string device_uuid;
  std::vector<uint8_t> refresh_digest;
  core::SysTime refresh_expires{};
  bool replaced = false;  // ended by a sign-in elsewhere
};

struct MailedCodeEntry {
  std::string code;
  core::SysTime expires{};
};

// A device's published share. The password is kept only as a salted digest.
struct ShareRecord {
  pb::ShareConfig config;
  bool requires_password = false;
  std::vector<uint8_t> password_salt;
  std::vector<uint8_t> password_hash;
  bool manual_accept = false;
  uint32_t max_connections = 0;
};

// Session status texts, as the devices test them.
inline constexpr std::string_view kWaitingAccept = "WaitingAccept";
inline constexpr std::string_view kConnecting = "Connecting";
inline constexpr std::string_view kConnected = "Connected";
inline constexpr std::string_view kClosed = "Closed";
inline constexpr std::string_view kFailed = "Failed";
inline constexpr std::string_view kPurposeSession = "session";

// One session. Side 0 is the sharing device (role "a"), side 1 the connecting one (role "b").
struct SessionRecord {
  pb::Session session;
  std::string transport;   // "relay" or "p2p", chosen from the policy
  bool automatic = false;  // "auto" under Options::auto_tries_p2p: p2p first, then the relay
  core::SysTime offer_expires{};
  core::SysTime lease_expires{};  // pushed forward by either side's heartbeat
  bool transported[2] = {false, false};
  bool ready[2] = {false, false};
  core::SysTime token_expires[2] = {};
  int replans = 0;
  uint64_t order = 0;  // creation order, to forget the oldest ended sessions first

  bool Final() const { return session.status() == kClosed || session.status() == kFailed; }
};

// A relay ticket of a plan, kept under the digest of its text.
struct TicketRecord {
  std::string session_id;
  uint64_t relay_epoch = 0;
  std::string role;
  std::string resource;
  std::string device_uuid;
  std::string node_id;
  core::SysTime expires{};
};

struct RelayRecord {
  pb::RelayNode node;
  bool managed_by_test = false;  // added by AddRelay: online until removed
  core::SysTime last_heartbeat{};
};

// The streams whose queued events are to be written once the state lock is released (the events
// are queued under mu, in the order of the changes): gRPC is never called under mu.
using Outbox = std::vector<std::shared_ptr<StreamState>>;

// The address a new session of this share is given on the shared segment, with the prefix
// length of that segment: the highest host address of the first subnet the share publishes
// (outside link-local, loopback and multicast, /8 to /30) that is neither one of the sharing PC's
// own addresses nor in `leased` (the open sessions' prefixes), so that the segment's hosts answer
// it directly. Without such a subnet, the first free address of the link-local pool from
// 169.254.100.100, prefix 16.
std::string LeaseAddress(const pb::ShareConfig& config, const std::set<std::string>& leased);

// Writes the stream's next queued event (or its pending finish); takes only the stream's lock.
void PumpStream(const std::shared_ptr<StreamState>& s);

struct ControlServer::Impl {
  Options options;
  std::string address;
  std::unique_ptr<testsupport::ControlSigner> signer;
  std::string ca_pem;
  std::string ca_key_pem;  // kept only with a state folder
  std::filesystem::path ca_file;
  bool own_ca_dir = false;
  // The services outlive the server that calls them.
  std::unique_ptr<grpc::Service> identity;
  std::unique_ptr<grpc::Service> management;
  std::unique_ptr<grpc::Service> relay_control;
  std::unique_ptr<grpc::Service> desktop_update;
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopped = false;
  uint64_t next_epoch = 1;
  struct Device {
    std::vector<uint8_t> public_key;
    std::string name;
    std::string share_id;
    bool disabled = false;
    std::optional<ShareRecord> share;  // set while the share is enabled
  };
  std::map<std::string, Device> devices;
  struct PendingChallenge {
    std::string device_uuid;
    std::string instance_id;
    std::vector<uint8_t> nonce;
    core::SysTime expires{};
  };
  std::map<std::string, PendingChallenge> challenges;
  std::map<std::string, std::shared_ptr<StreamState>> streams;  // by device UUID
  std::map<std::string, User> users;                            // by ID
  std::map<std::string, LoginSession> logins;                   // by login session ID
  std::map<std::string, MailedCodeEntry> registration_codes;    // by normalised e-mail
  std::map<std::string, MailedCodeEntry> reset_codes;
  std::map<std::string, std::string> mailed;  // the last code mailed, by normalised e-mail
  std::vector<RecordedCall> calls;
  std::vector<RecordedCommand> commands;
  std::map<std::string, Fault> faults;
  std::vector<uint8_t> dummy_salt = std::vector<uint8_t>(16, 0);
  std::map<std::string, SessionRecord> sessions;  // by session ID
  uint64_t next_session_order = 0;
  std::map<std::string, RelayRecord> relays;    // by node ID
  std::map<std::string, TicketRecord> tickets;  // by the hex digest of the ticket
  std::map<std::string, std::vector<pb::NetworkQuality>> quality;  // last report, by device
  // Saved remote connections by user ID: share ID to name, in the order first saved.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> remote_connections;
  struct GoogleAttempt {
    std::string device_uuid;
    std::string redirect_uri;
    bool link = false;
    bool replace = false;
    std::string login_id;  // the sign-in being linked
    core::SysTime expires{};
  };
  std::map<std::string, GoogleAttempt> google_attempts;  // by the hex digest of the state
  std::optional<Release> release;
  // The package file server, started by the first PublishRelease; apart from mu, since starting
  // it waits for its thread.
  mutable std::mutex file_mu;
  std::unique_ptr<fakedir::TestServer> file_server;
  std::string npcap_url;
  std::string relay_key = RandomHex(24);
  std::string admin_token = RandomHex(24);
  std::thread sweeper;
  bool sweeper_stop = false;
  std::condition_variable sweeper_wake;

  core::SysTime Now() const {
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }

  std::optional<Fault> TakeFault(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = faults.find(method);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }

  void Record(RecordedCall call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    changed.notify_all();
  }

  // Runs body under the method's fault and records the call; session is the answer a fault may
  // change (RefreshToken's).
  template <class Req, class Body>
  grpc::Status Serve(grpc::ServerContext* ctx, const std::string& method, const Req& req,
                     Body&& body, pb::LoginSession* session = nullptr) {
    RecordedCall call{method, Metadata(ctx->client_metadata()), RedactedText(req)};
    grpc::Status st;
    auto fault = TakeFault(method);
    if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    if (fault && fault->fail) {
      st = *fault->fail;
    } else {
      st = body();
    }
    if (fault && fault->edit_session && session != nullptr && st.ok()) {
      fault->edit_session(*session);
    }
    if (fault && fault->hold) fault->hold();
    call.code = st.error_code();
    call.message = st.error_message();
    Record(std::move(call));
    return st;
  }

  std::string MintDeviceToken(const std::string& uuid, const std::string& instance_id) {
    controlauth::Claims c;
    c.DeviceUUID = uuid;
    c.SessionID = instance_id;
    c.Purpose = std::string(kPurposeDevice);
    c.ExpiresAt = Now() + options.device_token_lifetime;
    return signer->SignToken(c);
  }

  // The device a device token names, or the status that refuses it. mu held.
  std::variant<std::string, grpc::Status> CheckDeviceTokenLocked(std::string_view token) {
    auto claims = controlauth::Verify(signer->PublicKey(), token, Now());
    if (!claims || claims->Purpose != kPurposeDevice) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidDeviceToken");
    }
    auto it = devices.find(claims->DeviceUUID);
    if (it == devices.end()) return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidDeviceToken");
    if (it->second.disabled) return Fail(grpc::StatusCode::PERMISSION_DENIED, "DeviceDisabled");
    return claims->DeviceUUID;
  }

  std::string NewShareIDLocked() {
    for (;;) {
      std::string id = RandomDigits(9);
      if (id[0] == '0') continue;
      bool used = std::any_of(devices.begin(), devices.end(),
                              [&](const auto& d) { return d.second.share_id == id; });
      if (!used) return id;
    }
  }

  void StreamGone(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lock(mu);
    auto it = streams.find(s->device_uuid);
    if (it != streams.end() && it->second == s) streams.erase(it);
    changed.notify_all();
  }

  const User& AddUserLocked(const std::string& username, const std::string& email,
                            const std::string& password) {
    User u;
    u.id = RandomHex(16);
    u.username = username;
    u.email = email;
    u.salt.resize(16);
    core::RandomBytes(u.salt);
    u.password_hash = HashPassword(password, u.salt);
    std::string id = u.id;
    return users.emplace(id, std::move(u)).first->second;
  }

  core::Result<std::shared_ptr<StreamState>> StreamOf(const std::string& uuid) {
    std::lock_guard lock(mu);
    auto it = streams.find(uuid);
    if (it == streams.end()) return std::unexpected(core::Error::New("no control stream"));
    return it->second;
  }

  // --- Shared by the services (mu held where the name ends in Locked) ---
  // The device a call's "device-token" names, or the status that refuses it.
  std::variant<std::string, grpc::Status> DeviceOfLocked(grpc::ServerContext* ctx);
  // The sign-in an account call is made for (bearer access token of this device's sign-in).
  std::variant<LoginSession*, grpc::Status> LoginOfLocked(grpc::ServerContext* ctx);
  // New access and refresh tokens for a sign-in; the refresh token is kept only as a digest.
  void IssueLocked(LoginSession& s, const User& u, pb::LoginSession* out);
  grpc::Status SignInLocked(const User& u, const std::string& uuid, bool replace_existing,
                            pb::LoginSession* out);
  // Queues an event for the device's current stream, if it has one that is not closing.
  bool QueueLocked(Outbox& out, const std::string& uuid, pb::ControlEvent event);
  static void Deliver(Outbox& out);

  // shares.cpp
  void FillShareLocked(const std::string& uuid, pb::Share* out);
  grpc::Status EnableShareLocked(const std::string& uuid, const pb::EnableShareRequest& req,
                                 bool update, pb::Share* resp, Outbox& out);
  void DisableShareLocked(const std::string& uuid, pb::Share* resp, Outbox& out);
  void RemoteShareStatusesLocked(const pb::RemoteShareStatusRequest& req,
                                 pb::RemoteShareStatuses* resp);

  // sessions.cpp
  grpc::Status ConnectLocked(const std::string& uuid, const LoginSession& login,
                             const pb::ConnectRequest& req, pb::Session* resp, Outbox& out);
  grpc::Status CloseSessionLocked(const std::string& uuid, const std::string& session_id,
                                  Outbox& out);
  void ListSessionsLocked(const std::string& uuid, pb::SessionList* resp);
  // A command of an opened stream; runs on the stream's reactor thread, without locks held.
  void HandleCommand(const std::string& uuid, uint64_t epoch, const pb::DeviceCommand& command);
  // Plans the session (a new relay epoch) and pushes the plans, or ends it when it cannot be.
  void PlanLocked(SessionRecord& rec, Outbox& out);
  void EndSessionLocked(SessionRecord& rec, std::string_view status, std::string_view reason,
                        Outbox& out);
  void PushSessionLocked(const SessionRecord& rec, Outbox& out);
  // Forgets the relay tickets of a session (a new plan, or its end).
  void DropTicketsLocked(const std::string& session_id);
  // Ends what has run out: offers, leases, the oldest ended sessions beyond the bound.
  void SweepLocked(Outbox& out);
  void ForgetOldSessionsLocked();
  // Ends the device's open sessions (its share withdrawn, or the device disabled).
  void EndSessionsOfLocked(const std::string& uuid, bool served_only, std::string_view reason,
                           Outbox& out);

  // Disables (ending its stream and sessions) or enables a device; false for an unknown one.
  bool DisableDevice(const std::string& uuid, bool disabled);
  // The expiry loop, on its own thread until sweeper_stop.
  void RunSweeper();

  // state.cpp: what outlives the server in Options::state_dir.
  struct KeptCA {
    std::string cert_pem, key_pem;  // both empty: none was kept
  };
  std::filesystem::path StateFile() const;
  // Reads the state file into this (not yet serving) server; a missing file is a fresh state.
  core::Result<KeptCA> LoadState();
  std::string SnapshotLocked(const std::string& ca_key_pem) const;
  // Writes the state file when what it keeps has changed since the last write.
  void SaveStateIfChanged();
  std::mutex state_mu;  // orders the writes; never taken under mu
  std::string saved_state;

  // google.cpp
  grpc::Status BeginGoogle(grpc::ServerContext* ctx, const pb::GoogleLoginStartRequest& req,
                           pb::GoogleLoginChallenge* resp);
  grpc::Status FinishGoogle(grpc::ServerContext* ctx, const pb::GoogleLoginFinishRequest& req,
                            pb::GoogleLoginResult* resp);

  // relays.cpp
  bool RelayOnlineLocked(const RelayRecord& r) const;
  void FillRelayLocked(const RelayRecord& r, pb::RelayNode* out) const;
  const RelayRecord* PickRelayLocked(std::string_view transport) const;
  grpc::Status RelayCallLocked(grpc::ServerContext* ctx) const;
  void RelayStateLocked(const std::string& node_id, pb::RelayState* out) const;
};

std::unique_ptr<grpc::Service> NewRelayControlService(ControlServer::Impl* impl);
std::unique_ptr<grpc::Service> NewDesktopUpdateService(ControlServer::Impl* impl);

}  // namespace movra::controlserver
