// A control server for tests: the server side of the control schema, in memory, on a loopback
// address, in TLS mode (a throw-away CA, whose certificate is written to CAFile() for clients that
// take it through MOVRA_CA_FILE) or plain.
//
// What it does is what the device expects of the real server and nothing more:
// - Identity: RegisterDevice, AuthChallenge (NotFound "DeviceNotFound" for an unknown device),
//   AuthenticateDevice (a challenge is good once, for the device and instance it was issued to,
//   until it expires; the signature covers controlauth::ChallengeMessage), which answers with a
//   device token: a control token signed with the server's key, purpose "device".
// - Control: the first command must be `open` with a valid device token, answered with `opened`
//   (a new non-zero connection epoch, the device's share ID, the signing key); later commands are
//   recorded. Tests push events, stall, drop or close the stream through the methods below.
// - Management accounts: SendRegistrationCode, RegisterUser, Login, RefreshToken, Logout,
//   GetUserInfo, SendPasswordResetCode, ResetPassword; every Management call needs the metadata
//   "device-token", account calls also "authorization: Bearer <access token>". Codes "sent" by
//   mail are read back with MailedCode.
// - Shares: EnableShare (also re-publishes), UpdateShare, DisableShare, GetShareState (the
//   device's share ID, whether its device is online, and the published share), QueryShare
//   with the nine-digit share ID (without the configuration for another device); a share password
//   is empty or six ASCII digits and is kept only as a salted digest. GetRemoteShareStatuses
//   answers at most kMaxShareStatusBatch IDs a call.
// - Sessions: ConnectRequest (signed in; share ID, share state and password checked; an offer
//   pushed to the sharing device), the sharing device's decision, then a session update and a
//   TransportPlan pushed to both devices, with a session token (purpose "session", bound to each
//   device's connection epoch) and one relay ticket per resource for the chosen relay: an opaque
//   random token (64 characters, so it fits every relay's key bounds) that the server keeps, as
//   a digest, for that plan only. Results
//   of the plan's epoch move the session to "Connected" once both sides are ready; a
//   "TransportFailure" plans it again with a higher epoch (up to max_replans), any other failure
//   ends it "Failed" with that code word. SessionClose, ListSessions, session heartbeats (a
//   renewed token in a `lease` event when half of the old one has run out) and expiry (offers
//   not answered, sessions without heartbeats).
// - Relays: RelayControl (RegisterRelay, RelayHeartbeat, ReportTraffic; metadata "relay-key"),
//   relays added by the test, GetRelayNodes, probe requests, and CheckRelayTicket, the directory
//   hook a managed relay admits through.
// - Google sign-in: BeginGoogleLogin answers an authorization address on Google's own host and
//   path with the state and the device's loopback redirect address; FinishGoogleLogin takes the
//   state once, exchanges the code at the configured token endpoint and signs in the linked
//   account (a new one for a verified address nobody has), or links the account signed in.
// - Remote connections of an account (saved by a successful ConnectRequest), SetDeviceDisabled
//   (metadata "admin-token"), DesktopUpdate releases described by the test.
// - A recorder of every call (method, metadata, request) and every stream command, and fault knobs
//   per method (delay, fail with a status, drop the stream, hold the answer, change a renewal).
//
// Call metadata: Management calls carry "device-token"; account, session-opening and saved
// connection calls also "authorization: Bearer <access token>".
//
// Failures are gRPC statuses whose message is one code word, as the device passes them through.
// All state is in memory under one mutex; every public method may be called from any thread while
// the server runs. Passwords are kept only as salted PBKDF2 digests; codes, passwords and refresh
// tokens are compared in constant time.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlauth/token.h"
#include "controlpb/control.pb.h"
#include "core/error.h"

namespace movra::controlserver {

// True for an address on this machine's loopback: 127.0.0.0/8, ::1 or "localhost".
bool IsLoopbackHost(std::string_view host);

struct Options {
  bool tls = false;
  // Loopback only; anything else is refused by Start.
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // Further names the TLS certificate is valid for (besides localhost and the loopback
  // addresses), for clients that dial the server by another name mapped to loopback.
  std::vector<std::string> dns_names;
  // Where TLS mode writes ca.pem; empty: the state folder, else a fresh private folder, removed
  // when the server goes.
  std::filesystem::path ca_dir;
  // Where the server keeps, in state.json (0600, in a 0700 folder), what must outlive a restart:
  // its CA and signing key, the devices with their share IDs and shares, the accounts, the
  // sign-ins and the saved remote connections. Sessions are not kept. Empty: all is in memory.
  // A state file that cannot be read fails Start.
  std::filesystem::path state_dir;
  std::chrono::seconds challenge_lifetime{60};
  std::chrono::seconds device_token_lifetime{3600};
  std::chrono::seconds access_token_lifetime{900};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  // Largest request message accepted (bigger ones fail with ResourceExhausted).
  int max_message_bytes = 64 * 1024;
  // Offers wait this long for the sharing device's decision.
  std::chrono::seconds offer_lifetime{60};
  // Session tokens and relay tickets of a plan or lease.
  std::chrono::seconds session_token_lifetime{600};
  // A session with neither side's heartbeat for this long ends "Closed", "SessionExpired".
  std::chrono::seconds session_lease{30};
  // A registered relay without a heartbeat for this long counts as offline.
  std::chrono::seconds relay_heartbeat_timeout{30};
  // How often "TransportFailure" results plan a session again before it fails.
  int max_replans = 2;
  // Sessions of the "auto" policy are planned peer to peer first when a relay with a punching
  // address is online, and through a relay once a plan fails with "TransportFailure"; false: they
  // are always planned through a relay.
  bool auto_tries_p2p = false;
  // Sessions kept (open and ended) before the oldest ended ones are forgotten.
  size_t max_sessions = 1024;
  // How often offers, leases and relays are checked for expiry (steady time).
  std::chrono::milliseconds sweep_interval{100};
  // Google sign-in: the authorization code is exchanged at this token endpoint (an https address
  // on loopback, e.g. FakeGoogle's), trusting the CA certificate given; empty: BeginGoogleLogin
  // and FinishGoogleLogin answer Unimplemented.
  std::string google_token_endpoint;
  std::string google_ca_pem;
  std::string google_client_id = "movra-test-client";
  std::chrono::seconds google_attempt_lifetime{600};
  // The wall clock used for every expiry; tests move it.
  std::function<core::SysTime()> clock;
};

// One recorded unary call or stream opening.
struct RecordedCall {
  std::string method;  // the method's name, e.g. "AuthChallenge"
  std::multimap<std::string, std::string> metadata;
  std::string request;  // the request in protobuf text form
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;  // the status message of the answer
};

// One command received on a Control stream.
struct RecordedCommand {
  std::string device_uuid;  // empty until the stream was opened
  uint64_t connection_epoch = 0;
  control::v1::DeviceCommand command;
};

// The largest number of share IDs that GetRemoteShareStatuses answers in one call.
inline constexpr int kMaxShareStatusBatch = 200;

// What a managed relay learns from an admitted ticket: the key the device must sign with, and the
// name under which the two devices' connections of one resource and epoch are joined.
struct RelayAdmission {
  std::vector<uint8_t> public_key;
  std::string pair;
  std::string session_id;
  std::string role;  // "a" or "b"
  std::string resource;
  uint64_t relay_epoch = 0;
};

// An update release that GetUpdate offers to devices of this OS and architecture.
struct Release {
  std::string version;
  std::string download_url;
  int64_t size = 0;
  std::vector<uint8_t> sha256;
  std::string os = "linux";
  std::string arch = "amd64";
};

// What a method does instead of its normal work. The delay comes first, then the failure.
struct Fault {
  std::chrono::milliseconds delay{0};
  std::optional<grpc::Status> fail;
  // Control only: the stream is cancelled right after it opened.
  bool drop_stream = false;
  // Control only: sent as the stream's first event instead of `opened` (the stream then counts
  // as open at the server all the same).
  std::optional<control::v1::ControlEvent> first_event;
  // How many calls the fault applies to; -1: every call until cleared.
  int times = -1;
  // Runs after the method's work is done and before its answer goes out, so that a test can
  // hold the call there (a latch) and act while the device still waits for the answer.
  std::function<void()> hold;
  // RefreshToken only: changes a successful answer before it goes out.
  std::function<void(control::v1::LoginSession&)> edit_session;
};

class ControlServer {
 public:
  static core::Result<std::unique_ptr<ControlServer>> Start(Options options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Ends every stream with Unavailable "ServerStopping" and shuts the server down. Idempotent.
  void Stop();

  // "host:port", as clients dial it.
  std::string Address() const;
  bool TLS() const;
  // The CA certificate file (PEM) in TLS mode; empty in plain mode.
  std::filesystem::path CAFile() const;
  std::string CAPem() const;

  // The 32-byte key that signs every token of this server, as `opened` announces it.
  std::vector<uint8_t> SigningPublicKey() const;
  // A control token signed with the server's key (session tokens for plans and leases).
  std::string MintToken(const controlauth::Claims& claims) const;

  // --- Devices and Control streams ---
  bool DeviceRegistered(const std::string& device_uuid) const;
  // Refuses the device's calls and stream openings with PermissionDenied "DeviceDisabled".
  void SetDeviceDisabled(const std::string& device_uuid, bool disabled);
  // Waits until the device has an open Control stream; returns its connection epoch.
  core::Result<uint64_t> WaitForStream(const std::string& device_uuid,
                                       std::chrono::milliseconds timeout) const;
  // Queues an event on the device's current stream. Fails when it has none.
  core::Status Push(const std::string& device_uuid, const control::v1::ControlEvent& event);
  // A stalled stream neither delivers queued events nor reads commands until resumed.
  core::Status Stall(const std::string& device_uuid, bool stalled);
  // Cancels the stream abruptly (the device sees Cancelled).
  core::Status Drop(const std::string& device_uuid);
  // Ends the stream with the given status once the queued events are out.
  core::Status Close(const std::string& device_uuid, const grpc::Status& status);

  // --- Accounts ---
  // Makes an account directly, as if registered with a mailed code; fails when the e-mail or the
  // user name is taken.
  core::Status AddUser(const std::string& username, const std::string& email,
                       const std::string& password);
  // Gives the account with this e-mail address a new password; its sign-ins stay. Fails with
  // "UserNotFound".
  core::Status SetUserPassword(const std::string& email, const std::string& password);
  // The last code mailed to this e-mail address (registration or password reset).
  std::optional<std::string> MailedCode(const std::string& email) const;

  // --- Shares and sessions ---
  // The device's share ID (assigned at registration); empty for an unknown device.
  std::string ShareIDOf(const std::string& device_uuid) const;
  // The session as the server holds it now.
  std::optional<control::v1::Session> SessionOf(const std::string& session_id) const;
  // Waits until the session's status is `status`; returns the session then.
  core::Result<control::v1::Session> WaitForSessionStatus(const std::string& session_id,
                                                          const std::string& status,
                                                          std::chrono::milliseconds timeout) const;
  // Plans a session in "Connecting" or "Connected" again with a higher relay epoch.
  core::Status Replan(const std::string& session_id);
  // Opens a session from the device with share ID client_share_id to the share with share_id, as
  // that device's ConnectRequest without a sign-in would (the same checks; the offer goes to the
  // sharing device, nothing is saved for an account); policy and password as the request's
  // transport policy and share password. The session as ConnectRequest answers it, or the code
  // word it would fail with.
  core::Result<control::v1::Session> OpenSession(const std::string& client_share_id,
                                                 const std::string& share_id,
                                                 const std::string& policy = "auto",
                                                 const std::string& password = "");
  // Ends an open session "Closed", as either device's SessionClose does.
  core::Status CloseSession(const std::string& session_id);

  // --- Relays ---
  // Adds (or replaces) a relay that counts as online until removed; node_id must be set.
  void AddRelay(const control::v1::RelayNode& node);
  void RemoveRelay(const std::string& node_id);
  // The key relays present as metadata "relay-key" on RelayControl calls.
  std::string RelayKey() const;
  // The directory hook of a managed relay with this node ID: admits a relay ticket of this server
  // for that node, for a session that is being planned or connected at the ticket's epoch, and
  // returns the key the device must have signed the admission with. Refused otherwise.
  core::Result<RelayAdmission> CheckRelayTicket(std::string_view token,
                                                std::string_view node_id) const;
  // CheckRelayTicket for node_id in the form of a managed relay's directory hook: the key and the
  // pair name of an admitted ticket, nothing for a refused one. The server must outlive the hook.
  using RelayDirectory = std::function<std::optional<std::pair<std::vector<uint8_t>, std::string>>(
      const std::string& token)>;
  RelayDirectory DirectoryFor(std::string node_id) const;
  // Pushes a `probe` event naming these relays (all known relays when empty).
  core::Status RequestProbe(const std::string& device_uuid,
                            const std::vector<control::v1::RelayNode>& nodes = {});
  // The results of the device's last quality report (at most 64), empty before any.
  std::vector<control::v1::NetworkQuality> QualityOf(const std::string& device_uuid) const;

  // --- Administration and updates ---
  // The token SetDeviceDisabled calls present as metadata "admin-token".
  std::string AdminToken() const;
  // What GetUpdate offers; nullopt: nothing (GetUpdate answers an empty version).
  void SetRelease(std::optional<Release> release);
  // Hosts the package on a loopback HTTPS file server (its CA certificate in ReleaseCAPem()) at
  // "/<file_name>" and offers it as the release of this version with its address, size and
  // SHA-256 digest, for "linux"/"amd64".
  core::Result<Release> PublishRelease(std::string version, std::string file_name,
                                       std::vector<uint8_t> package);
  std::string ReleaseCAPem() const;
  // What GetNpcapDownload answers; empty: Unimplemented.
  void SetNpcapDownload(std::string url);

  // --- Recorder and faults ---
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCommand> Commands() const;
  // Waits until a command satisfying pred has been received.
  std::optional<RecordedCommand> WaitForCommand(
      const std::function<bool(const RecordedCommand&)>& pred,
      std::chrono::milliseconds timeout) const;
  void SetFault(const std::string& method, Fault fault);
  void ClearFaults();

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra::controlserver
