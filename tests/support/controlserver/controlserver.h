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
//   GetUserInfo, SendPasswordResetCode, ResetPassword, and GetShareState (the device's share ID and
//   whether it is online, no share configuration); every Management call needs the metadata
//   "device-token", account calls also "authorization: Bearer <access token>". Codes "sent" by
//   mail are read back with MailedCode.
// - A recorder of every call (method, metadata, request) and every stream command, and fault knobs
//   per method (delay, fail with a status, drop the stream).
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
  // Where TLS mode writes ca.pem; empty: a fresh private folder, removed when the server goes.
  std::filesystem::path ca_dir;
  std::chrono::seconds challenge_lifetime{60};
  std::chrono::seconds device_token_lifetime{3600};
  std::chrono::seconds access_token_lifetime{900};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  // Largest request message accepted (bigger ones fail with ResourceExhausted).
  int max_message_bytes = 64 * 1024;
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

// What a method does instead of its normal work. The delay comes first, then the failure.
struct Fault {
  std::chrono::milliseconds delay{0};
  std::optional<grpc::Status> fail;
  // Control only: the stream is cancelled right after it opened.
  bool drop_stream = false;
  // How many calls the fault applies to; -1: every call until cleared.
  int times = -1;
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
  // The last code mailed to this e-mail address (registration or password reset).
  std::optional<std::string> MailedCode(const std::string& email) const;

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
