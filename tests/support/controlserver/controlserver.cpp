#include "tests/support/controlserver/controlserver.h"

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
#include <thread>
#include <unordered_map>
#include <variant>

#include "controlauth/ed25519.h"
#include "controlpb/control.grpc.pb.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/secure_zero.h"
#include "testca/testca.h"
#include "tests/support/control/token_signer.h"

namespace movra::controlserver {
namespace pb = ::movra::control::v1;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kPurposeDevice = "device";
constexpr std::string_view kPurposeAccess = "access";
constexpr int kPasswordIterations = 20000;
constexpr size_t kMaxDeviceUUID = 36;
constexpr size_t kMaxShortText = 256;
constexpr auto kCodeLifetime = std::chrono::minutes(10);

grpc::Status Fail(grpc::StatusCode code, const char* word) { return grpc::Status(code, word); }

std::vector<uint8_t> Digest(std::string_view data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SameText(std::string_view a, std::string_view b) {
  // Compared by digest, so the time depends on neither text's content nor a common prefix.
  return SameBytes(Digest(a), Digest(b));
}

std::vector<uint8_t> HashPassword(std::string_view password, std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

std::string RandomDigits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + core::RandomIntN(10)));
  return s;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  core::RandomBytes(b);
  return core::HexEncode(b);
}

std::string NormalEmail(std::string_view email) {
  std::string out(email);
  auto begin = out.find_first_not_of(" \t\r\n");
  auto end = out.find_last_not_of(" \t\r\n");
  out = begin == std::string::npos ? "" : out.substr(begin, end - begin + 1);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ValidEmail(std::string_view email) {
  auto at = email.find('@');
  return !email.empty() && email.size() <= 254 && at != std::string_view::npos && at > 0 &&
         at + 1 < email.size();
}

// Secrets never reach the recorder: passwords and codes are replaced before a request is kept.
std::string RedactedText(const google::protobuf::Message& request) {
  std::unique_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  const auto* desc = copy->GetDescriptor();
  const auto* refl = copy->GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    if (f->type() != google::protobuf::FieldDescriptor::TYPE_STRING || f->is_repeated()) continue;
    const std::string& name = f->name();
    if (name == "password" || name == "new_password" || name == "verification_code") {
      if (!refl->GetString(*copy, f).empty()) refl->SetString(copy.get(), f, "<redacted>");
    }
  }
  return copy->ShortDebugString();
}

std::multimap<std::string, std::string> Metadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : md)
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

std::optional<std::string> OneValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                                    std::string_view key) {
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
};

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

}  // namespace

struct ControlServer::Impl {
  Options options;
  std::string address;
  std::unique_ptr<testsupport::ControlSigner> signer;
  std::string ca_pem;
  std::filesystem::path ca_file;
  bool own_ca_dir = false;
  // The services outlive the server that calls them.
  std::unique_ptr<grpc::Service> identity;
  std::unique_ptr<grpc::Service> management;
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

  // Runs body under the method's fault and records the call.
  template <class Req, class Body>
  grpc::Status Serve(grpc::ServerContext* ctx, const std::string& method, const Req& req,
                     Body&& body) {
    RecordedCall call{method, Metadata(ctx->client_metadata()), RedactedText(req)};
    grpc::Status st;
    auto fault = TakeFault(method);
    if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    if (fault && fault->fail) {
      st = *fault->fail;
    } else {
      st = body();
    }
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
};

namespace {

// Serves one Control stream. Reads run one at a time (the next is started after a command was
// handled), writes one at a time from the state's queue; Finish waits for the write in flight.
class ControlReactor : public grpc::ServerBidiReactor<pb::DeviceCommand, pb::ControlEvent> {
 public:
  ControlReactor(ControlServer::Impl* impl, grpc::CallbackServerContext* ctx)
      : impl_(impl), state_(std::make_shared<StreamState>()) {
    state_->reactor = this;
    state_->ctx = ctx;
    RecordedCall call{"Control", Metadata(ctx->client_metadata()), "", grpc::StatusCode::OK, ""};
    fault_ = impl_->TakeFault("Control");
    if (fault_ && fault_->delay.count() > 0) std::this_thread::sleep_for(fault_->delay);
    if (fault_ && fault_->fail) {
      call.code = fault_->fail->error_code();
      call.message = fault_->fail->error_message();
      impl_->Record(std::move(call));
      FinishWith(*fault_->fail);
      return;
    }
    impl_->Record(std::move(call));
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The device half-closed or the call ended: finish once the queue is out.
      FinishWith(grpc::Status::OK);
      return;
    }
    bool opened;
    {
      std::lock_guard lock(state_->mu);
      opened = state_->opened;
    }
    if (!opened) {
      if (!Open()) return;
    } else {
      std::lock_guard lock(impl_->mu);
      impl_->commands.push_back({state_->device_uuid, state_->epoch, in_});
      impl_->changed.notify_all();
    }
    bool read = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->finish || state_->finished) return;
      if (state_->stalled) {
        state_->read_paused = true;
      } else {
        read = true;
      }
    }
    if (read) StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(state_->mu);
      state_->writing = false;
      if (!ok && !state_->finish) state_->finish = grpc::Status::CANCELLED;
    }
    Pump(state_);
  }

  void OnDone() override {
    {
      std::lock_guard lock(state_->mu);
      state_->reactor = nullptr;
      state_->ctx = nullptr;
    }
    impl_->StreamGone(state_);
    delete this;
  }

  // Writes the next queued event or sends the pending finish; never holds the state's lock
  // while calling into gRPC.
  static void Pump(const std::shared_ptr<StreamState>& s) {
    ControlReactor* r = nullptr;
    enum { kNone, kWrite, kFinish } what = kNone;
    grpc::Status st;
    {
      std::lock_guard lock(s->mu);
      r = s->reactor;
      if (!r || s->finished || s->writing) return;
      if (!s->queue.empty() && !s->stalled) {
        r->out_ = std::move(s->queue.front());
        s->queue.pop_front();
        s->writing = true;
        what = kWrite;
      } else if (s->finish && (s->queue.empty() || !s->finish->ok())) {
        st = *s->finish;
        s->finished = true;
        what = kFinish;
      }
    }
    if (what == kWrite) r->StartWrite(&r->out_);
    if (what == kFinish) r->Finish(st);
  }

  static void Resume(const std::shared_ptr<StreamState>& s) {
    ControlReactor* r = nullptr;
    {
      std::lock_guard lock(s->mu);
      if (!s->read_paused || s->finished || !s->reactor) {
        r = nullptr;
      } else {
        s->read_paused = false;
        r = s->reactor;
      }
    }
    if (r) r->StartRead(&r->in_);
    Pump(s);
  }

 private:
  void FinishWith(const grpc::Status& st) {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->finish) state_->finish = st;
    }
    Pump(state_);
  }

  // The first command: open with a valid device token. False when the stream was refused.
  bool Open() {
    if (in_.command_case() != pb::DeviceCommand::kOpen) {
      FinishWith(Fail(grpc::StatusCode::FAILED_PRECONDITION, "ControlNotOpened"));
      return false;
    }
    pb::ControlEvent opened;
    std::shared_ptr<StreamState> previous;
    {
      std::lock_guard lock(impl_->mu);
      impl_->commands.push_back({"", 0, in_});
      auto who = impl_->CheckDeviceTokenLocked(in_.open().device_token());
      if (auto* st = std::get_if<grpc::Status>(&who)) {
        impl_->changed.notify_all();
        FinishWith(*st);
        return false;
      }
      const std::string& uuid = std::get<std::string>(who);
      uint64_t epoch = impl_->next_epoch++;
      {
        std::lock_guard slock(state_->mu);
        state_->device_uuid = uuid;
        state_->epoch = epoch;
        state_->opened = true;
      }
      impl_->commands.back().device_uuid = uuid;
      impl_->commands.back().connection_epoch = epoch;
      auto& o = *opened.mutable_opened();
      o.set_connection_epoch(epoch);
      o.set_share_id(impl_->devices[uuid].share_id);
      auto key = impl_->signer->PublicKey();
      o.set_signing_public_key(std::string(key.begin(), key.end()));
      o.set_share_enabled(false);
      auto& slot = impl_->streams[uuid];
      previous = slot;
      slot = state_;
      impl_->changed.notify_all();
    }
    // A device has one stream: a newer one replaces the older.
    if (previous) {
      {
        std::lock_guard lock(previous->mu);
        if (!previous->finish)
          previous->finish = Fail(grpc::StatusCode::ABORTED, "ControlReplaced");
      }
      Pump(previous);
    }
    {
      std::lock_guard lock(state_->mu);
      state_->queue.push_front(std::move(opened));
    }
    Pump(state_);
    if (fault_ && fault_->drop_stream) {
      std::lock_guard lock(state_->mu);
      if (state_->ctx) state_->ctx->TryCancel();
      if (!state_->finish) state_->finish = grpc::Status::CANCELLED;
    }
    return true;
  }

  ControlServer::Impl* impl_;
  std::shared_ptr<StreamState> state_;
  std::optional<Fault> fault_;
  pb::DeviceCommand in_;
  pb::ControlEvent out_;
};

class IdentityService final
    : public pb::Identity::WithCallbackMethod_Control<pb::Identity::Service> {
 public:
  explicit IdentityService(ControlServer::Impl* impl) : impl_(impl) {}

  grpc::Status RegisterDevice(grpc::ServerContext* ctx, const pb::RegisterDeviceRequest* req,
                              pb::Empty*) override {
    return impl_->Serve(ctx, "RegisterDevice", *req, [&] {
      if (req->device_uuid().size() != kMaxDeviceUUID || req->public_key().size() != 32 ||
          req->device_name().size() > kMaxShortText) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidDevice");
      }
      std::vector<uint8_t> key(req->public_key().begin(), req->public_key().end());
      std::lock_guard lock(impl_->mu);
      auto it = impl_->devices.find(req->device_uuid());
      if (it != impl_->devices.end()) {
        // The same device may register again; another key may not take its UUID over.
        if (!SameBytes(it->second.public_key, key)) {
          return Fail(grpc::StatusCode::ALREADY_EXISTS, "DeviceKeyMismatch");
        }
        it->second.name = req->device_name();
        return grpc::Status::OK;
      }
      ControlServer::Impl::Device d;
      d.public_key = std::move(key);
      d.name = req->device_name();
      d.share_id = impl_->NewShareIDLocked();
      impl_->devices.emplace(req->device_uuid(), std::move(d));
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthChallenge(grpc::ServerContext* ctx, const pb::AuthChallengeRequest* req,
                             pb::Challenge* resp) override {
    return impl_->Serve(ctx, "AuthChallenge", *req, [&] {
      if (req->instance_id().empty() || req->instance_id().size() > kMaxShortText) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidInstance");
      }
      std::lock_guard lock(impl_->mu);
      auto it = impl_->devices.find(req->device_uuid());
      if (it == impl_->devices.end()) return Fail(grpc::StatusCode::NOT_FOUND, "DeviceNotFound");
      if (it->second.disabled) return Fail(grpc::StatusCode::PERMISSION_DENIED, "DeviceDisabled");
      auto now = impl_->Now();
      // Expired challenges go, so that a device asking in a loop cannot grow the table.
      std::erase_if(impl_->challenges, [&](const auto& c) { return c.second.expires <= now; });
      ControlServer::Impl::PendingChallenge c;
      c.device_uuid = req->device_uuid();
      c.instance_id = req->instance_id();
      c.nonce.resize(32);
      core::RandomBytes(c.nonce);
      c.expires = now + impl_->options.challenge_lifetime;
      std::string id = RandomHex(16);
      resp->set_id(id);
      resp->set_nonce(std::string(c.nonce.begin(), c.nonce.end()));
      resp->set_expires_at(core::UnixMillis(c.expires));
      impl_->challenges.emplace(id, std::move(c));
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthenticateDevice(grpc::ServerContext* ctx,
                                  const pb::AuthenticateDeviceRequest* req,
                                  pb::DeviceCredential* resp) override {
    return impl_->Serve(ctx, "AuthenticateDevice", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto cit = impl_->challenges.find(req->challenge_id());
      if (cit == impl_->challenges.end()) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "ChallengeInvalid");
      }
      // A challenge is answered once, right or wrong.
      auto c = std::move(cit->second);
      impl_->challenges.erase(cit);
      if (c.device_uuid != req->device_uuid() || c.instance_id != req->instance_id() ||
          impl_->Now() >= c.expires) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "ChallengeInvalid");
      }
      auto dit = impl_->devices.find(req->device_uuid());
      if (dit == impl_->devices.end()) return Fail(grpc::StatusCode::NOT_FOUND, "DeviceNotFound");
      if (dit->second.disabled) return Fail(grpc::StatusCode::PERMISSION_DENIED, "DeviceDisabled");
      auto msg =
          controlauth::ChallengeMessage(c.device_uuid, c.instance_id, req->challenge_id(), c.nonce);
      std::span<const uint8_t> sig(reinterpret_cast<const uint8_t*>(req->signature().data()),
                                   req->signature().size());
      if (!controlauth::Ed25519Verify(dit->second.public_key, msg, sig)) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidSignature");
      }
      resp->set_device_token(impl_->MintDeviceToken(c.device_uuid, c.instance_id));
      return grpc::Status::OK;
    });
  }

  grpc::ServerBidiReactor<pb::DeviceCommand, pb::ControlEvent>* Control(
      grpc::CallbackServerContext* ctx) override {
    return new ControlReactor(impl_, ctx);
  }

 private:
  ControlServer::Impl* impl_;
};

class ManagementService final : public pb::Management::Service {
 public:
  explicit ManagementService(ControlServer::Impl* impl) : impl_(impl) {}

  grpc::Status SendRegistrationCode(grpc::ServerContext* ctx,
                                    const pb::RegistrationCodeRequest* req, pb::Empty*) override {
    return impl_->Serve(ctx, "SendRegistrationCode", *req, [&] {
      std::lock_guard lock(impl_->mu);
      if (auto st = DeviceLocked(ctx); !st.ok()) return st;
      std::string email = NormalEmail(req->email());
      if (!ValidEmail(email)) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidEmail");
      if (UserByEmailLocked(email)) {
        return Fail(grpc::StatusCode::ALREADY_EXISTS, "EmailAlreadyRegistered");
      }
      MailLocked(impl_->registration_codes, email);
      return grpc::Status::OK;
    });
  }

  grpc::Status RegisterUser(grpc::ServerContext* ctx, const pb::RegisterUserRequest* req,
                            pb::User* resp) override {
    return impl_->Serve(ctx, "RegisterUser", *req, [&] {
      std::lock_guard lock(impl_->mu);
      if (auto st = DeviceLocked(ctx); !st.ok()) return st;
      std::string email = NormalEmail(req->email());
      if (!ValidEmail(email)) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidEmail");
      if (req->password().empty() || req->password().size() > kMaxShortText ||
          req->username().size() > kMaxShortText ||
          req->username().find('@') != std::string::npos) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
      }
      if (!TakeCodeLocked(impl_->registration_codes, email, req->verification_code())) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidVerificationCode");
      }
      if (UserByEmailLocked(email) ||
          (!req->username().empty() && UserByNameLocked(req->username()))) {
        return Fail(grpc::StatusCode::ALREADY_EXISTS, "UserAlreadyExists");
      }
      FillUser(impl_->AddUserLocked(req->username(), email, req->password()), resp);
      return grpc::Status::OK;
    });
  }

  grpc::Status Login(grpc::ServerContext* ctx, const pb::LoginRequest* req,
                     pb::LoginSession* resp) override {
    return impl_->Serve(ctx, "Login", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto device = DeviceOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
      const std::string& uuid = std::get<std::string>(device);
      if (req->username().size() > kMaxShortText || req->password().size() > kMaxShortText) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
      }
      User* u = req->username().find('@') != std::string::npos
                    ? UserByEmailLocked(NormalEmail(req->username()))
                    : UserByNameLocked(req->username());
      // An unknown account costs the same hash as a known one.
      auto hash = HashPassword(req->password(), u ? u->salt : impl_->dummy_salt);
      if (!u || !SameBytes(hash, u->password_hash)) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidCredentials");
      }
      auto now = impl_->Now();
      for (auto& [id, s] : impl_->logins) {
        if (s.user_id != u->id || s.replaced || now >= s.refresh_expires) continue;
        if (s.device_uuid != uuid && !req->replace_existing()) {
          return Fail(grpc::StatusCode::ALREADY_EXISTS, "AccountAlreadyLoggedIn");
        }
      }
      for (auto& [id, s] : impl_->logins) {
        if (s.user_id == u->id) s.replaced = true;
      }
      LoginSession s;
      s.id = RandomHex(16);
      s.user_id = u->id;
      s.device_uuid = uuid;
      IssueLocked(s, *u, resp);
      impl_->logins.emplace(s.id, std::move(s));
      return grpc::Status::OK;
    });
  }

  grpc::Status RefreshToken(grpc::ServerContext* ctx, const pb::RefreshTokenRequest* req,
                            pb::LoginSession* resp) override {
    return impl_->Serve(ctx, "RefreshToken", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto device = DeviceOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
      auto digest = Digest(req->refresh_token());
      for (auto& [id, s] : impl_->logins) {
        if (!SameBytes(s.refresh_digest, digest)) continue;
        if (s.device_uuid != std::get<std::string>(device) || impl_->Now() >= s.refresh_expires) {
          break;
        }
        if (s.replaced) return Fail(grpc::StatusCode::ALREADY_EXISTS, "AccountAlreadyLoggedIn");
        auto uit = impl_->users.find(s.user_id);
        if (uit == impl_->users.end()) break;
        IssueLocked(s, uit->second, resp);
        return grpc::Status::OK;
      }
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidRefreshToken");
    });
  }

  grpc::Status Logout(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty*) override {
    return impl_->Serve(ctx, "Logout", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto login = LoginOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&login)) return *st;
      impl_->logins.erase(std::get<LoginSession*>(login)->id);
      return grpc::Status::OK;
    });
  }

  grpc::Status GetUserInfo(grpc::ServerContext* ctx, const pb::Empty* req,
                           pb::User* resp) override {
    return impl_->Serve(ctx, "GetUserInfo", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto login = LoginOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&login)) return *st;
      auto uit = impl_->users.find(std::get<LoginSession*>(login)->user_id);
      if (uit == impl_->users.end()) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "AuthenticationRequired");
      }
      FillUser(uit->second, resp);
      return grpc::Status::OK;
    });
  }

  // The device's own share as the server sees it. The account code calls it to tell a refused
  // refresh token from a server that does not answer.
  grpc::Status GetShareState(grpc::ServerContext* ctx, const pb::Empty* req,
                             pb::Share* resp) override {
    return impl_->Serve(ctx, "GetShareState", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto device = DeviceOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
      const std::string& uuid = std::get<std::string>(device);
      const auto& d = impl_->devices.at(uuid);
      resp->set_share_id(d.share_id);
      resp->set_device_name(d.name);
      resp->set_online(impl_->streams.contains(uuid));
      return grpc::Status::OK;
    });
  }

  grpc::Status SendPasswordResetCode(grpc::ServerContext* ctx,
                                     const pb::PasswordResetCodeRequest* req, pb::Empty*) override {
    return impl_->Serve(ctx, "SendPasswordResetCode", *req, [&] {
      std::lock_guard lock(impl_->mu);
      if (auto st = DeviceLocked(ctx); !st.ok()) return st;
      std::string email = NormalEmail(req->email());
      if (!ValidEmail(email)) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidEmail");
      // The answer is the same for an unknown address, which only gets no mail.
      if (UserByEmailLocked(email)) MailLocked(impl_->reset_codes, email);
      return grpc::Status::OK;
    });
  }

  grpc::Status ResetPassword(grpc::ServerContext* ctx, const pb::ResetPasswordRequest* req,
                             pb::Empty*) override {
    return impl_->Serve(ctx, "ResetPassword", *req, [&] {
      std::lock_guard lock(impl_->mu);
      if (auto st = DeviceLocked(ctx); !st.ok()) return st;
      std::string email = NormalEmail(req->email());
      if (req->new_password().empty() || req->new_password().size() > kMaxShortText) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
      }
      User* u = UserByEmailLocked(email);
      if (!u || !TakeCodeLocked(impl_->reset_codes, email, req->verification_code())) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidVerificationCode");
      }
      core::RandomBytes(u->salt);
      u->password_hash = HashPassword(req->new_password(), u->salt);
      // A new password ends every sign-in of the account.
      std::erase_if(impl_->logins, [&](const auto& l) { return l.second.user_id == u->id; });
      return grpc::Status::OK;
    });
  }

 private:
  static void FillUser(const User& u, pb::User* out) {
    out->set_id(u.id);
    out->set_username(u.username);
    out->set_email(u.email);
    out->set_google_linked(false);
  }

  User* UserByEmailLocked(const std::string& email) {
    for (auto& [id, u] : impl_->users) {
      if (u.email == email) return &u;
    }
    return nullptr;
  }
  User* UserByNameLocked(const std::string& name) {
    for (auto& [id, u] : impl_->users) {
      if (!u.username.empty() && u.username == name) return &u;
    }
    return nullptr;
  }

  void MailLocked(std::map<std::string, MailedCodeEntry>& table, const std::string& email) {
    MailedCodeEntry e{RandomDigits(6), impl_->Now() + kCodeLifetime};
    impl_->mailed[email] = e.code;
    table[email] = std::move(e);
  }

  // True when code is the one mailed to email and still good; a good code is used up.
  bool TakeCodeLocked(std::map<std::string, MailedCodeEntry>& table, const std::string& email,
                      const std::string& code) {
    auto it = table.find(email);
    if (it == table.end() || impl_->Now() >= it->second.expires || code.size() > kMaxShortText ||
        !SameText(it->second.code, code)) {
      return false;
    }
    table.erase(it);
    return true;
  }

  // New access and refresh tokens for a sign-in; the refresh token is kept only as a digest.
  void IssueLocked(LoginSession& s, const User& u, pb::LoginSession* out) {
    auto now = impl_->Now();
    controlauth::Claims c;
    c.SessionID = s.id;
    c.NodeID = u.id;
    c.DeviceUUID = s.device_uuid;
    c.Purpose = std::string(kPurposeAccess);
    c.ExpiresAt = now + impl_->options.access_token_lifetime;
    std::string refresh = core::RandomToken();
    s.refresh_digest = Digest(refresh);
    s.refresh_expires = now + impl_->options.refresh_token_lifetime;
    FillUser(u, out->mutable_user());
    out->set_login_session_id(s.id);
    out->set_access_token(impl_->signer->SignToken(c));
    out->set_refresh_token(refresh);
    out->set_access_expires_at(core::UnixMillis(c.ExpiresAt));
    out->set_refresh_expires_at(core::UnixMillis(s.refresh_expires));
    core::SecureZero(refresh);
  }

  std::variant<std::string, grpc::Status> DeviceOfLocked(grpc::ServerContext* ctx) {
    auto token = OneValue(ctx->client_metadata(), "device-token");
    if (!token) return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidDeviceToken");
    return impl_->CheckDeviceTokenLocked(*token);
  }
  grpc::Status DeviceLocked(grpc::ServerContext* ctx) {
    auto d = DeviceOfLocked(ctx);
    if (auto* st = std::get_if<grpc::Status>(&d)) return *st;
    return grpc::Status::OK;
  }

  // The sign-in an account call is made for: the bearer token must be an access token of this
  // server, for the calling device, of a sign-in that is still current.
  std::variant<LoginSession*, grpc::Status> LoginOfLocked(grpc::ServerContext* ctx) {
    auto device = DeviceOfLocked(ctx);
    if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
    auto required = Fail(grpc::StatusCode::UNAUTHENTICATED, "AuthenticationRequired");
    auto header = OneValue(ctx->client_metadata(), "authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!header || !header->starts_with(kBearer)) return required;
    auto claims = controlauth::Verify(
        impl_->signer->PublicKey(), std::string_view(*header).substr(kBearer.size()), impl_->Now());
    if (!claims || claims->Purpose != kPurposeAccess ||
        claims->DeviceUUID != std::get<std::string>(device)) {
      return required;
    }
    auto it = impl_->logins.find(claims->SessionID);
    if (it == impl_->logins.end() || it->second.device_uuid != claims->DeviceUUID) return required;
    if (it->second.replaced)
      return Fail(grpc::StatusCode::ALREADY_EXISTS, "AccountAlreadyLoggedIn");
    return &it->second;
  }

  ControlServer::Impl* impl_;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

core::Result<std::unique_ptr<ControlServer>> ControlServer::Start(Options options) {
  if (!IsLoopbackHost(options.host)) {
    return std::unexpected(
        core::Error::New("control server: not a loopback address: " + options.host));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->signer = std::make_unique<testsupport::ControlSigner>();
  const Options& o = impl->options;
  std::string host = o.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (o.tls) {
    auto ca = testca::CA::Create("Movra Control Test CA");
    if (!ca) return std::unexpected(ca.error());
    testca::LeafOptions leaf;
    leaf.common_name = "movra control test";
    leaf.dns_names = {"localhost"};
    leaf.ip_addresses = {"127.0.0.1", "::1"};
    if (o.host != "localhost") {
      std::string bare = o.host;
      if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      if (std::find(leaf.ip_addresses.begin(), leaf.ip_addresses.end(), bare) ==
          leaf.ip_addresses.end()) {
        leaf.ip_addresses.push_back(bare);
      }
    }
    auto cert = ca->Issue(leaf);
    if (!cert) return std::unexpected(cert.error());
    impl->ca_pem = ca->CertPEM();
    std::filesystem::path dir = o.ca_dir;
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "movra-control-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        return std::unexpected(core::Error::New("control server: cannot make the CA folder"));
      }
      dir = tmpl;
      impl->own_ca_dir = true;
    }
    impl->ca_file = dir / "ca.pem";
    {
      std::ofstream f(impl->ca_file, std::ios::binary | std::ios::trunc);
      f << impl->ca_pem;
      if (!f) return std::unexpected(core::Error::New("control server: cannot write the CA file"));
    }
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({cert->key_pem, cert->chain_pem});
    creds = grpc::SslServerCredentials(ssl);
  }

  impl->identity = std::make_unique<IdentityService>(impl.get());
  impl->management = std::make_unique<ManagementService>(impl.get());
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(host + ":" + std::to_string(o.port), creds, &port);
  // Two servers must never share a port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(o.max_message_bytes);
  builder.RegisterService(impl->identity.get());
  builder.RegisterService(impl->management.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || port == 0) {
    return std::unexpected(core::Error::New("control server: cannot listen on " + host + ":" +
                                            std::to_string(o.port)));
  }
  impl->address = host + ":" + std::to_string(port);
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  Stop();
  if (impl_->own_ca_dir) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->ca_file.parent_path(), ec);
  }
}

void ControlServer::Stop() {
  std::vector<std::shared_ptr<StreamState>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& [uuid, s] : impl_->streams) open.push_back(s);
  }
  for (auto& s : open) {
    {
      std::lock_guard lock(s->mu);
      if (!s->finish) s->finish = Fail(grpc::StatusCode::UNAVAILABLE, "ServerStopping");
      s->stalled = false;
    }
    ControlReactor::Pump(s);
  }
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
}

std::string ControlServer::Address() const { return impl_->address; }
bool ControlServer::TLS() const { return impl_->options.tls; }
std::filesystem::path ControlServer::CAFile() const { return impl_->ca_file; }
std::string ControlServer::CAPem() const { return impl_->ca_pem; }

std::vector<uint8_t> ControlServer::SigningPublicKey() const {
  auto k = impl_->signer->PublicKey();
  return {k.begin(), k.end()};
}

std::string ControlServer::MintToken(const controlauth::Claims& claims) const {
  return impl_->signer->SignToken(claims);
}

bool ControlServer::DeviceRegistered(const std::string& device_uuid) const {
  std::lock_guard lock(impl_->mu);
  return impl_->devices.contains(device_uuid);
}

void ControlServer::SetDeviceDisabled(const std::string& device_uuid, bool disabled) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_uuid);
  if (it != impl_->devices.end()) it->second.disabled = disabled;
}

core::Result<uint64_t> ControlServer::WaitForStream(const std::string& device_uuid,
                                                    milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  uint64_t epoch = 0;
  bool found = impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->streams.find(device_uuid);
    if (it == impl_->streams.end()) return false;
    std::lock_guard slock(it->second->mu);
    if (it->second->finish || it->second->finished) return false;
    epoch = it->second->epoch;
    return true;
  });
  if (!found) return std::unexpected(core::Error::New("no control stream for " + device_uuid));
  return epoch;
}

core::Status ControlServer::Push(const std::string& device_uuid, const pb::ControlEvent& event) {
  auto s = impl_->StreamOf(device_uuid);
  if (!s) return std::unexpected(s.error());
  {
    std::lock_guard lock((*s)->mu);
    if ((*s)->finish || (*s)->finished) {
      return std::unexpected(core::Error::New("control stream is closing"));
    }
    (*s)->queue.push_back(event);
  }
  ControlReactor::Pump(*s);
  return core::Ok();
}

core::Status ControlServer::Stall(const std::string& device_uuid, bool stalled) {
  auto s = impl_->StreamOf(device_uuid);
  if (!s) return std::unexpected(s.error());
  {
    std::lock_guard lock((*s)->mu);
    (*s)->stalled = stalled;
  }
  if (!stalled) ControlReactor::Resume(*s);
  return core::Ok();
}

core::Status ControlServer::Drop(const std::string& device_uuid) {
  auto s = impl_->StreamOf(device_uuid);
  if (!s) return std::unexpected(s.error());
  {
    std::lock_guard lock((*s)->mu);
    if ((*s)->ctx) (*s)->ctx->TryCancel();
    (*s)->queue.clear();
    if (!(*s)->finish) (*s)->finish = grpc::Status::CANCELLED;
  }
  ControlReactor::Pump(*s);
  return core::Ok();
}

core::Status ControlServer::Close(const std::string& device_uuid, const grpc::Status& status) {
  auto s = impl_->StreamOf(device_uuid);
  if (!s) return std::unexpected(s.error());
  {
    std::lock_guard lock((*s)->mu);
    if (!(*s)->finish) (*s)->finish = status;
  }
  ControlReactor::Pump(*s);
  return core::Ok();
}

core::Status ControlServer::AddUser(const std::string& username, const std::string& email,
                                    const std::string& password) {
  std::string normal = NormalEmail(email);
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, u] : impl_->users) {
    if (u.email == normal || (!username.empty() && u.username == username)) {
      return std::unexpected(core::Error::New("UserAlreadyExists"));
    }
  }
  impl_->AddUserLocked(username, normal, password);
  return core::Ok();
}

std::optional<std::string> ControlServer::MailedCode(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->mailed.find(NormalEmail(email));
  if (it == impl_->mailed.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedCall> ControlServer::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<RecordedCommand> ControlServer::Commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}

std::optional<RecordedCommand> ControlServer::WaitForCommand(
    const std::function<bool(const RecordedCommand&)>& pred, milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedCommand> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& c : impl_->commands) {
      if (pred(c)) {
        found = c;
        return true;
      }
    }
    return false;
  });
  return found;
}

void ControlServer::SetFault(const std::string& method, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[method] = std::move(fault);
}

void ControlServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

}  // namespace movra::controlserver
