/*
 * Turns a punched UDP socket into one confirmed byte stream between two peers. Connect passes its
 * arguments to ConnectWithProof, which sets up a timeout context, makes a certificate, runs the
 * hole punch and gives the link to OpenDirect. That listens or dials by role, and OpenPeerStream
 * then opens the stream and swaps marker bytes under the same context. A stage that fails releases
 * what it opened; on success DirectConn takes over stream, connection, transport and link, and
 * closes them once.
 */
#include "punch/quic.h"

#include <algorithm>
#include <condition_variable>

#include "http/client.h"
#include "net/io.h"
#include "punch/peer_certificate.h"

namespace movra::punch {

// The function-local static builds the error on the first call, once even under concurrent calls.
// Later calls return the same object, so callers can match it with Is.
#define MOVRA_DIRECT_SENTINEL(name, text)                                             \
  const core::Error& name() {                                                         \
    static const core::Error& e = core::Lasting(core::Error::New(std::string(text))); \
    return e;                                                                         \
  }

MOVRA_DIRECT_SENTINEL(ErrInvalidAttemptID, kErrInvalidAttemptID)
MOVRA_DIRECT_SENTINEL(ErrUnexpectedAddress, kErrUnexpectedAddress)
MOVRA_DIRECT_SENTINEL(ErrInvalidAddress, kErrInvalidAddress)
MOVRA_DIRECT_SENTINEL(ErrCertificateMismatch, kErrCertificateMismatch)
MOVRA_DIRECT_SENTINEL(ErrInvalidStreamHandshake, kErrInvalidStreamHandshake)

#undef MOVRA_DIRECT_SENTINEL

namespace {

struct Opened {
  std::shared_ptr<quic::Stream> stream;
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Transport> transport;
};

quic::Config PeerConfig(const net::TLSCertificate& own, const std::vector<uint8_t>& peer_der,
                        const std::string& peer_pem, bool server, const quic::Timings& timings) {
  quic::Config c;
  c.timings = timings;
  // Only role "b" opens a stream, so the server admits one and the client none.
  c.max_incoming_streams = server ? 1 : 0;
  c.max_incoming_uni_streams = 0;
  net::TLSConfig& tls = c.tls;
  tls.min_version = net::TLSVersion::kTLS13;
  tls.certificates = {own};
  tls.alpn = {std::string(kALPN)};
  tls.session_tickets_disabled = true;
  tls.use_system_roots = false;
  if (server) {
    tls.client_auth = net::ClientAuth::kRequireAndVerify;
    tls.client_ca_pems = {peer_pem};
  } else {
    tls.root_pems = {peer_pem};
    tls.server_name = std::string(kPeerName);
  }
  // The chain check accepts what verifies against the delivered certificate; this compares the
  // leaf itself, byte for byte. The DER is captured by value because the callback runs later,
  // during the handshake.
  tls.verify_connection = [peer_der](const net::TLSConnectionState& state) -> core::Status {
    if (state.peer_certificates.empty() || state.peer_certificates.front() != peer_der)
      return core::Fail(ErrCertificateMismatch());
    return core::Ok();
  };
  return c;
}

// Sets the stream's deadline to now once ctx ends; Stop removes that again, waiting for it when
// it has begun, so that no late deadline lands on the stream after setup.
class InterruptOnDone {
 public:
  InterruptOnDone(const core::Context& ctx, std::shared_ptr<quic::Stream> stream)
      : state_(std::make_shared<State>()) {
    // The callback holds its own references to the state and the stream. It sets the deadline
    // before it marks itself finished, so a Stop that waited knows the deadline is already in
    // place.
    stop_ = core::AfterFunc(ctx, [state = state_, stream = std::move(stream)] {
      stream->SetDeadline(net::Clock::now());
      std::lock_guard lock(state->mu);
      state->finished = true;
      state->cv.notify_all();
    });
  }
  void Stop() {
    // A true result means the callback was withdrawn and will not run. Otherwise it has started,
    // and this waits for finished; if it completed earlier, the wait returns at once.
    if (stop_()) return;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->finished; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
  core::StopFunc stop_;
};

core::Status ExchangeMarkers(net::Conn& stream, bool server) {
  uint8_t got = 0;
  if (server) {
    if (auto st = net::ReadFull(stream, {&got, 1}); !st) return st;
    if (got != kMarkerOpen) return core::Fail(ErrInvalidStreamHandshake());
    const uint8_t reply = kMarkerAccept;
    return net::WriteAll(stream, {&reply, 1});
  }
  // A QUIC peer learns of a new stream only when something arrives on it, so the opener has to
  // write first; if it read first, the other side would stay in AcceptStream.
  const uint8_t open = kMarkerOpen;
  if (auto st = net::WriteAll(stream, {&open, 1}); !st) return st;
  if (auto st = net::ReadFull(stream, {&got, 1}); !st) return st;
  if (got != kMarkerAccept) return core::Fail(ErrInvalidStreamHandshake());
  return core::Ok();
}

core::Result<std::shared_ptr<quic::Stream>> OpenPeerStream(const core::Context& ctx,
                                                           quic::Connection& conn, bool server) {
  auto stream = server ? conn.AcceptStream(ctx) : conn.OpenStream(ctx);
  if (!stream) return core::Fail(stream.error());
  (*stream)->SetDeadline(ctx.Deadline());
  // The deadline above covers the context's time limit; this also wakes a blocked marker read or
  // write when ctx is cancelled early.
  InterruptOnDone interrupt(ctx, *stream);
  core::Status markers = ExchangeMarkers(**stream, server);
  interrupt.Stop();
  if (!markers) {
    (void)(*stream)->Close();
    return core::Fail(markers.error());
  }
  // ctx can end just after the markers have passed, and its callback may then have put an expired
  // deadline on the stream. Such a setup counts as failed.
  if (auto err = ctx.Err()) {
    (void)(*stream)->Close();
    return core::Fail(*err);
  }
  (*stream)->SetDeadline(std::nullopt);
  return std::move(*stream);
}

// On failure this closes the connection and transport it made but leaves the link open, which
// ConnectWithProof still holds and closes itself.
core::Result<Opened> OpenDirect(const core::Context& ctx, const Link& link,
                                const net::TLSCertificate& own, bool server,
                                const quic::Timings& timings) {
  auto pem = PeerCertificatePEM(link.certificate);
  if (!pem) return core::Fail(core::Error::Wrap(kCtxParsePeerCertificate, pem.error()));
  quic::Config config = PeerConfig(own, link.certificate, *pem, server, timings);
  auto transport = quic::Transport::New(link.Conn);
  if (!transport) return core::Fail(transport.error());

  std::shared_ptr<quic::Connection> conn;
  if (server) {
    config.admit = [peer = link.Peer](const net::SockAddr& remote) -> core::Status {
      if (!remote.Valid()) return core::Fail(ErrInvalidAddress());
      if (remote != peer) return core::Fail(ErrUnexpectedAddress());
      return core::Ok();
    };
    auto listener = (*transport)->Listen(config);
    if (!listener) {
      (void)(*transport)->Close();
      return core::Fail(listener.error());
    }
    // One peer is expected, so the listener is closed right after the accept, whether or not it
    // succeeded; the accepted connection goes on without it.
    auto accepted = (*listener)->Accept(ctx);
    (void)(*listener)->Close();
    if (!accepted) {
      (void)(*transport)->Close();
      return core::Fail(accepted.error());
    }
    conn = std::move(*accepted);
  } else {
    auto dialled = (*transport)->Dial(ctx, link.Peer, config);
    if (!dialled) {
      (void)(*transport)->Close();
      return core::Fail(dialled.error());
    }
    conn = std::move(*dialled);
  }

  auto stream = OpenPeerStream(ctx, *conn, server);
  if (!stream) {
    (void)conn->CloseWithError(0, "");
    (void)(*transport)->Close();
    return core::Fail(stream.error());
  }
  return Opened{std::move(*stream), std::move(conn), std::move(*transport)};
}

}  // namespace

// With no packet sent the ratio would divide by zero, so that case and a missing RTT sample give
// the invalid default. 10 lost of 200 sent gives 0.05; 9 lost of 4 sent gives 2.25, capped at 1.
Quality QualityFrom(const quic::Stats& stats) {
  if (stats.packets_sent == 0 || !stats.has_rtt) return {};
  const double loss =
      static_cast<double>(stats.packets_lost) / static_cast<double>(stats.packets_sent);
  return Quality{stats.smoothed_rtt, std::min(loss, 1.0), true};
}

DirectConn::DirectConn(std::shared_ptr<quic::Stream> stream, std::shared_ptr<quic::Connection> conn,
                       std::shared_ptr<quic::Transport> transport, Link link)
    : stream_(std::move(stream)),
      conn_(std::move(conn)),
      transport_(std::move(transport)),
      link_(std::move(link)) {}

DirectConn::~DirectConn() { (void)Close(); }

core::Status DirectConn::Close() {
  // Goes from the top layer down, so the connection closes while its transport and socket are
  // still open. A failed step is recorded and the next still runs. A concurrent caller waits in
  // call_once and then reads a finished close_result_.
  std::call_once(close_once_, [this] {
    std::vector<core::Error> failures;
    if (auto st = conn_->CloseWithError(0, ""); !st) failures.push_back(st.error());
    if (auto st = transport_->Close(); !st) failures.push_back(st.error());
    if (auto st = link_.Close(); !st) failures.push_back(st.error());
    if (!failures.empty()) close_result_ = core::Fail(core::Error::Join(failures));
  });
  return close_result_;
}

Quality DirectConn::DirectQuality() const { return QualityFrom(conn_->GetStats()); }

core::Result<std::shared_ptr<DirectConn>> ConnectWithProof(
    const core::Context& ctx, std::shared_ptr<const net::TLSConfig> tls, std::string_view role,
    std::string_view attempt_id, const ProofFunc& proof, const sessiondir::Access& access,
    const ConnectOptions& options) {
  if (attempt_id.empty() || attempt_id.size() > kMaxAttemptIDBytes)
    return core::Fail(ErrInvalidAttemptID());
  // The caller's context is the parent, so its cancellation ends the setup too. Release cancels
  // setup on every return path; after success that does not touch the stream, since
  // InterruptOnDone was already stopped.
  auto [setup, cancel] = core::WithTimeout(ctx, options.timings.setup);
  struct Release {
    core::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  http::ClientOptions http_options;
  if (tls != nullptr) http_options.tls = std::make_shared<const net::TLSConfig>(tls->Clone());
  auto https = http::NewClient(std::move(http_options));
  if (!https) return core::Fail(https.error());

  auto own = NewPeerCertificate();
  if (!own) return core::Fail(core::Error::Wrap(kCtxGenerateCertificate, own.error()));
  const std::vector<uint8_t> own_der = own->LeafDER();
  std::vector<uint8_t> proof_bytes;
  if (proof) proof_bytes = proof(own_der);

  DialOptions dial;
  dial.resolver = options.resolver;
  dial.timings = options.timings.punch;
  dial.on_socket = options.on_socket;
  auto link = Dial(setup, *https, role, attempt_id, access, own_der, proof_bytes, dial);
  if (!link) return core::Fail(link.error());

  auto opened = OpenDirect(setup, *link, *own, role == "a", options.timings.quic);
  if (!opened) {
    (void)link->Close();
    return core::Fail(core::Error::Wrap(kCtxEstablish, opened.error()));
  }
  return std::make_shared<DirectConn>(std::move(opened->stream), std::move(opened->conn),
                                      std::move(opened->transport), std::move(*link));
}

core::Result<std::shared_ptr<DirectConn>> Connect(
    const core::Context& ctx, std::shared_ptr<const net::TLSConfig> tls, std::string_view role,
    std::string_view attempt_id, const sessiondir::Access& access, const ConnectOptions& options) {
  // tls is shared and const, so the flag is cleared on a copy and the caller's object keeps its
  // setting.
  if (tls != nullptr && tls->insecure_skip_verify)
    tls = std::make_shared<const net::TLSConfig>(tls->WithVerification());
  return ConnectWithProof(ctx, std::move(tls), role, attempt_id, nullptr, access, options);
}

}  // namespace movra::punch
