/*
 * Pairs two test clients and tells each the other's address. Start binds HTTPS and UDP to one port
 * number, then installs the two routes and the UDP thread. Register creates a registration with a
 * nonce and a status token; ServeUDP matches a datagram's nonce to it and stores the sender's
 * address; Status looks it up by token and builds the answer from both sides of the pair.
 * Registrations stay in one vector that pairs refer to by index, and mu_ guards this shared state.
 */
#include "rendezvous/rendezvous.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"

namespace movra::rendezvous {

namespace {

// Bounds the search in Start for a port number that is free for both protocols.
constexpr int kBindAttempts = 20;

fakedir::Reply JsonReply(int status, const core::Json& body) {
  return fakedir::Reply{.status = status, .body = core::DumpJson(body)};
}

fakedir::Reply ErrorReply(int status, std::string_view text) {
  return fakedir::Reply{.status = status, .body = std::string(text), .content_type = "text/plain"};
}

// A missing key and a value that is not a string both come back as an empty string, so callers
// need just one check.
std::string Text(const core::Json& body, std::string_view key) {
  const core::Json* v = core::JsonFind(body, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Text that is absent or does not decode yields an empty vector, so a malformed certificate or
// proof does not by itself reject a registration.
std::vector<uint8_t> Bytes(const core::Json& body, std::string_view key) {
  auto decoded = core::Base64Decode(Text(body, key));
  return decoded ? *decoded : std::vector<uint8_t>();
}

}  // namespace

core::Result<std::unique_ptr<FakeRendezvous>> FakeRendezvous::Start(Options options) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<FakeRendezvous> self(new FakeRendezvous(options));
  for (int attempt = 0; attempt < kBindAttempts && self->udp_ == nullptr; ++attempt) {
    auto server = fakedir::TestServer::Start({.host = options.host});
    if (!server) return core::Fail(server.error());
    // The UDP port must carry the same number as the HTTPS one; try again when it is taken.
    auto udp = net::UDPConn::Listen(fmt::format("{}:{}", options.host, (*server)->Port()));
    if (!udp) continue;
    // Both members are set only after both binds succeeded, so a null udp_ after the loop means no
    // attempt found a pair of ports. A server whose number was taken for UDP is dropped at the end
    // of its round.
    self->server_ = std::move(*server);
    self->udp_ = std::move(*udp);
  }
  if (self->udp_ == nullptr) return core::Fail("rendezvous: no port free for both HTTPS and UDP");
  // The routes and the thread keep this plain pointer. Returning self moves only the unique_ptr,
  // so the object stays at the same address.
  FakeRendezvous* raw = self.get();
  self->server_->Route("POST", "/v1/punch/register",
                       [raw](const fakedir::RecordedRequest& r) { return raw->Register(r); });
  self->server_->Route("POST", "/v1/punch/status",
                       [raw](const fakedir::RecordedRequest& r) { return raw->Status(r); });
  self->udp_thread_ = std::thread([raw] { raw->ServeUDP(); });
  return self;
}

FakeRendezvous::~FakeRendezvous() { Stop(); }

// Closing the socket must come before the join: ServeUDP leaves its loop only when a read reports
// the closed error. The null and joinable checks cover an object whose Start failed before the
// thread existed, and skip the join on a second call.
void FakeRendezvous::Stop() {
  if (server_) server_->Stop();
  if (udp_) (void)udp_->Close();
  if (udp_thread_.joinable()) udp_thread_.join();
}

std::string FakeRendezvous::PunchAddress() const {
  return fmt::format("{}:{}", options_.host, Port());
}

void FakeRendezvous::SetStatusHook(StatusHook hook) {
  std::lock_guard lock(mu_);
  status_hook_ = std::move(hook);
}

void FakeRendezvous::SetRegisterHook(RegisterHook hook) {
  std::lock_guard lock(mu_);
  register_hook_ = std::move(hook);
}

std::vector<Registration> FakeRendezvous::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::optional<Registration> FakeRendezvous::Find(std::string_view role) const {
  std::lock_guard lock(mu_);
  // Scans in order of registration, so the earliest one with this role wins, whatever its pair. If
  // the first pair has only "a" and a later one has "b", asking for "b" returns the later pair's.
  for (const Registration& r : registrations_)
    if (r.role == role) return r;
  return std::nullopt;
}

int FakeRendezvous::MaxConcurrentStatus() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

fakedir::Reply FakeRendezvous::Register(const fakedir::RecordedRequest& request) {
  // The hook is copied under the lock and called without it, so it can use methods that take mu_,
  // which is not recursive. When it returns a reply, nothing is registered.
  RegisterHook hook;
  {
    std::lock_guard lock(mu_);
    hook = register_hook_;
  }
  if (hook) {
    if (auto reply = hook(request)) return *reply;
  }
  auto body = core::ParseJson(request.body);
  if (!body || !body->is_object()) return ErrorReply(400, "bad registration body");
  Registration r;
  r.body = request.body;
  r.session_id = Text(*body, "session_id");
  r.session_type = Text(*body, "session_type");
  r.key = Text(*body, "key");
  r.role = Text(*body, "role");
  r.attempt_id = Text(*body, "attempt_id");
  r.certificate = Bytes(*body, "certificate");
  r.proof = Bytes(*body, "proof");
  // attempt_id, certificate and proof may be empty; the other fields are required, and role must
  // be exactly "a" or "b".
  if (r.session_id.empty() || r.session_type.empty() || r.key.empty() ||
      (r.role != "a" && r.role != "b")) {
    return ErrorReply(400, "bad registration");
  }
  r.nonce = core::RandomToken();
  r.status = core::RandomToken();
  // The newlines keep neighbouring fields apart: "ab" with "c" and "a" with "bc" would otherwise
  // give the same key.
  const std::string pair_key = r.session_id + "\n" + r.session_type + "\n" + r.attempt_id;

  std::lock_guard lock(mu_);
  Pair& pair = pairs_[pair_key];
  if (pair.by_role.contains(r.role)) return ErrorReply(409, "role already registered");
  // The size before the push_back below is the index the new registration will get, 0 for the
  // first. Both steps must stay under the same lock.
  pair.by_role[r.role] = registrations_.size();
  // With only two roles and duplicates refused above, the size reaches 2 once, so the probe key is
  // drawn once and both sides get the same one.
  if (pair.by_role.size() == 2) pair.probe_key = core::RandomToken();
  pair_of_[r.status] = pair_key;
  core::Json answer = core::Json::object();
  answer["nonce"] = r.nonce;
  answer["status"] = r.status;
  // The answer has to be filled before this, because r is moved from here.
  registrations_.push_back(std::move(r));
  return JsonReply(200, answer);
}

fakedir::Reply FakeRendezvous::Status(const fakedir::RecordedRequest& request) {
  auto body = core::ParseJson(request.body);
  if (!body || !body->is_object()) return ErrorReply(400, "bad status body");
  const std::string token = Text(*body, "token");
  const core::Json* flag = core::JsonFind(*body, "verified");
  // Only a JSON true counts; a missing flag, the string "true" or the number 1 reads as false.
  const bool verified = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  {
    std::lock_guard lock(mu_);
    if (!pair_of_.contains(token)) return ErrorReply(404, "unknown registration");
    // Unknown tokens were turned away above, so they get no counter. Two overlapping requests with
    // one token count 1 and then 2, which raises the maximum to 2.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_[token]);
  }
  // Sleeps without the lock so that other requests and datagrams go on meanwhile. The request
  // still counts as in flight during the delay, but no longer once the hook runs.
  if (options_.status_delay.count() > 0) std::this_thread::sleep_for(options_.status_delay);

  std::unique_lock lock(mu_);
  --in_flight_[token];
  Pair& pair = pairs_[pair_of_[token]];
  Registration* me = nullptr;
  Registration* peer = nullptr;
  for (const auto& [role, index] : pair.by_role) {
    Registration& r = registrations_[index];
    (r.status == token ? me : peer) = &r;
  }
  // The flag sticks: a later request without it does not take the confirmation back.
  if (verified) me->verified = true;
  StatusAnswer answer;
  // Until both sides have sent a datagram the answer keeps its empty defaults, and ready stays
  // false even if both have already said verified.
  if (peer != nullptr && me->public_address && peer->public_address) {
    answer.peer = peer->public_address->String();
    answer.key = pair.probe_key;
    answer.certificate = peer->certificate;
    answer.ready = me->verified && peer->verified;
  }
  StatusHook hook = status_hook_;
  const Registration snapshot = *me;
  const int n = static_cast<int>(me->exchanges.size()) + 1;
  lock.unlock();
  if (hook) hook(snapshot, n, answer);
  lock.lock();

  // Recorded after the hook, so the history shows the fields as the hook left them. The key is
  // noted only as present or not, and a body set by the hook is not recorded.
  me->exchanges.push_back(StatusExchange{verified, answer.http_status, answer.peer,
                                         !answer.key.empty(), answer.ready,
                                         std::chrono::steady_clock::now()});
  if (answer.body) return fakedir::Reply{.status = answer.http_status, .body = *answer.body};
  core::Json out = core::Json::object();
  core::PutIfNotEmpty(out, "peer", answer.peer);
  core::PutIfNotEmpty(out, "key", answer.key);
  if (!answer.certificate.empty()) out["certificate"] = core::Base64Encode(answer.certificate);
  core::PutIfNotEmpty(out, "ready", answer.ready);
  return JsonReply(answer.http_status, out);
}

void FakeRendezvous::ServeUDP() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto got = udp_->ReadFrom(buf);
    if (!got) {
      if (got.error().Is(core::ErrClosed())) return;
      continue;
    }
    // A valid datagram is one type byte plus 32 nonce bytes, 33 in all; other sizes or types are
    // dropped without a reply.
    if (got->size != 33 || buf[0] != 0x01) continue;
    // Register handed the nonce out as text, so the raw bytes are encoded before they are
    // compared. A nonce that matches no registration changes nothing.
    const std::string nonce =
        core::Base64RawURLEncode(std::span<const uint8_t>(buf.data() + 1, 32));
    std::lock_guard lock(mu_);
    for (Registration& r : registrations_) {
      if (r.nonce == nonce) {
        r.public_address = got->from;
        ++r.datagrams;
      }
    }
  }
}

}  // namespace movra::rendezvous
