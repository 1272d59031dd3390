// One QUIC connection driven through ngtcp2: the library callbacks, the packet writer, timers,
// errors and the end of a connection. Everything here runs with Engine::mu held.
#include <fmt/core.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/random.h"
#include "quic/engine.h"
#include "quic/errors.h"

namespace movra::quic::detail {
namespace {

// TLS alerts our own refusals send (RFC 8446 6.2).
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertInternalError = 80;
constexpr uint8_t kAlertNoApplicationProtocol = 120;

// Stream data handed to the library per call: far more than one packet holds.
constexpr size_t kMaxVecs = 16;
// Packets built per round at most, whatever the send quantum says.
constexpr size_t kMaxBurst = 64;
// The largest UDP payload on a path that stays on this host: far above what a network carries,
// few enough bytes that one lost packet costs little.
constexpr size_t kMaxLocalPacket = 16 << 10;

ConnState* Self(void* user_data) { return static_cast<ConnState*>(user_data); }

std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_path PathOf(const net::SockAddr& local, const net::SockAddr& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(local.Raw());
  path.local.addrlen = local.Size();
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(remote.Raw());
  path.remote.addrlen = remote.Size();
  return path;
}

// The largest UDP payload for the path to remote. A peer on this host is reached through the
// loopback device alone, so the kernel's MTU for that route holds for the whole path. Any other
// path starts at the size every path takes and grows only by the library's path MTU discovery.
size_t PathMaxPacket(const net::SockAddr& remote) {
  if (!remote.IsLoopback()) return kMaxPacket;
  const bool v4 = remote.Family() == AF_INET;
  int fd = socket(remote.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kMaxPacket;
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  // Connecting a UDP socket sends nothing; it only picks the route.
  bool known =
      connect(fd, remote.Raw(), remote.Size()) == 0 &&
      getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &len) == 0;
  close(fd);
  // An IPv4 datagram carries 20 bytes of IP and 8 of UDP header within the MTU; an IPv6 one 40
  // and 8. Nothing above 64 KiB fits in one datagram either way.
  size_t header = v4 ? 28 : 48;
  if (!known || mtu <= 0 || static_cast<size_t>(mtu) <= header) return kMaxPacket;
  return std::clamp<size_t>(static_cast<size_t>(mtu) - header, kMaxPacket, kMaxLocalPacket);
}

uint64_t Ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1'000'000; }

// --- library callbacks -------------------------------------------------------------------------

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { core::RandomBytes({dest, len}); }

int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                       void* user_data) {
  ConnState* c = Self(user_data);
  core::RandomBytes({cid->data, cidlen});
  cid->datalen = cidlen;
  const auto& secret = c->engine->ResetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->engine->AddCid(c, CidKey(cid->data, cid->datalen));
  return 0;
}

int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState* c = Self(user_data);
  std::string key = CidKey(cid->data, cid->datalen);
  c->engine->RemoveCid(key);
  std::erase(c->cids, key);
  return 0;
}

int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                   size_t len, void* user_data, void* stream_user_data) {
  ConnState* c = Self(user_data);
  StreamState* s = c->Find(id, stream_user_data);
  if (s == nullptr) return 0;
  if (s->closed || !s->can_read || s->read_error) {
    // Nobody will read it: the credit goes straight back.
    c->ReturnCredit(s, len);
  } else {
    bool was_empty = s->recv.Empty();
    if (len > 0 && was_empty && s->read_filled < s->read_target.size()) {
      size_t n = std::min(len, s->read_target.size() - s->read_filled);
      std::memcpy(s->read_target.data() + s->read_filled, data, n);
      s->read_filled += n;
      data += n;
      len -= n;
    }
    s->recv.Append({data, len});
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    if ((was_empty || s->fin_received) && s->readers_waiting > 0) c->engine->WakeReader(s);
  }
  return 0;
}

int StreamOpen(ngtcp2_conn*, int64_t id, void* user_data) {
  Self(user_data)->Find(id, nullptr);
  return 0;
}

int AckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data,
                          void* stream_user_data) {
  ConnState* c = Self(user_data);
  StreamState* s = c->Find(id, stream_user_data);
  if (s == nullptr) return 0;
  uint64_t end = offset + len;
  if (end > s->acked) {
    s->send.Drop(static_cast<size_t>(end - s->acked));
    s->acked = end;
  }
  // Wake a blocked writer only once a good part of the buffer is free again.
  size_t limit = c->config.stream_send_buffer;
  if (s->writers_waiting > 0 && limit - std::min(limit, s->send.Size()) >= limit / 4) {
    c->engine->WakeWriter(s);
  }
  return 0;
}

int StreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user_data,
                void* stream_user_data) {
  ConnState* c = Self(user_data);
  StreamState* s = c->Find(id, stream_user_data);
  if (s == nullptr) return 0;
  s->open_in_lib = false;
  // The library still knows the stream here: its losses stay counted.
  c->closed_stream_losses += ngtcp2_conn_get_stream_loss_count(c->conn, id);
  if (s->can_write && !s->write_error && (s->Unsent() > 0 || !s->fin_sent)) {
    s->write_error = ErrStreamStopped();
  }
  if (s->can_read && !s->fin_received && !s->read_error) s->read_error = ErrStreamStopped();
  s->read_cv.notify_all();
  s->write_cv.notify_all();
  c->ReleaseSlot(s);
  // Handles keep their state; the connection forgets the stream.
  c->streams.erase(id);
  return 0;
}

int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user_data,
                void* stream_user_data) {
  ConnState* c = Self(user_data);
  StreamState* s = c->Find(id, stream_user_data);
  if (s == nullptr) return 0;
  if (!s->read_error) s->read_error = MakeStreamResetError({id, code});
  // What was not read is gone; give its connection credit back.
  if (uint64_t dropped = s->DropUnread(); dropped > 0 && c->conn) {
    ngtcp2_conn_extend_max_offset(c->conn, dropped);
  }
  s->read_cv.notify_all();
  return 0;
}

int ExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* user_data) {
  Self(user_data)->cv.notify_all();
  return 0;
}

int ExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user_data, void*) {
  Self(user_data)->want_write = true;
  return 0;
}

int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
  ConnState* c = Self(user_data);
  if (auto st = c->tls->CheckEstablished(c->session, &c->tls_state); !st) {
    c->tls_error = st.error();
    c->pending_alert = st.error().Is(ErrNoApplicationProtocol()) ? kAlertNoApplicationProtocol
                                                                 : kAlertBadCertificate;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c->server) {
    // For a server, completion is confirmation: the connection is ready for Accept.
    c->phase = ConnState::Phase::kOpen;
    if (c->counted_handshaking) {
      c->listen->handshaking--;
      c->counted_handshaking = false;
    }
    c->listen->ready.push_back(c->shared_from_this());
    c->listen->cv.notify_all();
  }
  return 0;
}

int HandshakeConfirmed(ngtcp2_conn*, void* user_data) {
  // A client is done once the server has confirmed: a server that refused our certificate has
  // said so by now instead.
  ConnState* c = Self(user_data);
  c->phase = ConnState::Phase::kOpen;
  c->cv.notify_all();
  return 0;
}

// A peer certificate arrived: the checks of the TLS configuration.
int VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState* c = Self(ref->user_data);
  if (auto st = c->tls->VerifyPeer(session); !st) {
    c->tls_error = st.error();
    c->pending_alert = kAlertBadCertificate;
    return -1;
  }
  return 0;
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->conn; }

// --- packet protection ---------------------------------------------------------------------------
//
// Encrypting a packet and protecting its header is the larger part of building it. The library
// does both inside its write call, under mu; for a 1-RTT packet built by WritePackets the two
// callbacks below only note what to do (TxBatch::Seal) and the batch does it once mu is let go,
// on the thread that sends it, while the loop builds the next packets. The callbacks learn which
// connection and batch they write for from the scope the write call runs in.

struct WriteScope {
  ConnState* conn;
  TxBatch* tx;
  bool defer;            // 1-RTT packets may be sealed later
  bool pending = false;  // the packet just encrypted waits for its header mask
  TxBatch::Seal seal;
};
thread_local WriteScope* t_write = nullptr;

// Sets the scope for one library write call.
class ScopedWrite {
 public:
  ScopedWrite(ConnState* c, TxBatch* tx, bool defer) : scope_{c, tx, defer} { t_write = &scope_; }
  ~ScopedWrite() { t_write = nullptr; }
  ScopedWrite(const ScopedWrite&) = delete;
  ScopedWrite& operator=(const ScopedWrite&) = delete;

 private:
  WriteScope scope_;
};

void NoteDeferredKey(ConnState* c, void* key) {
  if (std::find(c->deferred_keys.begin(), c->deferred_keys.end(), key) == c->deferred_keys.end()) {
    c->deferred_keys.push_back(key);
  }
}

int Encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
            const uint8_t* aad, size_t aadlen) {
  WriteScope* w = t_write;
  if (w == nullptr) {
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen,
                                    aad, aadlen);
  }
  const uint8_t* base = w->tx->bytes.data();
  const uint8_t* end = base + w->tx->bytes.size();
  // A short header (1-RTT), encrypted in place inside the batch, tag included.
  bool later = w->defer && dest == plaintext && aadlen > 0 && (aad[0] & 0x80) == 0 &&
               noncelen <= w->seal.nonce.size() && aad >= base && aad + aadlen <= dest &&
               dest + plaintextlen + aead->max_overhead <= end;
  if (later) {
    TxBatch::Seal& s = w->seal;
    s = TxBatch::Seal{};
    s.conn = w->conn;
    s.packet = w->tx->packets.size();
    s.generation = w->conn->crypto_generation;
    s.aead = *aead;
    s.aead_ctx = *aead_ctx;
    s.header = static_cast<size_t>(aad - base);
    s.header_len = aadlen;
    s.payload = static_cast<size_t>(dest - base);
    s.payload_len = plaintextlen;
    std::memcpy(s.nonce.data(), nonce, noncelen);
    s.nonce_len = noncelen;
    w->pending = true;
    return 0;
  }
  std::lock_guard lock(w->conn->crypto_mu);
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen,
                                  aad, aadlen);
}

int HeaderMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp,
               const ngtcp2_crypto_cipher_ctx* hp_ctx, const uint8_t* sample) {
  WriteScope* w = t_write;
  if (w == nullptr) return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  if (w->pending) {
    // The packet's payload is still plain: its sample is taken once it is encrypted. The
    // library applies an empty mask now; the seal applies the real one.
    w->pending = false;
    TxBatch::Seal& s = w->seal;
    s.hp = *hp;
    s.hp_ctx = *hp_ctx;
    s.sample = static_cast<size_t>(sample - w->tx->bytes.data());
    NoteDeferredKey(w->conn, s.aead_ctx.native_handle);
    NoteDeferredKey(w->conn, s.hp_ctx.native_handle);
    w->tx->seals.push_back(s);
    std::memset(dest, 0, NGTCP2_HP_MASKLEN);
    return 0;
  }
  std::lock_guard lock(w->conn->crypto_mu);
  return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
}

// The library lets go of a key: no seal may use it any more.
void Retire(ConnState* c, void* key) {
  auto it = std::find(c->deferred_keys.begin(), c->deferred_keys.end(), key);
  if (it == c->deferred_keys.end()) return;
  c->deferred_keys.erase(it);
  ++c->crypto_generation;
}

void DeleteAeadCtx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) {
  ConnState* c = Self(user_data);
  std::lock_guard lock(c->crypto_mu);
  Retire(c, aead_ctx->native_handle);
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

void DeleteCipherCtx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* cipher_ctx, void* user_data) {
  ConnState* c = Self(user_data);
  std::lock_guard lock(c->crypto_mu);
  Retire(c, cipher_ctx->native_handle);
  ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, cipher_ctx, user_data);
}

ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = HandshakeConfirmed;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = Encrypt;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = HeaderMask;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = DeleteAeadCtx;
  cb.delete_crypto_cipher_ctx = DeleteCipherCtx;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = GetNewConnectionId;
  cb.remove_connection_id = RemoveConnectionId;
  cb.handshake_completed = HandshakeCompleted;
  cb.recv_stream_data = RecvStreamData;
  cb.stream_open = StreamOpen;
  cb.acked_stream_data_offset = AckedStreamDataOffset;
  cb.stream_close = StreamClose;
  cb.stream_reset = StreamReset;
  cb.extend_max_local_streams_bidi = ExtendMaxLocalStreams;
  cb.extend_max_local_streams_uni = ExtendMaxLocalStreams;
  cb.extend_max_stream_data = ExtendMaxStreamData;
  return cb;
}

}  // namespace

void TxBatch::SealPackets() {
  bool dropped = false;
  std::unique_lock<std::mutex> lock;
  ConnState* locked = nullptr;
  for (const Seal& s : seals) {
    if (s.conn != locked) {
      lock = std::unique_lock(s.conn->crypto_mu);  // lets go of the one before
      locked = s.conn;
    }
    uint8_t* b = bytes.data();
    uint8_t mask[NGTCP2_HP_SAMPLELEN];
    bool ok =
        s.generation == s.conn->crypto_generation &&
        ngtcp2_crypto_encrypt(b + s.payload, &s.aead, &s.aead_ctx, b + s.payload, s.payload_len,
                              s.nonce.data(), s.nonce_len, b + s.header, s.header_len) == 0 &&
        ngtcp2_crypto_hp_mask(mask, &s.hp, &s.hp_ctx, b + s.sample) == 0;
    if (!ok) {
      packets[s.packet].size = 0;
      dropped = true;
      continue;
    }
    // A short header: five bits of its first byte and the packet number, whose length the
    // first byte's low bits give while still unprotected (RFC 9001 5.4.1).
    uint8_t* h = b + s.header;
    size_t pn_len = (h[0] & 0x03) + 1;
    h[0] ^= mask[0] & 0x1f;
    uint8_t* pn = h + s.header_len - pn_len;
    for (size_t i = 0; i < pn_len; ++i) pn[i] ^= mask[1 + i];
  }
  seals.clear();
  if (dropped) std::erase_if(packets, [](const Packet& p) { return p.size == 0; });
}

Tstamp Now() {
  return static_cast<Tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(net::Clock::now().time_since_epoch())
          .count());
}

bool StreamState::Remote() const { return ((id & 1) != 0) != conn->server; }

ConnState::ConnState(Engine* e, bool server_side, Config cfg, std::shared_ptr<TLSContext> tls_ctx)
    : engine(e), server(server_side), config(std::move(cfg)), tls(std::move(tls_ctx)) {}

ConnState::~ConnState() {
  // Normally Finish has run; this covers a connection that failed before it was registered.
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

core::Status ConnState::Init(const net::SockAddr& local_addr, const net::SockAddr& remote_addr,
                             const ngtcp2_pkt_hd* hd, Tstamp now) {
  local = local_addr;
  remote = remote_addr;
  ngtcp2_path path = PathOf(local, remote);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  // The library's handshake timeout runs from the start of the handshake; ours counts only time
  // without a datagram from the peer (HandshakeExpiry), so it is switched off here.
  settings.handshake_timeout = UINT64_MAX;
  last_heard = now;
  settings.max_window = config.max_connection_receive_window;
  settings.max_stream_window = config.max_stream_receive_window;
  max_packet = PathMaxPacket(remote);
  if (config.max_udp_payload != 0) max_packet = std::min(max_packet, config.max_udp_payload);
  settings.max_tx_udp_payload_size = max_packet;
  if (max_packet > kMaxPacket) {
    // Known for the whole path: used from the first packet, nothing to discover.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  // A direct path between two PCs loses packets that say nothing about congestion (Wi-Fi, a
  // busy home router); a controller that backs off on every loss would crawl there. BBR paces
  // to the bandwidth and round trip it measures instead.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  params.initial_max_stream_data_uni = config.stream_receive_window;
  params.initial_max_data = config.connection_receive_window;
  params.initial_max_streams_bidi = config.max_incoming_streams;
  params.initial_max_streams_uni = config.max_incoming_uni_streams;
  params.max_idle_timeout = Ns(config.timings.idle_timeout);

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  core::RandomBytes({scid.data, kCidLen});
  const ngtcp2_callbacks cb = Callbacks(server);
  int rv;
  if (server) {
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    const auto& secret = engine->ResetSecret();
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) != 0) {
      return core::Fail("quic: stateless reset token");
    }
    rv = ngtcp2_conn_server_new(&conn, &hd->scid, &scid, &path, hd->version, &cb, &settings,
                                &params, nullptr, this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    core::RandomBytes({dcid.data, kCidLen});
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) {
    conn = nullptr;
    return core::Fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
  }
  conn_ref.get_conn = GetConn;
  conn_ref.user_data = this;
  auto s = tls->NewSession(&conn_ref);
  if (!s) return core::Fail(s.error());
  session = *s;
  gnutls_session_set_verify_function(session, VerifyPeer);
  ngtcp2_conn_set_tls_native_handle(conn, session);
  if (config.timings.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, Ns(config.timings.keep_alive_period));
  }
  engine->AddCid(this, CidKey(scid.data, scid.datalen));
  if (server) engine->AddCid(this, CidKey(hd->dcid.data, hd->dcid.datalen));
  return core::Ok();
}

// --- streams -----------------------------------------------------------------------------------

std::shared_ptr<StreamState> ConnState::AddStream(int64_t id, bool local_side) {
  bool bidi = ngtcp2_is_bidi_stream(id) != 0;
  auto s = std::make_shared<StreamState>(this, id, bidi || !local_side, bidi || local_side);
  streams[id] = s;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  return s;
}

StreamState* ConnState::Find(int64_t id, void* user_data) {
  if (user_data != nullptr) return static_cast<StreamState*>(user_data);
  if (auto it = streams.find(id); it != streams.end()) return it->second.get();
  if (ngtcp2_conn_is_local_stream(conn, id)) return nullptr;
  // A stream the peer opened: it waits for AcceptStream.
  auto s = AddStream(id, false);
  (ngtcp2_is_bidi_stream(id) ? incoming_bidi : incoming_uni).push_back(s);
  cv.notify_all();
  return s.get();
}

void ConnState::ReturnCredit(StreamState* s, uint64_t n) {
  if (conn == nullptr || n == 0) return;
  if (s->open_in_lib) ngtcp2_conn_extend_max_stream_offset(conn, s->id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  credit_unflushed += n;
}

void ConnState::ReleaseSlot(StreamState* s) {
  if (conn == nullptr || s->slot_returned || s->open_in_lib || !s->closed || !s->Remote()) return;
  s->slot_returned = true;
  if (ngtcp2_is_bidi_stream(s->id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  want_write = true;
}

// --- packets -----------------------------------------------------------------------------------

void ConnState::OnDatagram(std::span<const uint8_t> data, const net::SockAddr& from, Tstamp now,
                           TxBatch* tx) {
  if (phase == Phase::kClosing) {
    // Answer a peer that did not get our CONNECTION_CLOSE, less and less often.
    if (++packets_while_closing >= close_trigger && !close_packet.empty()) {
      close_trigger *= 2;
      std::span<uint8_t> buf = tx->Space();
      std::memcpy(buf.data(), close_packet.data(), close_packet.size());
      tx->Commit(*this, remote, close_packet.size());
    }
    return;
  }
  if (phase == Phase::kGone) return;
  ngtcp2_path path = PathOf(local, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now);
  if (rv != 0) {
    OnLibError(rv, now, tx);
    return;
  }
  last_heard = now;
  want_write = true;
}

void ConnState::OnTimer(Tstamp now, TxBatch* tx) {
  if (phase == Phase::kClosing) {
    if (now >= close_deadline) Finish(*error);
    return;
  }
  if (phase == Phase::kGone) return;
  if (phase == Phase::kHandshake && now >= HandshakeExpiry()) {
    Finish(ErrHandshakeTimeout());
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn, now); rv != 0) {
    OnLibError(rv, now, tx);
    return;
  }
  want_write = true;
}

Tstamp ConnState::Expiry() const {
  switch (phase) {
    case Phase::kClosing:
      return close_deadline;
    case Phase::kGone:
      return UINT64_MAX;
    case Phase::kHandshake:
      return std::min(ngtcp2_conn_get_expiry(conn), HandshakeExpiry());
    default:
      return ngtcp2_conn_get_expiry(conn);
  }
}

Tstamp ConnState::HandshakeExpiry() const {
  return last_heard + Ns(config.timings.handshake_timeout);
}

bool ConnState::WritePackets(Tstamp now, TxBatch* tx) {
  want_write = false;
  credit_unflushed = 0;
  if (phase != Phase::kHandshake && phase != Phase::kOpen) return false;

  sendable.clear();
  for (auto& [id, s] : streams) {
    if (s->WantsSend()) sendable.push_back(s);
  }
  if (!sendable.empty()) {
    std::rotate(sendable.begin(), sendable.begin() + (send_cursor++ % sendable.size()),
                sendable.end());
  }
  size_t quantum = ngtcp2_conn_get_send_quantum(conn) / max_packet;
  size_t budget = std::clamp<size_t>(quantum, 1, kMaxBurst);

  size_t next = 0, packets = 0;
  bool limited = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (;;) {
    StreamState* s = next < sendable.size() ? sendable[next].get() : nullptr;
    if (s != nullptr && !s->WantsSend()) {
      ++next;
      continue;
    }
    int64_t sid = -1;
    ngtcp2_vec vec[kMaxVecs];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s != nullptr) {
      sid = s->id;
      ByteQueue::Piece pieces[kMaxVecs];
      // No more than one packet's worth: the library takes what fits in this one packet, and
      // walks every piece it is offered to size the frame.
      nvec = s->send.Gather(static_cast<size_t>(s->sent - s->acked), pieces, max_packet);
      uint64_t total = 0;
      for (size_t i = 0; i < nvec; ++i) {
        vec[i].base = const_cast<uint8_t*>(pieces[i].data);
        vec[i].len = pieces[i].size;
        total += pieces[i].size;
      }
      if (s->fin_requested && total == s->Unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    std::span<uint8_t> dest = tx->Space(max_packet);
    ngtcp2_ssize consumed = -1;
    const size_t seals_before = tx->seals.size();
    ngtcp2_ssize n;
    {
      ScopedWrite scope(this, tx, true);
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest.data(), dest.size(), &consumed, flags,
                                    sid, vec, nvec, now);
    }
    // Only a packet that is committed below keeps its seal.
    if (n <= 0) tx->seals.resize(seals_before);
    if (s != nullptr && consumed >= 0) {
      s->sent += static_cast<uint64_t>(consumed);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->Unsent() == 0) s->fin_sent = true;
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          // Room left in the packet: offer the next stream's data (or none, to finish it).
          ++next;
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          ++next;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (!s->write_error) s->write_error = ErrStreamStopped();
          s->write_cv.notify_all();
          ++next;
          continue;
        default:
          sendable.clear();
          OnLibError(static_cast<int>(n), now, tx);
          return false;
      }
    }
    if (n == 0) break;  // nothing more to send, or held back by congestion control or pacing
    // The library names the path of each packet: the connection's own, unless it probes another.
    const ngtcp2_addr& r = ps.path.remote;
    if (r.addrlen == 0 ||
        (r.addrlen == remote.Size() && std::memcmp(r.addr, remote.Raw(), r.addrlen) == 0)) {
      tx->Commit(*this, remote, static_cast<size_t>(n));
    } else {
      tx->Commit(*this, net::SockAddr::FromRaw(r.addr, r.addrlen), static_cast<size_t>(n));
    }
    if (++packets >= budget) {
      limited = true;
      break;
    }
  }
  // Pacing spaces out a backlog. Once everything is out, the next packet waits for the
  // application anyway, and a pacing time would only wake the loop for nothing.
  bool backlog = limited;
  for (size_t i = 0; i < sendable.size() && !backlog; ++i) backlog = sendable[i]->WantsSend();
  if (backlog) ngtcp2_conn_update_pkt_tx_time(conn, now);
  sendable.clear();
  return limited;
}

// --- the end -----------------------------------------------------------------------------------

core::Error ConnState::PeerCloseError() const {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  CloseError close;
  close.remote = true;
  close.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  close.code = ccerr.error_code;
  if (ccerr.reason != nullptr) {
    close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  return MakeCloseError(close);
}

void ConnState::OnLibError(int rv, Tstamp now, TxBatch* tx) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      Finish(PeerCloseError());
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      Finish(ErrIdleTimeout());
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      Finish(ErrHandshakeTimeout());
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      Finish(core::Error::New("quic: connection dropped"));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
  if (alert == 0) alert = pending_alert;
  core::Error err = core::Error::New(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  if (rv == NGTCP2_ERR_CRYPTO || alert != 0) {
    if (alert == 0) alert = kAlertInternalError;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    CloseError close{false, false, ccerr.error_code, {}};
    err = MakeCloseError(close);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  CloseWith(ccerr, tls_error ? *tls_error : err, now, tx);
}

void ConnState::CloseWith(const ngtcp2_connection_close_error& ccerr, core::Error err, Tstamp now,
                          TxBatch* tx) {
  if (phase == Phase::kClosing || phase == Phase::kGone) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::span<uint8_t> dest = tx->Space();
  ngtcp2_ssize n;
  {
    // Sealed at once: the packet is kept for resending as it is.
    ScopedWrite scope(this, tx, false);
    n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, dest.data(), dest.size(), &ccerr,
                                           now);
  }
  if (n <= 0) {
    Finish(std::move(err));
    return;
  }
  close_packet.assign(dest.data(), dest.data() + n);
  tx->Commit(*this, remote, static_cast<size_t>(n));
  // The closing period: three probe timeouts, answering stragglers (RFC 9000 10.2.1).
  close_deadline = now + 3 * ngtcp2_conn_get_pto(conn);
  close_trigger = 1;
  packets_while_closing = 0;
  error = std::move(err);
  phase = Phase::kClosing;
  EndStreams();
}

void ConnState::Finish(core::Error err) {
  if (phase == Phase::kGone) return;
  if (!error) error = std::move(err);
  if (conn) SetStats(&final_stats);
  for (const std::string& cid : cids) engine->RemoveCid(cid);
  cids.clear();
  if (conn) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (session) gnutls_deinit(session);
  session = nullptr;
  phase = Phase::kGone;
  EndStreams();
  streams.clear();
  incoming_bidi.clear();
  incoming_uni.clear();
  done.Close();
}

void ConnState::EndStreams() {
  for (auto& [id, s] : streams) {
    if (!s->read_error) s->read_error = *error;
    if (!s->write_error) s->write_error = *error;
    s->read_cv.notify_all();
    s->write_cv.notify_all();
  }
  cv.notify_all();
  if (server && listen && !accepted) {
    if (counted_handshaking) {
      listen->handshaking--;
      counted_handshaking = false;
      engine->stats.handshakes_failed++;
    }
    std::erase(listen->ready, shared_from_this());
  }
}

void ConnState::SetStats(Stats* out) const {
  if (conn == nullptr) {
    *out = final_stats;
  } else {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    out->has_rtt = cs.first_rtt_sample_ts != UINT64_MAX;
    out->smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    out->min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
    out->latest_rtt = std::chrono::nanoseconds(cs.latest_rtt);
    out->bytes_in_flight = cs.bytes_in_flight;
    out->congestion_window = cs.cwnd;
    // The library counts losses per stream (its event log, the one place that reports each lost
    // packet, costs about a sixth of a bulk transfer's time).
    out->packets_lost = closed_stream_losses;
    for (const auto& [id, s] : streams)
      out->packets_lost += ngtcp2_conn_get_stream_loss_count(conn, id);
  }
  out->packets_sent = packets_sent.load(std::memory_order_relaxed);
}

}  // namespace movra::quic::detail
