// Dial: the relay and peer-to-peer branches, the device TLS layer and the scope exchange.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "controlauth/ed25519.h"
#include "managedtransport/internal.h"
#include "net/io.h"
#include "relaytransport/transport.h"

namespace movra::managedtransport {
namespace {

// Domain-separation tags: the admission and punch tags are those of the relay servers and the
// rendezvous, the scope tag is shared by both devices. Their lengths are fixed by the protocol.
constexpr std::string_view kRelayAdmissionTag = "movra relay admission v1\n";
constexpr std::string_view kPunchProofTag = "movra direct punch proof v1\n";
// Unlike the two tags above, this one has no closing newline.
constexpr std::string_view kResourceScopeTag = "movra scope v1 tag";
// Stops the build when an edit changes a length: without its newline the admission tag would be 24
// bytes, and its digests would no longer match the relay's.
static_assert(kRelayAdmissionTag.size() == 25);
static_assert(kPunchProofTag.size() == 28);
static_assert(kResourceScopeTag.size() == 18);

// Hashes a chain of pieces in the order they are added. It owns the OpenSSL context, so it cannot
// be copied.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& Add(std::span<const uint8_t> b) {
    EVP_DigestUpdate(ctx_, b.data(), b.size());
    return *this;
  }
  Sha256& Add(std::string_view s) {
    EVP_DigestUpdate(ctx_, s.data(), s.size());
    return *this;
  }
  // Ends a field of variable length. Without it "ab" then "c" would hash the same as "a" then
  // "bc"; with it the boundary is part of the input.
  Sha256& Zero() {
    const uint8_t z = 0;
    EVP_DigestUpdate(ctx_, &z, 1);
    return *this;
  }
  // Finalises the context, so it must be the last call and is made once per object.
  std::array<uint8_t, 32> Sum() {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

const deviceidentity::TLSCertificate* ValidIdentity(const deviceidentity::TLSCertificate& c) {
  // deviceTLSConfig reads the first certificate without checking, so an empty chain has to be
  // stopped here.
  if (c.chain.empty() || c.chain.front().empty()) return nullptr;
  // A 64-byte key whose second half is the public key of its first: a signature proves it.
  const uint8_t probe[1] = {0};
  // The signature itself is dropped; only whether signing succeeds matters.
  if (!controlauth::Ed25519Sign(c.private_key, probe)) return nullptr;
  return &c;
}

// A read or write that the end of ctx woke (through the deadline limitConn set) reports ctx's
// error, as the TLS handshake does, so that a cancelled dial is not taken for a slow peer.
core::Error CutShort(const core::Context& ctx, const core::Error& io) {
  // Only a timeout can stem from the context. Other errors, such as a closed connection, pass
  // through unchanged.
  if (!io.Is(core::ErrTimeout())) return io;
  if (auto done = ctx.Err()) return *done;
  // The connection's deadline is the context's own and may fire just before the context does.
  if (auto deadline = ctx.Deadline(); deadline && std::chrono::steady_clock::now() >= *deadline) {
    return core::ErrDeadlineExceeded();
  }
  return io;
}

// A copy of the identity's private key that is zeroed when it goes.
struct PrivateKey {
  std::array<uint8_t, controlauth::kEd25519PrivateKeySize> bytes;
  // OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
  // away.
  ~PrivateKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

}  // namespace

// Defines a function that returns the same error object on each call. The object is never deleted,
// so the reference stays valid even while other statics are destroyed at exit.
#define MOVRA_SENTINEL(fn, text)                                                 \
  const core::Error& fn() {                                                      \
    static const auto* e = new core::Error(core::Error::New(std::string(text))); \
    return *e;                                                                   \
  }
MOVRA_SENTINEL(ErrInvalidPlan, kErrInvalidPlan)
MOVRA_SENTINEL(ErrMissingIdentity, kErrMissingIdentity)
MOVRA_SENTINEL(ErrResourceUnavailable, kErrResourceUnavailable)
MOVRA_SENTINEL(ErrUnsupportedTransport, kErrUnsupportedTransport)
MOVRA_SENTINEL(ErrInvalidRelayTicket, kErrInvalidRelayTicket)
MOVRA_SENTINEL(ErrRelayRejected, kErrRelayRejected)
MOVRA_SENTINEL(ErrInvalidPeer, kErrInvalidPeer)
MOVRA_SENTINEL(ErrPeerIdentity, kErrPeerIdentity)
MOVRA_SENTINEL(ErrScopeMismatch, kErrScopeMismatch)
#undef MOVRA_SENTINEL

std::array<uint8_t, 32> RelayAdmissionDigest(std::span<const uint8_t> challenge,
                                             std::span<const uint8_t> token) {
  // No separator is needed between the two parts, because dialRelay passes a challenge of fixed
  // size and the token runs to the end.
  return Sha256().Add(kRelayAdmissionTag).Add(challenge).Add(token).Sum();
}

// What a device signs to tie its link certificate to one punch attempt. The two text fields end in
// a zero byte; the certificate comes last and needs no end mark. Both the signer and the checker
// must add the fields in this order.
std::array<uint8_t, 32> PunchProofDigest(std::string_view attempt_id, std::string_view punch_token,
                                         std::span<const uint8_t> certificate) {
  return Sha256()
      .Add(kPunchProofTag)
      .Add(attempt_id)
      .Zero()
      .Add(punch_token)
      .Zero()
      .Add(certificate)
      .Sum();
}

// What both devices compare after the handshake. The epoch is hashed as decimal text, 11 as the
// characters "11", so byte order and integer width play no part.
std::array<uint8_t, 32> ScopeDigest(std::string_view session_id, uint64_t relay_epoch,
                                    std::string_view resource) {
  return Sha256()
      .Add(kResourceScopeTag)
      .Add(session_id)
      .Zero()
      .Add(std::to_string(relay_epoch))
      .Zero()
      .Add(resource)
      .Sum();
}

std::shared_ptr<const net::TLSConfig> RelayTLSConfig() {
  auto config = std::make_shared<net::TLSConfig>();
  config->min_version = net::TLSVersion::kTLS13;
  // No chain or name check of relays, on purpose: see the header. The device TLS layer above it
  // authenticates the peer end to end (pinned key, scope digest), and admission is signed over
  // the relay's fresh challenge. Do not switch verification on here.
  config->insecure_skip_verify = true;
  config->use_system_roots = false;
  return config;
}

namespace internal {

// Lets a context bound plain reads and writes on a connection. The deadline covers expiry and the
// armed callback covers cancellation. The caller must run the returned function once the bounded
// part is over, or the connection keeps a deadline that outlasts its purpose.
std::function<void()> limitConn(const core::Context& ctx, const net::ConnPtr& conn) {
  if (auto deadline = ctx.Deadline()) conn->SetDeadline(*deadline);
  // A weak pointer, so that neither the callback nor the returned function keeps a dropped
  // connection alive.
  std::weak_ptr<net::Conn> weak = conn;
  auto armed = std::make_shared<core::ArmedAfterFunc>(ctx, [weak] {
    // A deadline of now wakes any blocked read or write with a timeout, which CutShort then turns
    // back into the context's error.
    if (auto c = weak.lock()) c->SetDeadline(net::Clock::now());
  });
  return [armed, weak] {
    // Disarm comes first: a cancellation after the deadline was cleared would otherwise set it
    // again on a connection already handed on.
    armed->Disarm();
    if (auto c = weak.lock()) c->SetDeadline(std::nullopt);
  };
}

// Connects to a relay and gets admitted: send the request byte, read the challenge, answer with
// token and signature, read a one-byte verdict. On success the connection is returned without a
// deadline; on failure after the dial it is aborted.
core::Result<std::shared_ptr<net::TLSConn>> dialRelay(const core::Context& ctx,
                                                      std::string_view endpoint,
                                                      std::string_view token,
                                                      std::span<const uint8_t> private_key,
                                                      std::shared_ptr<const net::TLSConfig> tls,
                                                      const Options& options) {
  // The length travels in two bytes, so kMaxRelayToken must not exceed 65535.
  if (token.empty() || token.size() > kMaxRelayToken) return core::Fail(ErrInvalidRelayTicket());
  // One time limit for the dial and the whole admission exchange, not one for each step.
  auto [dctx, cancel] = core::WithTimeout(ctx, options.timings.relay_dial);
  struct CancelOnExit {
    core::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto dialled = relaytransport::DialTLS(dctx, endpoint, tls.get(), options.dialer);
  if (!dialled) return core::Fail(dialled.error());
  std::shared_ptr<net::TLSConn> conn = *dialled;
  auto stop = limitConn(dctx, conn);
  // The common way out once a connection exists: lift the limit, abort, and report the context's
  // error where it caused the timeout.
  auto fail = [&](const core::Error& e) -> std::unexpected<core::Error> {
    stop();
    (void)conn->Abort();
    return core::Fail(CutShort(dctx, e));
  };

  const uint8_t request = kAdmissionRequest;
  if (auto w = net::WriteAll(*conn, std::span(&request, 1)); !w) return fail(w.error());
  std::array<uint8_t, kChallengeSize> challenge{};
  if (auto r = net::ReadFull(*conn, challenge); !r) return fail(r.error());

  const auto token_bytes = std::as_bytes(std::span(token.data(), token.size()));
  const std::span<const uint8_t> token_u8(reinterpret_cast<const uint8_t*>(token_bytes.data()),
                                          token_bytes.size());
  // The fresh challenge is part of the digest, so a signature made for one connection does not fit
  // another.
  const auto digest = RelayAdmissionDigest(challenge, token_u8);
  auto signature = controlauth::Ed25519Sign(private_key, digest);
  if (!signature) return fail(ErrMissingIdentity());

  // Length, token and signature leave in one write, as relays expect.
  std::vector<uint8_t> answer;
  answer.reserve(2 + token.size() + signature->size());
  // High byte first: a token of 300 bytes is announced as 1, 44.
  answer.push_back(static_cast<uint8_t>(token.size() >> 8));
  answer.push_back(static_cast<uint8_t>(token.size() & 0xff));
  answer.insert(answer.end(), token_u8.begin(), token_u8.end());
  answer.insert(answer.end(), signature->begin(), signature->end());
  auto written = net::WriteAll(*conn, answer);
  // The buffer holds the token, so it is wiped before the write's result is looked at; a failed
  // write leaves no copy in it either.
  OPENSSL_cleanse(answer.data(), answer.size());
  if (!written) return fail(written.error());

  uint8_t verdict = 0;
  if (auto r = net::ReadFull(*conn, std::span(&verdict, 1)); !r) return fail(r.error());
  if (verdict != kAdmitted) return fail(ErrRelayRejected());
  // Must run before the return: leaving this function cancels dctx, and a callback still armed
  // would then expire the connection just handed out.
  stop();
  return conn;
}

// Builds the TLS settings of one device for one peer. Role "a" is the TLS server and any other
// role the client. The certificate chain must not be empty, which Dial ensures through
// ValidIdentity; a caller that skips Dial has to ensure it itself.
core::Result<net::TLSConfig> deviceTLSConfig(std::string_view role,
                                             std::span<const uint8_t> peer_key,
                                             const deviceidentity::TLSCertificate& certificate) {
  const auto& der = certificate.chain.front();
  const uint8_t* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // Only the seed, the first half of the 64-byte key, is what OpenSSL takes as the raw private
  // key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, certificate.private_key.data(),
                                   controlauth::kEd25519SeedSize),
      EVP_PKEY_free);
  if (!leaf || !key) return core::Fail(ErrMissingIdentity());
  auto own = net::TLSCertificate::FromX509(leaf.get(), key.get());
  if (!own) return core::Fail(ErrMissingIdentity());

  net::TLSConfig config;
  config.min_version = net::TLSVersion::kTLS13;
  config.max_version = net::TLSVersion::kTLS13;
  config.alpn = {std::string(kDeviceALPN)};
  config.certificates = {*own};
  // A resumed TLS 1.3 session does not send certificates again; without tickets each connection
  // makes a full handshake and shows its certificate.
  config.session_tickets_disabled = true;
  config.use_system_roots = false;
  // Chains and names are not verified: trust rests only on the pinned key checked below and on
  // the scope exchange that follows the handshake.
  if (role == "a") {
    // The server has to ask for the client's certificate, or verify_connection would find none and
    // refuse every peer.
    config.client_auth = net::ClientAuth::kRequireAny;
  } else {
    config.insecure_skip_verify = true;
  }
  // Copied into the check below, because the configuration can outlive the memory that peer_key
  // points to.
  std::vector<uint8_t> expected(peer_key.begin(), peer_key.end());
  config.verify_connection = [expected](const net::TLSConnectionState& state) -> core::Status {
    // Exactly one certificate is accepted, so there is no doubt about which key is compared; a
    // chain of two is refused even if its first key matches.
    if (state.alpn != kDeviceALPN || state.peer_certificates.size() != 1) {
      return core::Fail(ErrInvalidPeer());
    }
    const auto& der = state.peer_certificates.front();
    const uint8_t* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) return core::Fail(ErrPeerIdentity());
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    std::array<uint8_t, 32> raw{};
    size_t len = raw.size();
    // The order matters: the key must exist and be Ed25519 before its raw bytes can be read.
    // std::equal with both ends given also compares lengths, so a pinned key that is not 32 bytes
    // never matches.
    if (pub == nullptr || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(pub, raw.data(), &len) != 1 || len != raw.size() ||
        !std::equal(raw.begin(), raw.end(), expected.begin(), expected.end())) {
      return core::Fail(ErrPeerIdentity());
    }
    // At or after the start of validity, and before its end.
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0 ||
        X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
      // The comparison is positive for a time still to come, so a positive start means not yet
      // valid, and an end that is not positive means expired.
      return core::Fail(ErrPeerIdentity());
    }
    return core::Ok();
  };
  return config;
}

// Runs device TLS over an open path and then checks that both ends mean the same session, epoch
// and resource. One time limit covers both steps. On failure the caller still has to close raw, as
// Dial does.
core::Result<std::shared_ptr<net::TLSConn>> securePath(
    const core::Context& ctx, net::ConnPtr raw, std::span<const uint8_t> peer_key,
    std::string_view role, const deviceidentity::TLSCertificate& certificate, const Scope& scope,
    const Options& options) {
  auto [sctx, cancel] = core::WithTimeout(ctx, options.timings.secure);
  struct CancelOnExit {
    core::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto config = deviceTLSConfig(role, peer_key, certificate);
  if (!config) return core::Fail(config.error());
  // The two ends must hold opposite roles, since one has to act as TLS server and the other as
  // client.
  auto made = role == "a" ? net::TLSConn::Server(raw, *config) : net::TLSConn::Client(raw, *config);
  if (!made) return core::Fail(core::Error::Wrap(kErrAuthenticate, made.error()));
  std::shared_ptr<net::TLSConn> conn = *made;
  if (auto hs = conn->Handshake(sctx); !hs) {
    return core::Fail(core::Error::Wrap(kErrAuthenticate, hs.error()));
  }

  // The handshake takes the context itself, but the reads and writes that follow do not, so the
  // limit is set only now.
  auto stop = limitConn(sctx, conn);
  const auto own = ScopeDigest(scope.session_id, scope.relay_epoch, scope.resource);
  std::array<uint8_t, kScopeDigestSize> theirs{};
  auto exchange = [&]() -> core::Status {
    // Role "a" reads first and "b" writes first, so they never wait for each other. "a" sends its
    // digest only after a match, so on a mismatch "b" gets a failed read rather than a digest from
    // "a".
    if (role == "a") {
      if (auto r = net::ReadFull(*conn, theirs); !r) return r;
      if (theirs != own) return core::Fail(ErrScopeMismatch());
      return net::WriteAll(*conn, own);
    }
    if (auto w = net::WriteAll(*conn, own); !w) return w;
    if (auto r = net::ReadFull(*conn, theirs); !r) return r;
    if (theirs != own) return core::Fail(ErrScopeMismatch());
    return core::Ok();
  };
  auto exchanged = exchange();
  // Lifted on both outcomes and before sctx is cancelled on return; otherwise the finished
  // connection would keep an expired deadline.
  stop();
  if (!exchanged) return core::Fail(CutShort(sctx, exchanged.error()));
  return conn;
}

}  // namespace internal

// Opens an authenticated stream to the peer named in the plan. The plan, the identity and the
// ticket are checked before any connection is made. Then the transport yields a raw path, punched
// or relayed, and securePath puts the same device TLS on top of either.
core::Result<net::ConnPtr> Dial(const core::Context& ctx, const controlpb::TransportPlan* plan,
                                std::string_view resource, std::string_view role,
                                std::shared_ptr<const net::TLSConfig> relay_tls,
                                const deviceidentity::TLSCertificate& certificate,
                                const Options& options) {
  // The null test must stay first, as the other conditions read the plan. The 32 bytes are the
  // size of the Ed25519 key to pin.
  if (plan == nullptr || plan->session_id().empty() || plan->peer_public_key().size() != 32 ||
      (role != "a" && role != "b") ||
      (resource != kResourceNetwork && resource != kResourceJ2534)) {
    return core::Fail(ErrInvalidPlan());
  }
  if (ValidIdentity(certificate) == nullptr) return core::Fail(ErrMissingIdentity());
  const controlpb::ChannelTicket* ticket = nullptr;
  // With several tickets for one resource the first is used.
  for (const auto& t : plan->tickets()) {
    if (t.resource() == resource) {
      ticket = &t;
      break;
    }
  }
  if (ticket == nullptr) return core::Fail(ErrResourceUnavailable());

  const std::string transport = Lower(plan->transport());
  net::ConnPtr raw;
  if (transport == kTransportP2P) {
    sessiondir::Access grant;
    grant.SessionID = plan->session_id();
    // Only the network resource has a different name as a session type; "j2534" is passed on as it
    // is.
    grant.SessionType = resource == kResourceNetwork ? "ethernet" : std::string(resource);
    grant.Relay.Address = plan->node().endpoint();
    grant.Relay.PunchAddress = plan->node().punch_address();
    grant.PunchKey = ticket->punch_token();
    const std::string attempt = ticket->attempt_id();
    const std::string punch_token = ticket->punch_token();
    // The proof function may outlive this call inside the set-up; its copy of the key is zeroed
    // when the last holder goes.
    auto key = std::shared_ptr<PrivateKey>(new PrivateKey{certificate.private_key});
    // Captures copies and a shared key rather than references, because plan, ticket and
    // certificate belong to the caller and need not last as long as the function.
    punch::ProofFunc proof = [attempt, punch_token, key](std::span<const uint8_t> der) {
      const auto digest = PunchProofDigest(attempt, punch_token, der);
      auto signature = controlauth::Ed25519Sign(key->bytes, digest);
      // The function has no way to return an error, so a failed signature becomes an empty proof.
      if (!signature) return std::vector<uint8_t>{};
      return std::vector<uint8_t>(signature->begin(), signature->end());
    };
    auto direct =
        punch::ConnectWithProof(ctx, relay_tls, role, attempt, proof, grant, options.connect);
    if (!direct) return core::Fail(direct.error());
    raw = *direct;
  } else if (transport == kTransportRelay) {
    auto relayed = internal::dialRelay(ctx, plan->node().endpoint(), ticket->relay_token(),
                                       certificate.private_key, relay_tls, options);
    if (!relayed) return core::Fail(relayed.error());
    raw = *relayed;
  } else {
    return core::Fail(ErrUnsupportedTransport());
  }

  // The span only views the plan's string, so the plan must stay unchanged until the call ends.
  const auto& peer = plan->peer_public_key();
  const std::span<const uint8_t> peer_key(reinterpret_cast<const uint8_t*>(peer.data()),
                                          peer.size());
  // The peer builds its own Scope from its own plan; a difference in any of the three fields ends
  // in ErrScopeMismatch.
  internal::Scope scope{plan->session_id(), plan->relay_epoch(), std::string(resource)};
  auto secured = internal::securePath(ctx, raw, peer_key, role, certificate, scope, options);
  // securePath leaves the raw path open when it fails, so it is closed here for both transports.
  if (!secured) {
    (void)relaytransport::Close(raw);
    return core::Fail(secured.error());
  }
  return net::ConnPtr(*secured);
}

// Looks one layer below the device TLS for something that reports on the punched path. A null
// stream, one that is not TLS and a relayed one all give an empty Quality, so callers must look at
// its valid field first.
punch::Quality DirectQuality(const net::ConnPtr& stream) {
  auto* tls = dynamic_cast<net::TLSConn*>(stream.get());
  if (tls == nullptr) return {};
  // A relayed stream is device TLS over relay TLS over TCP: no reporter beneath.
  if (auto* reporter = dynamic_cast<const punch::QualityReporter*>(tls->Inner().get())) {
    return reporter->DirectQuality();
  }
  return {};
}

}  // namespace movra::managedtransport
