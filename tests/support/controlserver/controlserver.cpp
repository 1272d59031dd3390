/*
 * Runs a gRPC control server on a loopback address for tests, with its state held in one Impl that
 * the services share. Unary calls check the caller's token and change that state under Impl's mu;
 * events for devices go into per-stream queues during the call and are written after mu is
 * released. ControlReactor drives each device's Control stream from its StreamState, which has a
 * lock of its own. Where both locks are held, mu is taken first and the stream's lock second.
 * Start builds the certificates, services and sweeper thread, and Stop ends them in the order
 * their dependencies need.
 */
#include "tests/support/controlserver/controlserver.h"

#include "tests/support/controlserver/internal.h"

#include "core/files.h"

namespace movra::controlserver {

// Serves one Control stream. Reads run one at a time (the next is started after a command was
// handled), writes one at a time from the state's queue; Finish waits for the write in flight.
class ControlReactor : public grpc::ServerBidiReactor<pb::DeviceCommand, pb::ControlEvent> {
 public:
  // A fault set for Control is taken here, once per stream. A delay sleeps before the call is
  // recorded, and a scripted failure is recorded with its own code and finishes the stream without
  // reading anything.
  ControlReactor(ControlServer::Impl* impl, grpc::CallbackServerContext* ctx)
      : impl_(impl), state_(std::make_shared<StreamState>()) {
    // Other threads reach the reactor through this shared state, which can outlive it; OnDone
    // clears both pointers before the reactor deletes itself.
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
    // Until Open has succeeded, a command is treated as the opening one. If Open refuses it, a
    // finish is already pending and no further read starts.
    if (!opened) {
      if (!Open()) return;
    } else {
      // Handled first, so that whoever waits for the recorded command sees what it did.
      impl_->HandleCommand(state_->device_uuid, state_->epoch, in_);
      std::lock_guard lock(impl_->mu);
      impl_->commands.push_back({state_->device_uuid, state_->epoch, in_});
      impl_->changed.notify_all();
    }
    bool read = false;
    {
      std::lock_guard lock(state_->mu);
      // Once a finish is pending or sent, reading stops, so commands sent after that are not
      // handled.
      if (state_->finish || state_->finished) return;
      if (state_->stalled) {
        // A stalled stream still handles the command whose read was already under way; what it
        // holds back is the next read, and the flag tells Resume to start it.
        state_->read_paused = true;
      } else {
        read = true;
      }
    }
    if (read) StartRead(&in_);
  }

  // The stream's write loop: each completed write clears writing and calls Pump, which starts the
  // next event or the finish. One Pump call after queuing is therefore enough to empty a whole
  // queue.
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(state_->mu);
      state_->writing = false;
      // A failed write means the peer is gone. The stream then ends as cancelled, unless a status
      // was already chosen.
      if (!ok && !state_->finish) state_->finish = grpc::Status::CANCELLED;
    }
    Pump(state_);
  }

  void OnDone() override {
    {
      std::lock_guard lock(state_->mu);
      // Cleared under the lock before the delete, so that a Pump or Drop still holding the shared
      // state finds null instead of a deleted reactor.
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
      // While a write is in flight nothing else starts, not even the finish; OnWriteDone calls
      // Pump again.
      if (!r || s->finished || s->writing) return;
      if (!s->queue.empty() && !s->stalled) {
        r->out_ = std::move(s->queue.front());
        s->queue.pop_front();
        // Set before the lock is released, so that a second thread in Pump cannot start another
        // write or a finish at the same time. The event has moved to out_, which must stay
        // untouched until OnWriteDone.
        s->writing = true;
        what = kWrite;
      } else if (s->finish && (s->queue.empty() || !s->finish->ok())) {
        // Queued events go out before the finish when the stream is not stalled. While it is
        // stalled, an error status goes out at once and leaves the queue behind, but an OK status
        // waits until the queue is empty.
        st = *s->finish;
        s->finished = true;
        what = kFinish;
      }
    }
    if (what == kWrite) r->StartWrite(&r->out_);
    if (what == kFinish) r->Finish(st);
  }

  // Restarts what a stall held back: the read, if one was skipped, and then the queue. Clearing
  // read_paused under the lock keeps two calls from both starting a read.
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
  // The first status chosen stands; later ones are ignored. Must be called without the stream's
  // lock, which both this method and Pump take.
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
      // Recorded before the token is checked, with an empty UUID and epoch 0, so a refused open is
      // visible too. Both fields are filled in below once the token has been accepted.
      impl_->commands.push_back({"", 0, in_});
      auto who = impl_->CheckDeviceTokenLocked(in_.open().device_token());
      if (auto* st = std::get_if<grpc::Status>(&who)) {
        impl_->changed.notify_all();
        FinishWith(*st);
        return false;
      }
      const std::string& uuid = std::get<std::string>(who);
      // Every opened stream gets a new epoch, so commands from a replaced stream can be told from
      // those of its successor.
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
      o.set_share_enabled(impl_->devices[uuid].share.has_value());
      auto& slot = impl_->streams[uuid];
      // Swapping the slot under mu means that events queued from now on go to the new stream. The
      // old one is finished after mu is released.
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
    if (fault_ && fault_->first_event) opened = *fault_->first_event;
    {
      std::lock_guard lock(state_->mu);
      // At the front, because another call may have queued an event for this stream since mu was
      // released; the opened event goes ahead of whatever still waits.
      state_->queue.push_front(std::move(opened));
    }
    Pump(state_);
    if (fault_ && fault_->drop_stream) {
      std::lock_guard lock(state_->mu);
      // The context pointer is null once the call is done, so it is checked under the same lock
      // that OnDone takes to clear it.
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

void PumpStream(const std::shared_ptr<StreamState>& s) { ControlReactor::Pump(s); }

// Finds the calling device from the device-token metadata value. The token goes through the same
// check as the one in a stream's open command. mu must be held.
std::variant<std::string, grpc::Status> ControlServer::Impl::DeviceOfLocked(
    grpc::ServerContext* ctx) {
  auto token = OneValue(ctx->client_metadata(), "device-token");
  if (!token) return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidDeviceToken");
  return CheckDeviceTokenLocked(*token);
}

// The sign-in an account call is made for: the bearer token must be an access token of this
// server, for the calling device, of a sign-in that is still current.
std::variant<LoginSession*, grpc::Status> ControlServer::Impl::LoginOfLocked(
    grpc::ServerContext* ctx) {
  // Device token errors are passed on as they are. Faults of the bearer token share one reply,
  // AuthenticationRequired, whichever check failed.
  auto device = DeviceOfLocked(ctx);
  if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
  auto required = Fail(grpc::StatusCode::UNAUTHENTICATED, "AuthenticationRequired");
  auto header = OneValue(ctx->client_metadata(), "authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!header || !header->starts_with(kBearer)) return required;
  // The token text starts after the prefix: "Bearer abc" leaves "abc".
  auto claims = controlauth::Verify(signer->PublicKey(),
                                    std::string_view(*header).substr(kBearer.size()), Now());
  // Besides a valid signature, the token needs the access purpose and the UUID of the device that
  // is calling, so one device cannot use another's access token.
  if (!claims || claims->Purpose != kPurposeAccess ||
      claims->DeviceUUID != std::get<std::string>(device)) {
    return required;
  }
  // The sign-in must still exist: an access token that has not expired stops working once logout
  // or a password reset has erased its entry.
  auto it = logins.find(claims->SessionID);
  if (it == logins.end() || it->second.device_uuid != claims->DeviceUUID) return required;
  // A replaced sign-in keeps its entry so that the older device gets this distinct answer instead
  // of a plain request to sign in.
  if (it->second.replaced) return Fail(grpc::StatusCode::ALREADY_EXISTS, "AccountAlreadyLoggedIn");
  // Points into the logins table, so it may be used only while mu stays held and the entry is not
  // erased.
  return &it->second;
}

// New access and refresh tokens for a sign-in; the refresh token is kept only as a digest.
void ControlServer::Impl::IssueLocked(LoginSession& s, const User& u, pb::LoginSession* out) {
  auto now = Now();
  controlauth::Claims c;
  c.SessionID = s.id;
  c.NodeID = u.id;
  c.DeviceUUID = s.device_uuid;
  c.Purpose = std::string(kPurposeAccess);
  c.ExpiresAt = now + options.access_token_lifetime;
  std::string refresh = core::RandomToken();
  // Overwrites the previous digest, so issuing new tokens makes the earlier refresh token of this
  // sign-in useless.
  s.refresh_digest = Digest(refresh);
  s.refresh_expires = now + options.refresh_token_lifetime;
  FillUser(u, out->mutable_user());
  out->set_login_session_id(s.id);
  out->set_access_token(signer->SignToken(c));
  out->set_refresh_token(refresh);
  out->set_access_expires_at(core::UnixMillis(c.ExpiresAt));
  out->set_refresh_expires_at(core::UnixMillis(s.refresh_expires));
  // Wipes the local copy; the response keeps its own, which the client needs.
  core::SecureZero(refresh);
}

// A sign-in of the user on this device. Another device's current sign-in of the account refuses
// it unless replace_existing; a new sign-in ends every earlier one.
grpc::Status ControlServer::Impl::SignInLocked(const User& u, const std::string& uuid,
                                               bool replace_existing, pb::LoginSession* out) {
  auto now = Now();
  // This pass only looks, so a refused sign-in leaves the others unchanged. With the account
  // current on device A, device B is refused without replace_existing, while another sign-in from
  // A passes.
  for (auto& [id, s] : logins) {
    // Replaced and expired sign-ins do not stand in the way; one counts as expired from the very
    // instant of refresh_expires.
    if (s.user_id != u.id || s.replaced || now >= s.refresh_expires) continue;
    if (s.device_uuid != uuid && !replace_existing) {
      return Fail(grpc::StatusCode::ALREADY_EXISTS, "AccountAlreadyLoggedIn");
    }
  }
  for (auto& [id, s] : logins) {
    // Marked rather than erased: the older device's next account call is then told
    // AccountAlreadyLoggedIn by LoginOfLocked.
    if (s.user_id == u.id) s.replaced = true;
  }
  LoginSession s;
  s.id = RandomHex(16);
  s.user_id = u.id;
  s.device_uuid = uuid;
  // Comes before the entry is stored, because it also fills in the refresh digest and expiry of s.
  IssueLocked(s, u, out);
  logins.emplace(s.id, std::move(s));
  return grpc::Status::OK;
}

// Needs mu. False means that the device has no stream; a stream already finishing gives true
// although the event is dropped.
bool ControlServer::Impl::QueueLocked(Outbox& out, const std::string& uuid,
                                      pb::ControlEvent event) {
  auto it = streams.find(uuid);
  if (it == streams.end()) return false;
  // Into the stream's queue now, under mu: each device gets the events in the order the state
  // changed, also when two calls change it at once and the later one delivers first.
  {
    std::lock_guard lock(it->second->mu);
    if (it->second->finish || it->second->finished) return true;
    it->second->queue.push_back(std::move(event));
  }
  // Noted for Deliver, which must run after mu is released. A stream may be listed twice; the
  // second Pump then finds less or nothing to do.
  out.push_back(it->second);
  return true;
}

void ControlServer::Impl::Deliver(Outbox& out) {
  for (auto& s : out) PumpStream(s);
  out.clear();
}

namespace {

// Control is served through the callback interface, as a reactor, while the other methods are
// ordinary blocking handlers. They lead from registering a key, through a challenge signed with
// it, to the device token that Control and most Management calls ask for.
class IdentityService final
    : public pb::Identity::WithCallbackMethod_Control<pb::Identity::Service> {
 public:
  explicit IdentityService(ControlServer::Impl* impl) : impl_(impl) {}

  // Needs no token, since a device has none before it is registered. The key must be 32 bytes, the
  // size of an Ed25519 public key.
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
      // The share ID is assigned at the first registration. Registering again returns above and
      // changes nothing but the name.
      d.share_id = impl_->NewShareIDLocked();
      impl_->devices.emplace(req->device_uuid(), std::move(d));
      return grpc::Status::OK;
    });
  }

  // Makes a random nonce bound to one device and one instance, and keeps it until it is answered
  // or has expired. The device must be registered and enabled to get one.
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
      // Stored last, because the move empties c, whose nonce and expiry the response above still
      // had to read.
      impl_->challenges.emplace(id, std::move(c));
      return grpc::Status::OK;
    });
  }

  // Completes the exchange begun by AuthChallenge: the device proves that it holds the registered
  // key by signing the challenge, and gets a device token for that instance.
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
      // By now the entry is gone, so a request with the wrong device or instance uses the
      // challenge up as well. The boundary matches the clean-up in AuthChallenge: at exactly
      // expires it is already too late.
      if (c.device_uuid != req->device_uuid() || c.instance_id != req->instance_id() ||
          impl_->Now() >= c.expires) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "ChallengeInvalid");
      }
      auto dit = impl_->devices.find(req->device_uuid());
      if (dit == impl_->devices.end()) return Fail(grpc::StatusCode::NOT_FOUND, "DeviceNotFound");
      // Checked again, because the device may have been disabled after it got its challenge.
      if (dit->second.disabled) return Fail(grpc::StatusCode::PERMISSION_DENIED, "DeviceDisabled");
      // The signed message holds the device, instance and challenge ID beside the nonce, so a
      // signature cannot be carried over to another of them.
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
    // Not owned by the caller: the reactor deletes itself in OnDone.
    return new ControlReactor(impl_, ctx);
  }

 private:
  ControlServer::Impl* impl_;
};

// Account, share, session and relay calls. Each runs its body through Impl::Serve; calls that may
// notify devices go through DeviceCall or LoginCall, which check the caller, hold mu for the body
// and deliver queued events afterwards. Helpers whose names end in Locked need mu held by the
// caller.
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
      // Refused before a code is made, so no code is mailed for an address that already has an
      // account.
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
      // The name may be empty, but it may not contain '@', because Login uses that character to
      // tell an email address from a user name.
      if (req->password().empty() || req->password().size() > kMaxShortText ||
          req->username().size() > kMaxShortText ||
          req->username().find('@') != std::string::npos) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
      }
      // After the format checks, so that a malformed request does not cost the code. A good code
      // is used up here even if the check below then finds the account taken, and a new one must
      // be requested.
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
      // Bounds the input before the password is hashed.
      if (req->username().size() > kMaxShortText || req->password().size() > kMaxShortText) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
      }
      // A name with '@' is looked up as an email address in its normal form, any other as a user
      // name exactly as given.
      User* u = req->username().find('@') != std::string::npos
                    ? UserByEmailLocked(NormalEmail(req->username()))
                    : UserByNameLocked(req->username());
      // An unknown account costs the same hash as a known one.
      auto hash = HashPassword(req->password(), u ? u->salt : impl_->dummy_salt);
      // An unknown account and a wrong password get the same answer.
      if (!u || !SameBytes(hash, u->password_hash)) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidCredentials");
      }
      return impl_->SignInLocked(*u, uuid, req->replace_existing(), resp);
    });
  }

  grpc::Status RefreshToken(grpc::ServerContext* ctx, const pb::RefreshTokenRequest* req,
                            pb::LoginSession* resp) override {
    const auto body = [&] {
      std::lock_guard lock(impl_->mu);
      auto device = DeviceOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
      // The table holds digests and not tokens, so the presented token is hashed and compared with
      // each entry.
      auto digest = Digest(req->refresh_token());
      for (auto& [id, s] : impl_->logins) {
        if (!SameBytes(s.refresh_digest, digest)) continue;
        // A token from another device or past its expiry leaves the loop and gets the same answer
        // as an unknown one.
        if (s.device_uuid != std::get<std::string>(device) || impl_->Now() >= s.refresh_expires) {
          break;
        }
        if (s.replaced) return Fail(grpc::StatusCode::ALREADY_EXISTS, "AccountAlreadyLoggedIn");
        auto uit = impl_->users.find(s.user_id);
        if (uit == impl_->users.end()) break;
        // Replaces the refresh token as well: presenting the old one again finds no matching
        // digest and is refused.
        IssueLocked(s, uit->second, resp);
        return grpc::Status::OK;
      }
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidRefreshToken");
    };
    return impl_->Serve(ctx, "RefreshToken", *req, body, resp);
  }

  grpc::Status Logout(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty*) override {
    return impl_->Serve(ctx, "Logout", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto login = LoginOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&login)) return *st;
      // Erasing the entry ends the access token too, since LoginOfLocked looks its session up on
      // every use.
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
    // Asks for the device token and not for a sign-in, so it still answers when the account's
    // tokens are no longer accepted.
    return impl_->Serve(ctx, "GetShareState", *req, [&] {
      std::lock_guard lock(impl_->mu);
      auto device = DeviceOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
      impl_->FillShareLocked(std::get<std::string>(device), resp);
      return grpc::Status::OK;
    });
  }

  grpc::Status EnableShare(grpc::ServerContext* ctx, const pb::EnableShareRequest* req,
                           pb::Share* resp) override {
    return DeviceCall(ctx, "EnableShare", *req, [&](const std::string& uuid, Outbox& out) {
      // Enabling and updating share one implementation; the flag, false here and true in
      // UpdateShare, tells it which call was made.
      return impl_->EnableShareLocked(uuid, *req, false, resp, out);
    });
  }

  grpc::Status UpdateShare(grpc::ServerContext* ctx, const pb::EnableShareRequest* req,
                           pb::Share* resp) override {
    return DeviceCall(ctx, "UpdateShare", *req, [&](const std::string& uuid, Outbox& out) {
      return impl_->EnableShareLocked(uuid, *req, true, resp, out);
    });
  }

  grpc::Status DisableShare(grpc::ServerContext* ctx, const pb::Empty* req,
                            pb::Share* resp) override {
    return DeviceCall(ctx, "DisableShare", *req, [&](const std::string& uuid, Outbox& out) {
      impl_->DisableShareLocked(uuid, resp, out);
      return grpc::Status::OK;
    });
  }

  grpc::Status QueryShare(grpc::ServerContext* ctx, const pb::ShareRequest* req,
                          pb::Share* resp) override {
    return DeviceCall(ctx, "QueryShare", *req, [&](const std::string& caller, Outbox&) {
      // Devices are keyed by UUID, so finding one by its share ID means walking the table.
      for (const auto& [uuid, d] : impl_->devices) {
        if (d.share_id == req->share_id()) {
          impl_->FillShareLocked(uuid, resp);
          // Adapter names and addresses are the owner's business; a session carries them to
          // the devices that connected.
          if (uuid != caller) resp->clear_config();
          return grpc::Status::OK;
        }
      }
      return Fail(grpc::StatusCode::NOT_FOUND, "ShareNotFound");
    });
  }

  grpc::Status GetRemoteShareStatuses(grpc::ServerContext* ctx,
                                      const pb::RemoteShareStatusRequest* req,
                                      pb::RemoteShareStatuses* resp) override {
    return LoginCall(ctx, "GetRemoteShareStatuses", *req,
                     [&](const std::string&, LoginSession&, Outbox&) {
                       // The batch size is checked before any status is looked up, so an oversized
                       // request is refused whole and not cut short.
                       if (req->share_ids_size() > kMaxShareStatusBatch) {
                         return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
                       }
                       impl_->RemoteShareStatusesLocked(*req, resp);
                       return grpc::Status::OK;
                     });
  }

  grpc::Status ConnectRequest(grpc::ServerContext* ctx, const pb::ConnectRequest* req,
                              pb::Session* resp) override {
    return LoginCall(ctx, "ConnectRequest", *req,
                     [&](const std::string& uuid, LoginSession& login, Outbox& out) {
                       return impl_->ConnectLocked(uuid, login, *req, resp, out);
                     });
  }

  grpc::Status SessionClose(grpc::ServerContext* ctx, const pb::SessionRequest* req,
                            pb::Empty*) override {
    return DeviceCall(ctx, "SessionClose", *req, [&](const std::string& uuid, Outbox& out) {
      return impl_->CloseSessionLocked(uuid, req->session_id(), out);
    });
  }

  grpc::Status ListSessions(grpc::ServerContext* ctx, const pb::Empty* req,
                            pb::SessionList* resp) override {
    return DeviceCall(ctx, "ListSessions", *req, [&](const std::string& uuid, Outbox&) {
      impl_->ListSessionsLocked(uuid, resp);
      return grpc::Status::OK;
    });
  }

  grpc::Status GetRelayNodes(grpc::ServerContext* ctx, const pb::Empty* req,
                             pb::RelayNodes* resp) override {
    return DeviceCall(ctx, "GetRelayNodes", *req, [&](const std::string&, Outbox&) {
      // Needs no more than a device token, so relays can be listed without a signed-in account.
      for (const auto& [id, r] : impl_->relays) impl_->FillRelayLocked(r, resp->add_nodes());
      return grpc::Status::OK;
    });
  }

  grpc::Status ListRemoteConnections(grpc::ServerContext* ctx, const pb::Empty* req,
                                     pb::RemoteConnectionList* resp) override {
    return LoginCall(ctx, "ListRemoteConnections", *req,
                     [&](const std::string&, LoginSession& login, Outbox&) {
                       // An account with nothing saved gets an empty list, as the index operator
                       // creates it. Each ID goes out twice, in the plain ID list and together
                       // with its name.
                       for (const auto& [id, name] : impl_->remote_connections[login.user_id]) {
                         resp->add_share_ids(id);
                         auto* c = resp->add_connections();
                         c->set_share_id(id);
                         c->set_name(name);
                       }
                       return grpc::Status::OK;
                     });
  }

  grpc::Status RemoveRemoteConnection(grpc::ServerContext* ctx, const pb::ShareRequest* req,
                                      pb::Empty*) override {
    return LoginCall(
        ctx, "RemoveRemoteConnection", *req, [&](const std::string&, LoginSession& login, Outbox&) {
          auto& saved = impl_->remote_connections[login.user_id];
          auto it = std::find_if(saved.begin(), saved.end(),
                                 [&](const auto& c) { return c.first == req->share_id(); });
          // Checked before the sessions, so a share that is not saved answers not found even while
          // a connection to it runs.
          if (it == saved.end()) {
            return Fail(grpc::StatusCode::NOT_FOUND, "RemoteConnectionNotFound");
          }
          // A connection of this account to the share that still runs holds the record.
          for (const auto& [id, rec] : impl_->sessions) {
            if (!rec.Final() && rec.session.billing_user_id() == login.user_id &&
                rec.session.share_id() == req->share_id()) {
              return Fail(grpc::StatusCode::FAILED_PRECONDITION, "RemoteConnectionInUse");
            }
          }
          saved.erase(it);
          return grpc::Status::OK;
        });
  }

  grpc::Status RenameRemoteConnection(grpc::ServerContext* ctx,
                                      const pb::RenameRemoteConnectionRequest* req,
                                      pb::Empty*) override {
    return LoginCall(
        ctx, "RenameRemoteConnection", *req, [&](const std::string&, LoginSession& login, Outbox&) {
          // The limit counts bytes, not characters. An empty name is accepted and stored.
          if (req->name().size() > kMaxConnectionName) {
            return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidRemoteConnectionName");
          }
          auto& saved = impl_->remote_connections[login.user_id];
          auto it = std::find_if(saved.begin(), saved.end(),
                                 [&](const auto& c) { return c.first == req->share_id(); });
          if (it == saved.end()) {
            return Fail(grpc::StatusCode::NOT_FOUND, "RemoteConnectionNotFound");
          }
          it->second = req->name();
          return grpc::Status::OK;
        });
  }

  grpc::Status BeginGoogleLogin(grpc::ServerContext* ctx, const pb::GoogleLoginStartRequest* req,
                                pb::GoogleLoginChallenge* resp) override {
    // mu is not taken here before BeginGoogle is called, unlike in most other bodies of this
    // class; FinishGoogleLogin works the same way.
    return impl_->Serve(ctx, "BeginGoogleLogin", *req,
                        [&] { return impl_->BeginGoogle(ctx, *req, resp); });
  }

  grpc::Status FinishGoogleLogin(grpc::ServerContext* ctx, const pb::GoogleLoginFinishRequest* req,
                                 pb::GoogleLoginResult* resp) override {
    return impl_->Serve(ctx, "FinishGoogleLogin", *req,
                        [&] { return impl_->FinishGoogle(ctx, *req, resp); });
  }

  // An administrator's call, never a device's: it needs the server's admin token.
  grpc::Status SetDeviceDisabled(grpc::ServerContext* ctx, const pb::SetDeviceDisabledRequest* req,
                                 pb::Empty*) override {
    return impl_->Serve(ctx, "SetDeviceDisabled", *req, [&] {
      auto token = OneValue(ctx->client_metadata(), "admin-token");
      // A missing token and a wrong one give the same answer, before the device is looked up.
      if (!token || !SameText(*token, impl_->admin_token)) {
        return Fail(grpc::StatusCode::PERMISSION_DENIED, "AccessDenied");
      }
      // Called without mu, through the same method that ControlServer::SetDeviceDisabled uses, so
      // tests and administrators' calls have one effect.
      if (!impl_->DisableDevice(req->device_uuid(), req->disabled())) {
        return Fail(grpc::StatusCode::NOT_FOUND, "DeviceNotFound");
      }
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
      // Checked before the code is taken, so an unusable password does not cost the user the code.
      if (req->new_password().empty() || req->new_password().size() > kMaxShortText) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
      }
      User* u = UserByEmailLocked(email);
      // An unknown address and a bad code get the same answer, in line with SendPasswordResetCode,
      // which does not tell an unknown address either.
      if (!u || !TakeCodeLocked(impl_->reset_codes, email, req->verification_code())) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidVerificationCode");
      }
      // A fresh salt comes with each new password, and it must be in place before the hash is
      // computed from it.
      core::RandomBytes(u->salt);
      u->password_hash = HashPassword(req->new_password(), u->salt);
      // A new password ends every sign-in of the account.
      std::erase_if(impl_->logins, [&](const auto& l) { return l.second.user_id == u->id; });
      return grpc::Status::OK;
    });
  }

 private:
  // Compares exactly, so the caller must pass the address through NormalEmail first, the form in
  // which accounts are stored.
  User* UserByEmailLocked(const std::string& email) {
    for (auto& [id, u] : impl_->users) {
      if (u.email == email) return &u;
    }
    return nullptr;
  }
  User* UserByNameLocked(const std::string& name) {
    for (auto& [id, u] : impl_->users) {
      // Accounts may have no user name; without the first test, a login with an empty name would
      // match one of them.
      if (!u.username.empty() && u.username == name) return &u;
    }
    return nullptr;
  }

  // Makes a six-digit code for the address and replaces any earlier one in the table, so only the
  // newest code counts. No mail is sent: the mailed map keeps the text for MailedCode.
  void MailLocked(std::map<std::string, MailedCodeEntry>& table, const std::string& email) {
    MailedCodeEntry e{RandomDigits(6), impl_->Now() + kCodeLifetime};
    // Copied before the next line moves the entry away.
    impl_->mailed[email] = e.code;
    table[email] = std::move(e);
  }

  // True when code is the one mailed to email and still good; a good code is used up.
  bool TakeCodeLocked(std::map<std::string, MailedCodeEntry>& table, const std::string& email,
                      const std::string& code) {
    auto it = table.find(email);
    // A wrong, late or overlong code leaves the entry in place, so a mistyped code can be
    // corrected until it expires.
    if (it == table.end() || impl_->Now() >= it->second.expires || code.size() > kMaxShortText ||
        !SameText(it->second.code, code)) {
      return false;
    }
    table.erase(it);
    return true;
  }

  void IssueLocked(LoginSession& s, const User& u, pb::LoginSession* out) {
    impl_->IssueLocked(s, u, out);
  }

  // A call that needs the device token: body(device UUID, outbox) runs under mu; the events it
  // queued are delivered after mu is released.
  template <class Req, class Body>
  grpc::Status DeviceCall(grpc::ServerContext* ctx, const std::string& method, const Req& req,
                          Body&& body) {
    // Lives outside the body so that it outlasts the lock taken there. Delivering under mu would
    // call into gRPC while other calls wait for it.
    Outbox out;
    auto st = impl_->Serve(ctx, method, req, [&] {
      std::lock_guard lock(impl_->mu);
      auto device = DeviceOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
      return body(std::get<std::string>(device), out);
    });
    // Runs whatever the status is: events queued before a failure are already in the streams'
    // queues and still need a Pump.
    ControlServer::Impl::Deliver(out);
    return st;
  }
  // A call that needs a signed-in account as well.
  template <class Req, class Body>
  grpc::Status LoginCall(grpc::ServerContext* ctx, const std::string& method, const Req& req,
                         Body&& body) {
    Outbox out;
    auto st = impl_->Serve(ctx, method, req, [&] {
      std::lock_guard lock(impl_->mu);
      auto login = LoginOfLocked(ctx);
      if (auto* st = std::get_if<grpc::Status>(&login)) return *st;
      LoginSession* l = std::get<LoginSession*>(login);
      // The sign-in's device is also the calling device, because LoginOfLocked has compared the
      // two.
      return body(l->device_uuid, *l, out);
    });
    ControlServer::Impl::Deliver(out);
    return st;
  }

  std::variant<std::string, grpc::Status> DeviceOfLocked(grpc::ServerContext* ctx) {
    return impl_->DeviceOfLocked(ctx);
  }
  grpc::Status DeviceLocked(grpc::ServerContext* ctx) {
    auto d = DeviceOfLocked(ctx);
    if (auto* st = std::get_if<grpc::Status>(&d)) return *st;
    return grpc::Status::OK;
  }
  std::variant<LoginSession*, grpc::Status> LoginOfLocked(grpc::ServerContext* ctx) {
    return impl_->LoginOfLocked(ctx);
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
  // Comes first, so a refused address leaves no folder, file or thread behind.
  if (!IsLoopbackHost(options.host)) {
    return std::unexpected(
        core::Error::New("control server: not a loopback address: " + options.host));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->signer = std::make_unique<testsupport::ControlSigner>();
  const Options& o = impl->options;
  std::string host = o.host;
  // An IPv6 address needs brackets before a port can be appended: "::1" becomes "[::1]", and with
  // port 0 the listener gets "[::1]:0".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const bool kept = !o.state_dir.empty();
  Impl::KeptCA kept_ca;
  // With a state folder the server carries on from an earlier run. This must come before the TLS
  // set-up, which needs the kept CA.
  if (kept) {
    if (auto st = core::MakePrivateDir(o.state_dir); !st) return core::Fail(st.error());
    auto loaded = impl->LoadState();
    if (!loaded) return core::Fail(loaded.error());
    kept_ca = std::move(*loaded);
  }

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (o.tls) {
    // A kept CA lives for years, and every start issues a new server certificate under it, so that
    // the devices that trust it keep trusting the server.
    auto ca =
        kept_ca.cert_pem.empty()
            ? testca::CA::Create("Movra Control Test CA", testca::KeyKind::kECDSAP256,
                                 kept ? std::chrono::hours(24 * 3650) : std::chrono::hours(24 * 7))
            : testca::CA::FromPEM(kept_ca.cert_pem, kept_ca.key_pem);
    // Wiped as soon as the CA has been built from it, before the error check, so that no path
    // leaves the key in this copy.
    core::SecureZero(kept_ca.key_pem);
    if (!ca) return std::unexpected(ca.error());
    testca::LeafOptions leaf;
    if (kept) leaf.not_after = std::chrono::hours(24 * 825);
    leaf.common_name = "movra control test";
    leaf.dns_names = {"localhost"};
    leaf.dns_names.insert(leaf.dns_names.end(), o.dns_names.begin(), o.dns_names.end());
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
    if (kept) impl->ca_key_pem = ca->KeyPEM();
    // The CA file goes to ca_dir if given, else to the state folder, else to a new temporary
    // folder.
    std::filesystem::path dir = o.ca_dir.empty() ? o.state_dir : o.ca_dir;
    if (dir.empty()) {
      // mkdtemp writes the chosen name over the X characters in place, so it needs a string it may
      // change, and dir is read from that string afterwards.
      std::string tmpl = (std::filesystem::temp_directory_path() / "movra-control-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        return std::unexpected(core::Error::New("control server: cannot make the CA folder"));
      }
      dir = tmpl;
      // Only a folder made here is deleted by the destructor; one named by the options is left
      // alone.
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

  // The services keep a plain pointer to Impl. It stays valid because Impl lives on the heap and
  // does not move when its unique_ptr is handed to the ControlServer below.
  impl->identity = std::make_unique<IdentityService>(impl.get());
  impl->management = std::make_unique<ManagementService>(impl.get());
  impl->relay_control = NewRelayControlService(impl.get());
  impl->desktop_update = NewDesktopUpdateService(impl.get());
  grpc::ServerBuilder builder;
  // Filled in by BuildAndStart with the port really bound, which is what Address reports when the
  // options asked for port 0. It stays 0 when binding fails.
  int port = 0;
  builder.AddListeningPort(host + ":" + std::to_string(o.port), creds, &port);
  // Two servers must never share a port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(o.max_message_bytes);
  builder.RegisterService(impl->identity.get());
  builder.RegisterService(impl->management.get());
  builder.RegisterService(impl->relay_control.get());
  builder.RegisterService(impl->desktop_update.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || port == 0) {
    return std::unexpected(core::Error::New("control server: cannot listen on " + host + ":" +
                                            std::to_string(o.port)));
  }
  impl->address = host + ":" + std::to_string(port);
  // The state is on disk before the first device can change it.
  impl->SaveStateIfChanged();
  ControlServer::Impl* raw = impl.get();
  impl->sweeper = std::thread([raw] { raw->RunSweeper(); });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  Stop();
  // After Stop, when no call is running any more. The error_code form keeps a failed delete from
  // throwing out of the destructor.
  if (impl_->own_ca_dir) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->ca_file.parent_path(), ec);
  }
}

// Ends the sweeper, then the open streams, then the server, and saves the state last. Control
// streams have no end of their own, so they are finished here rather than left to the shutdown
// deadline.
void ControlServer::Stop() {
  std::vector<std::shared_ptr<StreamState>> open;
  {
    std::lock_guard lock(impl_->mu);
    // A second call does nothing, so a test may stop the server before the destructor does.
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Only collected here: Pump calls into gRPC, which should not happen under mu.
    for (auto& [uuid, s] : impl_->streams) open.push_back(s);
    impl_->sweeper_stop = true;
    impl_->sweeper_wake.notify_all();
  }
  // Joined without mu, which Stop took and released above to set the flag and wake the sweeper.
  if (impl_->sweeper.joinable()) impl_->sweeper.join();
  for (auto& s : open) {
    {
      std::lock_guard lock(s->mu);
      if (!s->finish) s->finish = Fail(grpc::StatusCode::UNAVAILABLE, "ServerStopping");
      // A stalled stream with an OK finish and queued events would never end, as Pump neither
      // writes nor finishes it. Lifting the stall lets the queue go out and the finish follow.
      s->stalled = false;
    }
    ControlReactor::Pump(s);
  }
  // Calls still running after two seconds are cancelled; Wait then returns once all have ended.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
  // Last, so that changes made by the final calls are saved too.
  impl_->SaveStateIfChanged();
}

// This and the next three getters take no lock, because Start sets the values before it hands out
// the server.
std::string ControlServer::Address() const { return impl_->address; }
bool ControlServer::TLS() const { return impl_->options.tls; }
std::filesystem::path ControlServer::CAFile() const { return impl_->ca_file; }
std::string ControlServer::CAPem() const { return impl_->ca_pem; }

std::vector<uint8_t> ControlServer::SigningPublicKey() const {
  auto k = impl_->signer->PublicKey();
  return {k.begin(), k.end()};
}

// Signs the claims as given, without comparing them to devices or sign-ins, so a test can mint
// expired or mismatched tokens that carry a valid signature.
std::string ControlServer::MintToken(const controlauth::Claims& claims) const {
  return impl_->signer->SignToken(claims);
}

bool ControlServer::DeviceRegistered(const std::string& device_uuid) const {
  std::lock_guard lock(impl_->mu);
  return impl_->devices.contains(device_uuid);
}

void ControlServer::SetDeviceDisabled(const std::string& device_uuid, bool disabled) {
  impl_->DisableDevice(device_uuid, disabled);
}

std::string ControlServer::AdminToken() const { return impl_->admin_token; }

core::Result<uint64_t> ControlServer::WaitForStream(const std::string& device_uuid,
                                                    milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  uint64_t epoch = 0;
  // Open notifies changed when it puts a stream in the table. The condition takes the stream's
  // lock while mu is held, which is the lock order used elsewhere, and it skips a stream that is
  // already finishing.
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

// Queues an event straight into the device's stream without touching the server's state. On a
// stalled stream it stays queued until the stall is lifted.
core::Status ControlServer::Push(const std::string& device_uuid, const pb::ControlEvent& event) {
  auto s = impl_->StreamOf(device_uuid);
  if (!s) return std::unexpected(s.error());
  {
    std::lock_guard lock((*s)->mu);
    // Reported as an error, whereas QueueLocked drops an event for a closing stream quietly.
    if ((*s)->finish || (*s)->finished) {
      return std::unexpected(core::Error::New("control stream is closing"));
    }
    (*s)->queue.push_back(event);
  }
  ControlReactor::Pump(*s);
  return core::Ok();
}

// Holds back further reads and writes of the stream; a read or write already under way still
// completes. Lifting the stall goes through Resume, as no gRPC callback would restart them.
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

// Cancels the call abruptly. The queue is emptied as well, because Pump would otherwise try to
// write the waiting events before it finishes.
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

// Ends the stream with the given status after its queued events, in contrast to Drop. A status
// chosen earlier stays in force.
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

// Creates an account without a device or a mailed code, but with the same uniqueness rule as
// RegisterUser: one account per address and per user name, where several may have no name.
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

// Changes the password behind the account's back: its sign-ins stay current, whereas ResetPassword
// ends them.
core::Status ControlServer::SetUserPassword(const std::string& email, const std::string& password) {
  std::string normal = NormalEmail(email);
  std::lock_guard lock(impl_->mu);
  for (auto& [id, u] : impl_->users) {
    if (u.email != normal) continue;
    u.salt.resize(16);
    core::RandomBytes(u.salt);
    u.password_hash = HashPassword(password, u.salt);
    return core::Ok();
  }
  return std::unexpected(core::Error::New("UserNotFound"));
}

// Gives the newest code made for the address, whether for registration or reset. It is still
// returned after the code was used or has expired.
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
  // Looks through all commands recorded so far, so one that arrived before the call matches at
  // once and the earliest match is returned. pred runs with mu held and must not call methods of
  // this server that take it.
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

// Faults are kept by method name, one for each; a new one replaces the one still waiting. The
// Control stream looks its fault up under "Control".
void ControlServer::SetFault(const std::string& method, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[method] = std::move(fault);
}

void ControlServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

}  // namespace movra::controlserver
