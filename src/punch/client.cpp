/*
 * Turns an access grant into a direct UDP path. Dial checks its input, registers over HTTPS, opens
 * the socket and hands it to WaitForDirect, which does the rest on the calling thread. That loop
 * keeps two facts between passes, the accepted candidate and whether the peer has echoed back, and
 * one pass is one status request followed by one wait. The ProbeTask works on the same socket from
 * its own thread and reports only through its Verified and Done channels. The socket must not
 * reach the caller before that task has ended.
 */
#include "punch/client.h"

#include <sys/socket.h>

#include <optional>

#include "core/json.h"
#include "core/secure_zero.h"
#include "core/select.h"
#include "core/timer.h"
#include "punch/probe.h"
#include "punch/probe_task.h"
#include "punch/rendezvous.h"
#include "punch/wire.h"

namespace movra::punch {

namespace {

// One rendezvous request: only 200 is success; the answer's body, read up to kMaxAnswerBytes.
core::Result<std::string> Post(const core::Context& ctx, http::Client& https,
                               const Rendezvous& rendezvous, std::string_view path,
                               const core::Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = rendezvous.base.String() + std::string(path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = core::DumpJson(body);
  request.max_body_bytes = kMaxAnswerBytes;
  auto response = https.Do(ctx, request);
  if (!response) return core::Fail(response.error());
  // The comparison is exact, so a 201 or a 302 fails here as well. The status travels as a typed
  // error that callers can wrap with their own context.
  if (response->status != 200) return core::Fail(HTTPStatus(response->status));
  return std::move(response->body);
}

struct Candidate {
  net::SockAddr peer;
  ProbeKey key{};
};

// The peer of a status answer as an address, when it is one.
std::optional<net::SockAddr> PeerAddress(std::string_view text) {
  auto addr = net::SockAddr::Parse(text);  // IPv4-mapped comes back as IPv4
  if (!addr) return std::nullopt;
  return *addr;
}

// Accepts a named peer only if the key decodes and the address can be sent to. The socket has the
// rendezvous's family, so with an IPv4 rendezvous a peer of [::1]:5000 gives false != true and is
// refused. The tests for a missing peer come first because the later ones dereference it.
core::Result<Candidate> CheckCandidate(const StatusResponse& answer,
                                       const net::SockAddr& rendezvous) {
  auto key = DecodeToken(answer.Key);
  auto peer = PeerAddress(answer.Peer);
  if (!key || !peer || peer->Port() == 0 || IsUnspecifiedOrMulticast(*peer) ||
      (peer->Family() == AF_INET) != (rendezvous.Family() == AF_INET)) {
    return core::Fail(ErrInvalidCandidate());
  }
  Candidate out{*peer, *key};
  // Wipes the local copy of the key; the one inside the returned Candidate is wiped by
  // WaitForDirect.
  core::SecureZero(std::span<uint8_t>(*key));
  return out;
}

// The nonce is kept as bytes for the datagram, the status token as text because it goes back to
// the rendezvous in JSON.
struct Registration {
  Token nonce{};
  std::string status;
};

// The registration and status loop; see client.h. On every way out the probe task (when one
// runs) is stopped and joined, which also clears the socket's read deadline.
core::Result<StatusResponse> WaitForDirect(const core::Context& ctx, http::Client& https,
                                           const Rendezvous& rendezvous,
                                           const Registration& registration, char role,
                                           const std::shared_ptr<net::UDPConn>& conn,
                                           const Timings& timings, net::SockAddr& chosen) {
  core::Ticker ticker(timings.poll_interval);
  const RegistrationDatagram datagram = MakeRegistration(registration.nonce);
  std::optional<net::SockAddr> candidate;
  bool verified = false;
  // Null until a candidate is accepted. As a local owner it is destroyed on each return below, and
  // that is what ends the probing.
  std::unique_ptr<ProbeTask> task;

  for (;;) {
    // UDP may lose a datagram, so it is repeated on each pass until a peer is named.
    if (!candidate) {
      if (auto sent = conn->WriteTo(datagram, rendezvous.udp); !sent) {
        return core::Fail(core::Error::Wrap(kCtxRegisterSocket, sent.error()));
      }
    }
    auto body = Post(ctx, https, rendezvous, kStatusPath,
                     StatusRequestToJson({.Token = registration.status, .Verified = verified}));
    if (!body) return core::Fail(core::Error::Wrap(kCtxCheck, body.error()));
    auto answer = ParseStatusResponse(*body);
    if (!answer) return core::Fail(core::Error::Wrap(kCtxCheck, answer.error()));

    // Only the wait below changes verified, so here it still has the value sent in this request: a
    // ready answer to an unverified request is passed over. Two empty optionals would compare
    // equal, hence the separate test of candidate.
    if (verified && answer->Ready && candidate && PeerAddress(answer->Peer) == candidate) {
      chosen = *candidate;
      return std::move(*answer);
    }
    if (!candidate && !answer->Peer.empty()) {
      auto checked = CheckCandidate(*answer, rendezvous.udp);
      if (!checked) return core::Fail(checked.error());
      candidate = checked->peer;
      task = std::make_unique<ProbeTask>(ctx, conn, checked->peer, checked->key, role, timings);
      core::SecureZero(std::span<uint8_t>(checked->key));
    }

    std::optional<core::Error> ended;
    // Sleeps until one event. A tick or the verification leads to the next pass; the other two set
    // ended. The Verified case is switched off once it has fired, and both task cases are off
    // while there is no task. A Done channel that yields no error counts as ErrClosed.
    core::Select()
        .Ticker(ticker)
        .Recv(task ? task->Verified() : core::Chan<std::monostate>(), [&] { verified = true; })
        .If(task != nullptr && !verified)
        .Recv(task ? task->Done() : core::Chan<core::Error>(),
              [&](std::optional<core::Error> e) { ended = e.value_or(core::ErrClosed()); })
        .If(task != nullptr)
        .Done(ctx, [&] { ended = ctx.Err().value_or(core::ErrCanceled()); })
        .Run();
    if (ended) return core::Fail(*ended);
  }
}

}  // namespace

core::Status Link::Close() const {
  if (Conn == nullptr) return core::Fail(core::ErrClosed());
  return Conn->Close();
}

core::Result<Link> Dial(const core::Context& ctx, const std::shared_ptr<http::Client>& https,
                        std::string_view role, std::string_view attempt_id,
                        const sessiondir::Access& access, std::span<const uint8_t> certificate,
                        std::span<const uint8_t> proof, const DialOptions& options) {
  if ((role != "a" && role != "b") || access.SessionID.empty() || access.SessionType.empty() ||
      access.PunchKey.empty()) {
    return core::Fail(ErrInvalidAccess());
  }
  if (https == nullptr) return core::Fail("punch: no HTTPS client");
  std::shared_ptr<net::Resolver> resolver =
      options.resolver ? options.resolver : net::SystemResolver();
  auto rendezvous = ResolveRendezvous(ctx, *resolver, access.Relay.PunchAddress);
  if (!rendezvous) return core::Fail(rendezvous.error());

  RegisterRequest request;
  request.SessionID = access.SessionID;
  request.SessionType = access.SessionType;
  request.Key = access.PunchKey;
  request.Role = std::string(role);
  request.AttemptID = std::string(attempt_id);
  request.Certificate.assign(certificate.begin(), certificate.end());
  request.Proof.assign(proof.begin(), proof.end());
  auto body = Post(ctx, *https, *rendezvous, kRegisterPath, RegisterRequestToJson(request));
  if (!body) return core::Fail(core::Error::Wrap(kCtxRegister, body.error()));
  auto registered = ParseRegisterResponse(*body);
  if (!registered) return core::Fail(core::Error::Wrap(kCtxRegister, registered.error()));
  auto nonce = DecodeToken(registered->Nonce);
  // The status token is decoded only to check its form; the text itself is what gets stored.
  if (!nonce || !DecodeToken(registered->Status)) return core::Fail(ErrInvalidRegistration());
  Registration registration{*nonce, registered->Status};

  auto conn = net::UDPConn::Listen(rendezvous->udp.Family() == AF_INET ? "0.0.0.0:0" : "[::]:0");
  if (!conn) return core::Fail(conn.error());
  // Runs before the first datagram, so the hook sees all traffic of the attempt.
  if (options.on_socket) options.on_socket(*conn);

  net::SockAddr peer;
  auto answer =
      WaitForDirect(ctx, *https, *rendezvous, registration, role[0], *conn, options.timings, peer);
  if (!answer) {
    (void)(*conn)->Close();
    return core::Fail(answer.error());
  }
  return Link{std::move(*conn), peer, std::move(answer->Certificate)};
}

}  // namespace movra::punch
