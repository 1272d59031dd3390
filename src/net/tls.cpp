/*
 * Runs TLS over any inner connection, with OpenSSL working only on memory. Ciphertext read from
 * the inner connection is put into in_bio; what OpenSSL produces collects in Impl::out, is swapped
 * into a transmit buffer under mu and is written after mu is released. Reads and writes each have
 * their own mutex, so one direction can wait on the network while the other uses the SSL object.
 * The handshake runs once, on request or from the first call that needs it, and its result is
 * published through atomic flags. closed_ changes once, and whoever changes it closes the inner
 * connection.
 */
#include "net/tls.h"

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "net/addr.h"
#include "net/errors.h"
#include "net/tls_context.h"
#include "net/x509_util.h"

namespace movra::net {
namespace {

// Plaintext handed to OpenSSL per SSL_write: a few records per inner write.
constexpr size_t kWriteChunk = 64 * 1024;
// Ciphertext read from the inner connection at once.
constexpr size_t kReadChunk = 64 * 1024;

// A sink BIO that appends what OpenSSL writes to a std::vector<uint8_t> (BIO data). The writer
// swaps the vector out under the connection lock, so draining costs no copy.
BIO_METHOD* OutMethod() {
  // Built once, on first use, and kept for the life of the process, since every connection's out
  // BIO refers to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "movra tls out");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t len, size_t* written) -> int {
      auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);  // same type: one memcpy
      // Takes all bytes every time, so OpenSSL never has to wait for room to write. The handshake
      // loop counts on this when it treats WANT_READ as the only result that lets it go on.
      out->insert(out->end(), bytes, bytes + len);
      *written = len;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      switch (cmd) {
        // OpenSSL flushes its write BIO during the handshake and takes a zero here as failure, so
        // this must report success although there is nothing to do.
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_WPENDING:
          return static_cast<long>(static_cast<std::vector<uint8_t>*>(BIO_get_data(b))->size());
        default:
          return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      // A BIO not marked as initialised refuses writes. Its data pointer is set later, in NewImpl.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

const core::Error& ErrShutdown() {
  static const core::Error& e =
      core::Lasting(core::Error::WithCause("tls: protocol is shutdown", core::ErrClosed()));
  return e;
}

core::Error HandshakeError(const core::Error& cause) {
  return core::Error::Wrap("tls handshake", cause);
}

// "fe80::1%eth0" becomes "fe80::1". Without a '%', find returns npos and substr keeps the whole
// host.
std::string StripZone(std::string_view host) { return std::string(host.substr(0, host.find('%'))); }

// Counts one call in n for its scope (the writes in flight, which Close must not wait behind).
struct Counted {
  // Counting in a constructor and destructor keeps the number right on each early return of Write
  // and TryWrite.
  explicit Counted(std::atomic<int>& count) : n(count) { n.fetch_add(1); }
  ~Counted() { n.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::atomic<int>& n;
};

}  // namespace

struct TLSConn::Impl {
  ~Impl() {
    // Also frees both BIOs, which SSL_set_bio handed over. The members are destroyed only after
    // this body, so out and verify, which the SSL object points to, are still there while it is
    // freed.
    if (ssl != nullptr) SSL_free(ssl);
  }

  std::shared_ptr<const detail::TLSContext> context;
  TLSConfig::VerifyConnectionFn verify_connection;
  TLSTimings timings;
  std::string server_name;

  std::mutex mu;  // guards ssl, out and verify; never held during inner I/O
  SSL* ssl = nullptr;
  BIO* in_bio = nullptr;     // ciphertext from the peer (owned by ssl)
  std::vector<uint8_t> out;  // ciphertext for the peer (the out BIO's buffer)
  detail::VerifyState verify;

  // Written without regard to later readers: State() looks at it only after seeing handshake_ok_,
  // and nothing changes it from then on.
  TLSConnectionState state;  // set once before handshake_ok_ is published

  // Owned by the reader (read_mu_).
  std::vector<uint8_t> rx;
  // Once set it stays, and each later Read returns it. Timeouts are not stored here.
  std::optional<core::Error> read_error;
  // What the inner stream's TryRead (in Readable) failed with, for the next Read to take up.
  std::optional<core::Error> inner_read_error;
  // Owned by the writer (write_mu_).
  std::vector<uint8_t> tx;
  std::optional<core::Error> write_error;
  bool write_shut = false;
  // Under handshake_mu_, final once handshake_done_ is published.
  std::optional<core::Error> handshake_error;

  // Under write_mu_.
  core::Status WritableLocked() const {
    // A real write failure is reported ahead of the plain "protocol is shutdown".
    if (write_error) return core::Fail(*write_error);
    if (write_shut) return core::Fail(ErrShutdown());
    return core::Ok();
  }
  core::Error SSLError(std::string_view what, const std::string& reasons) {
    return core::Error::New(fmt::format("tls: {}", reasons.empty() ? std::string(what) : reasons));
  }
};

TLSConn::TLSConn(ConnPtr inner, std::unique_ptr<Impl> impl)
    : inner_(std::move(inner)), impl_(std::move(impl)) {}

TLSConn::~TLSConn() {
  // Reached without Close or Abort, this closes the inner connection with no close_notify, so
  // destruction never waits for the peer.
  if (!closed_.exchange(true)) (void)inner_->Close();
}

namespace {

core::Result<std::unique_ptr<TLSConn::Impl>> NewImpl(const TLSConfig& config, bool server) {
  auto context = detail::ContextFor(config, server);
  if (!context) return core::Fail(context.error());
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->context = std::move(*context);
  impl->verify_connection = config.verify_connection;
  impl->timings = config.timings;
  impl->ssl = SSL_new(impl->context->ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(OutMethod());
  // Until SSL_set_bio runs the BIOs have no owner and are freed by hand; the SSL object, if there
  // is one, goes with impl.
  if (impl->ssl == nullptr || in == nullptr || out == nullptr) {
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    return core::Fail("tls: cannot create connection: " + detail::DrainOpenSSLErrors());
  }
  // The BIO keeps the address of impl->out. That stays valid because Impl lives on the heap and
  // only the unique_ptr to it moves.
  BIO_set_data(out, &impl->out);
  SSL_set_bio(impl->ssl, in, out);
  impl->in_bio = in;
  SSL_set_ex_data(impl->ssl, detail::VerifyStateIndex(), &impl->verify);
  impl->verify.verify_peer = config.verify_peer_certificate;
  impl->rx.resize(kReadChunk);
  return impl;
}

}  // namespace

// On failure inner is not closed here; DialTLS closes it itself. On success nothing has been sent
// yet: the role and the expected name are set, and the handshake comes later.
core::Result<std::shared_ptr<TLSConn>> TLSConn::Client(ConnPtr inner, const TLSConfig& config,
                                                       std::string_view server_name) {
  std::string name(server_name.empty() ? std::string_view(config.server_name) : server_name);
  if (auto st = ValidateHost(name); !st) return core::Fail(core::Error::Wrap("tls", st.error()));
  // "example.com." becomes "example.com", since neither SNI nor certificate names carry the final
  // dot. The empty check comes after this, so a lone "." counts as no name.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() && !config.insecure_skip_verify) {
    return core::Fail("tls: either server_name or insecure_skip_verify must be set");
  }
  auto impl = NewImpl(config, /*server=*/false);
  if (!impl) return core::Fail(impl.error());
  Impl& m = **impl;
  // Skipping verification turns off only the chain check here; a name that was given is still set
  // below, so SNI is sent.
  m.verify.verify_chain = !config.insecure_skip_verify;
  m.server_name = name;
  if (!name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(m.ssl);
    if (IsIPLiteral(name)) {
      // An IP address is checked against the certificate's IP entries and never sent as SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, StripZone(name).c_str()) != 1) {
        // OpenSSL's error queue belongs to the thread, not the connection. An entry left behind
        // could be taken for the cause of a later failure on another connection.
        ERR_clear_error();
        return core::Fail(core::Error::New("tls: unusable IP address as server name"));
      }
    } else {
      // A certificate name such as "f*.example.com" then matches nothing; the wildcard has to be
      // the whole label.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1 ||
          SSL_set_tlsext_host_name(m.ssl, name.c_str()) != 1) {
        ERR_clear_error();
        return core::Fail(core::Error::New("tls: unusable server name"));
      }
    }
  }
  SSL_set_connect_state(m.ssl);
  return std::shared_ptr<TLSConn>(new TLSConn(std::move(inner), std::move(*impl)));
}

core::Result<std::shared_ptr<TLSConn>> TLSConn::Server(ConnPtr inner, const TLSConfig& config) {
  auto impl = NewImpl(config, /*server=*/true);
  if (!impl) return core::Fail(impl.error());
  (*impl)->verify.verify_chain = config.client_auth == ClientAuth::kVerifyIfGiven ||
                                 config.client_auth == ClientAuth::kRequireAndVerify;
  SSL_set_accept_state((*impl)->ssl);
  return std::shared_ptr<TLSConn>(new TLSConn(std::move(inner), std::move(*impl)));
}

std::unique_ptr<PollableFd> TLSConn::Pollable() {
  if (closed_.load()) return nullptr;
  {
    std::lock_guard lock(impl_->mu);
    // Records already taken in would never show at the descriptor.
    if (BIO_ctrl_pending(impl_->in_bio) != 0 || SSL_pending(impl_->ssl) > 0) return nullptr;
  }
  return inner_->Pollable();
}

bool TLSConn::Readable() {
  if (closed_.load()) return false;
  {
    std::lock_guard lock(impl_->mu);
    if (SSL_pending(impl_->ssl) > 0) return true;
    // A whole record waits in the input buffer: a record header of five bytes, then its length.
    char* data = nullptr;
    const long held = BIO_get_mem_data(impl_->in_bio, &data);
    if (held >= 5 && data != nullptr) {
      const auto* p = reinterpret_cast<const uint8_t*>(data);
      // The length is big-endian in bytes 3 and 4. With p[3] = 1 and p[4] = 0 the body is 256
      // bytes and the record 261, so 260 held bytes are not enough.
      const long record = 5 + ((static_cast<long>(p[3]) << 8) | p[4]);
      if (held >= record) return true;
    }
  }
  // What the inner stream holds is taken in now where it can be read without waiting: the Read
  // that follows then needs no read of its own, and one that finds nothing waits at once.
  if (!handshake_ok_.load(std::memory_order_acquire)) return inner_->Readable();
  // Reached only after a good handshake, because HandshakeLocked fills the same rx without
  // read_mu_. It only tries the lock, since a Read may hold it while waiting on the network.
  std::unique_lock serial(read_mu_, std::try_to_lock);
  if (!serial) return inner_->Readable();  // a Read is under way
  Impl& m = *impl_;
  if (m.read_error) return false;
  if (m.inner_read_error) return true;
  // No value means the inner stream cannot answer without waiting, so its own Readable decides. An
  // error is kept for Read, and a count of zero means nothing has arrived.
  auto got = inner_->TryRead(m.rx);
  if (!got) return inner_->Readable();
  if (!*got) {
    m.inner_read_error = got->error();  // for the next Read, which returns at once
    return true;
  }
  if (**got == 0) return false;
  std::lock_guard lock(m.mu);
  BIO_write(m.in_bio, m.rx.data(), static_cast<int>(**got));
  return true;
}

// Callers hold write_mu_, or are the handshake with a buffer of its own. The buffer is cleared but
// keeps its memory, which the next swap hands back to OpenSSL's side.
core::Status TLSConn::FlushLocked(std::vector<uint8_t>& tx) {
  if (tx.empty()) return core::Ok();
  auto w = inner_->Write(tx);
  tx.clear();
  // A record may have been cut: nothing more can be written after this.
  if (!w) return WriteFailed(w.error());
  return core::Ok();
}

std::unexpected<core::Error> TLSConn::WriteFailed(const core::Error& cause) {
  // When Close pulled the inner connection away during the write, the caller gets ErrClosed and
  // not the error this caused below.
  impl_->write_error = closed_.load() ? core::ErrClosed() : cause;
  return core::Fail(*impl_->write_error);
}

// Runs the handshake at most once. Callers arriving meanwhile wait for the lock and get the stored
// result; a failure is final and is not tried again.
core::Status TLSConn::Handshake(const core::Context& ctx) {
  std::lock_guard lock(handshake_mu_);
  if (!handshake_done_.load(std::memory_order_acquire)) {
    core::Status st = HandshakeLocked(ctx);
    if (!st) impl_->handshake_error = st.error();
    handshake_ok_.store(st.has_value(), std::memory_order_release);
    // Stored last: EnsureHandshake reads handshake_ok_ and handshake_error without the lock as
    // soon as it sees this flag.
    handshake_done_.store(true, std::memory_order_release);
  }
  if (impl_->handshake_error) return core::Fail(*impl_->handshake_error);
  return core::Ok();
}

core::Status TLSConn::EnsureHandshake() {
  if (handshake_done_.load(std::memory_order_acquire)) {
    if (handshake_ok_.load(std::memory_order_acquire)) return core::Ok();
    return core::Fail(*impl_->handshake_error);
  }
  // No context reaches this point, so a handshake started by Read or Write is bounded only by the
  // deadlines of the inner connection.
  return Handshake(core::Context::Background());
}

core::Status TLSConn::HandshakeLocked(const core::Context& ctx) {
  Impl& m = *impl_;
  if (closed_.load()) return core::Fail(core::ErrClosed());
  if (auto err = ctx.Err()) return core::Fail(HandshakeError(*err));
  // The end of ctx interrupts whatever inner call is blocked.
  core::StopFunc stop =
      core::AfterFunc(ctx, [inner = inner_] { inner->SetDeadline(Clock::now()); });

  std::optional<core::Error> failure;
  std::vector<uint8_t> tx;
  // Each round lets OpenSSL go as far as it can, sends what it produced, then stops or reads more
  // from the peer. Sending comes before the exit test, so the last flight and a failure alert
  // still go out.
  for (;;) {
    int rc = 0;
    int err = SSL_ERROR_NONE;
    {
      std::lock_guard lock(m.mu);
      ERR_clear_error();
      rc = SSL_do_handshake(m.ssl);
      if (rc != 1) {
        err = SSL_get_error(m.ssl, rc);
        if (err != SSL_ERROR_WANT_READ) {
          // The verification callback's own error says more than OpenSSL's general reason, so it
          // is preferred.
          if (m.verify.error) {
            failure = HandshakeError(*m.verify.error);
          } else {
            std::string reasons = detail::DrainOpenSSLErrors();
            failure = core::Error::New(
                fmt::format("tls handshake: {}", reasons.empty() ? "failure" : reasons));
          }
        }
      }
      tx.swap(m.out);
    }
    // Our next flight, or the alert that tells the peer why we stop.
    if (auto st = FlushLocked(tx); !st && !failure) failure = HandshakeError(st.error());
    if (failure || rc == 1) break;
    // Waits without holding mu. Using rx here without read_mu_ works because Read and Readable
    // touch it only once the handshake is over.
    auto got = inner_->Read(m.rx);
    if (!got) {
      failure = HandshakeError(closed_.load() ? core::ErrClosed() : got.error());
      break;
    }
    std::lock_guard lock(m.mu);
    BIO_write(m.in_bio, m.rx.data(), static_cast<int>(*got));
  }
  // If the hook was removed before it ran and the handshake succeeded, the deadlines were never
  // touched, and the connection is kept even when ctx ends right afterwards.
  bool stopped = stop();
  if (auto err = ctx.Err(); err && (failure || !stopped)) {
    // The hook ran (or is running): the inner deadlines were cut short, so this connection is
    // of no further use whatever the handshake did.
    return core::Fail(HandshakeError(*err));
  }
  if (failure) return core::Fail(*failure);

  {
    std::lock_guard lock(m.mu);
    TLSConnectionState& s = m.state;
    // Everything other than 1.3 is reported as 1.2, so the context must not allow older versions.
    s.version = SSL_version(m.ssl) == TLS1_3_VERSION ? TLSVersion::kTLS13 : TLSVersion::kTLS12;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    // The protocol name is not NUL-terminated and has length zero when none was agreed, hence the
    // assign with a length.
    SSL_get0_alpn_selected(m.ssl, &alpn, &alpn_len);
    s.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (m.context->server) {
      const char* sni = SSL_get_servername(m.ssl, TLSEXT_NAMETYPE_host_name);
      s.server_name = sni ? sni : "";
    } else {
      s.server_name = m.server_name;
    }
    s.cipher = SSL_get_cipher_name(m.ssl);
    X509* leaf = SSL_get0_peer_certificate(m.ssl);
    if (leaf != nullptr) s.peer_certificates.push_back(detail::ToDER(leaf));
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(m.ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      // OpenSSL includes the leaf in the peer chain on a client but not on a server. Adding the
      // leaf first and skipping its copy here gives the same order for both, leaf at the front.
      if (leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
      s.peer_certificates.push_back(detail::ToDER(c));
    }
  }
  if (m.verify_connection) {
    core::Status st = core::Ok();
    try {
      // The callback gets the state directly, since State() stays empty until this function has
      // returned success. An exception becomes a refusal and does not leave the handshake.
      st = m.verify_connection(m.state);
    } catch (...) {
      st = core::Fail("tls: connection check failed");
    }
    if (!st) {
      if (!closed_.exchange(true)) (void)inner_->Close();
      return core::Fail(HandshakeError(st.error()));
    }
  }
  return core::Ok();
}

// Hands out what can be decrypted from the bytes already held and reads from the inner connection
// only when that gives nothing. An empty buffer returns 0, but only after the handshake and a
// check for a stored error.
core::Result<size_t> TLSConn::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return core::Fail(core::ErrClosed());
  if (auto st = EnsureHandshake(); !st) return core::Fail(st.error());
  std::lock_guard serial(read_mu_);
  Impl& m = *impl_;
  if (m.read_error) return core::Fail(*m.read_error);
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return core::Fail(core::ErrClosed());
    size_t total = 0;
    int err = SSL_ERROR_NONE;
    std::string reasons;
    {
      std::lock_guard lock(m.mu);
      // Take every record already here, up to the caller's buffer, without waiting for more.
      while (total < buf.size()) {
        ERR_clear_error();
        size_t n = 0;
        // Each call gives data from one record, so with records of 100 and 50 bytes held and a
        // 200-byte buffer the loop returns 150 at once.
        int rc = SSL_read_ex(m.ssl, buf.data() + total, buf.size() - total, &n);
        if (rc == 1) {
          total += n;
          continue;
        }
        err = SSL_get_error(m.ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) {
          reasons = detail::DrainOpenSSLErrors();
        }
        break;
      }
    }
    // Data comes before the end of the stream: a close_notify met in the same pass is reported by
    // the next Read, where OpenSSL returns it again.
    if (total > 0) return total;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        break;
      case SSL_ERROR_ZERO_RETURN:
        m.read_error = core::ErrEOF();
        return core::Fail(*m.read_error);
      default:
        m.read_error = m.SSLError("read failure", reasons);
        return core::Fail(*m.read_error);
    }
    // An error that Readable met is used once and cleared, so a timeout among them is not reported
    // again by later Reads.
    auto got = m.inner_read_error
                   ? core::Result<size_t>(core::Fail(*std::exchange(m.inner_read_error, {})))
                   : inner_->Read(m.rx);
    if (!got) {
      const core::Error& e = got.error();
      if (closed_.load()) return core::Fail(core::ErrClosed());
      if (core::IsTimeout(e)) return core::Fail(e);  // the connection stays usable
      if (e.Is(core::ErrEOF())) {
        std::lock_guard lock(m.mu);
        // Bytes still held, in the BIO or inside OpenSSL, mean that the stream ended in the middle
        // of a record.
        bool cut = BIO_ctrl_pending(m.in_bio) > 0 || SSL_has_pending(m.ssl) == 1;
        m.read_error = cut ? core::ErrUnexpectedEOF() : core::ErrEOF();
      } else {
        m.read_error = e;
      }
      return core::Fail(*m.read_error);
    }
    std::lock_guard lock(m.mu);
    BIO_write(m.in_bio, m.rx.data(), static_cast<int>(*got));
  }
}

core::Result<size_t> TLSConn::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) return core::Fail(core::ErrClosed());
  const Counted write{active_writes_};
  // Checked again after counting. Close sets closed_ and then reads the count, so either this
  // Write sees the close or Close sees this Write and leaves out the close_notify.
  if (closed_.load()) return core::Fail(core::ErrClosed());
  if (auto st = EnsureHandshake(); !st) return core::Fail(st.error());
  // Held from encryption until the inner write is done. Records are numbered in the order they are
  // made, and the peer rejects them if two writers send theirs out of order.
  std::lock_guard serial(write_mu_);
  Impl& m = *impl_;
  if (auto st = m.WritableLocked(); !st) return core::Fail(st.error());
  size_t done = 0;
  while (done < buf.size()) {
    // 150000 bytes go out as 65536, 65536 and 18928, each encrypted and sent before the next,
    // which bounds the ciphertext held at one time.
    size_t chunk = std::min(buf.size() - done, kWriteChunk);
    size_t written = 0;
    bool ok = false;
    std::string reasons;
    {
      std::lock_guard lock(m.mu);
      ERR_clear_error();
      ok = SSL_write_ex(m.ssl, buf.data() + done, chunk, &written) == 1;
      if (!ok) reasons = detail::DrainOpenSSLErrors();
      // Takes everything in out, including what OpenSSL may have queued during a Read, which does
      // no inner write itself.
      m.tx.swap(m.out);
    }
    if (auto st = FlushLocked(m.tx); !st) return core::Fail(st.error());
    if (!ok) {
      m.write_error = m.SSLError("write failure", reasons);
      return core::Fail(*m.write_error);
    }
    done += written;
  }
  return buf.size();
}

// True means the whole of buf was taken; false means none of it was, and the caller may offer it
// again. It never starts a handshake, because that could wait.
core::Result<bool> TLSConn::TryWrite(std::span<const uint8_t> buf) {
  if (closed_.load()) return core::Fail(core::ErrClosed());
  if (!handshake_ok_.load(std::memory_order_acquire)) return false;
  const Counted write{active_writes_};
  if (closed_.load()) return core::Fail(core::ErrClosed());
  std::unique_lock serial(write_mu_, std::try_to_lock);
  if (!serial) return false;
  // Whether the inner stream takes bytes now, before any record is made.
  auto ready = inner_->TryWrite({});
  if (!ready) return core::Fail(ready.error());
  // The decision has to fall before encryption: a record made uses up its sequence number and must
  // be sent.
  if (!*ready) return false;
  Impl& m = *impl_;
  if (auto st = m.WritableLocked(); !st) return core::Fail(st.error());
  size_t done = 0;
  bool ok = true;
  std::string reasons;
  {
    std::lock_guard lock(m.mu);
    // Unlike Write, all chunks are encrypted first and offered in one inner call, so the answer
    // covers the whole buffer.
    while (ok && done < buf.size()) {
      size_t chunk = std::min(buf.size() - done, kWriteChunk);
      size_t written = 0;
      ERR_clear_error();
      ok = SSL_write_ex(m.ssl, buf.data() + done, chunk, &written) == 1;
      if (!ok) reasons = detail::DrainOpenSSLErrors();
      done += written;
    }
    m.tx.swap(m.out);
  }
  if (!ok) {
    // Nothing more can be written after this; what was made before the failure is dropped
    // rather than waited for.
    m.tx.clear();
    m.write_error = m.SSLError("write failure", reasons);
    return core::Fail(*m.write_error);
  }
  auto taken = inner_->TryWrite(m.tx);
  if (taken && !*taken) {
    // Cannot happen while this is the inner stream's one writer; should it, the records (which
    // cannot be taken back) go now, waiting if they must.
    return FlushLocked(m.tx).has_value() ? core::Result<bool>(true) : core::Fail(*m.write_error);
  }
  m.tx.clear();
  if (!taken) return WriteFailed(taken.error());
  return true;
}

core::Status TLSConn::Flush() {
  if (closed_.load()) return core::Fail(core::ErrClosed());
  std::lock_guard serial(write_mu_);
  Impl& m = *impl_;
  // Looks at write_error alone and not at write_shut, so a flush after CloseWrite still pushes the
  // close_notify out of the inner stream. There is no plaintext held back here to flush.
  if (m.write_error) return core::Fail(*m.write_error);
  if (auto st = inner_->Flush(); !st) return WriteFailed(st.error());
  return core::Ok();
}

core::Status TLSConn::KeyUpdate(bool request_peer) {
  if (closed_.load()) return core::Fail(core::ErrClosed());
  if (auto st = EnsureHandshake(); !st) return core::Fail(st.error());
  std::lock_guard serial(write_mu_);
  Impl& m = *impl_;
  if (auto st = m.WritableLocked(); !st) return core::Fail(st.error());
  std::string reasons;
  bool ok = false;
  {
    std::lock_guard lock(m.mu);
    ERR_clear_error();
    // SSL_key_update only schedules the message and SSL_do_handshake produces it. The first call
    // fails on TLS 1.2, which has no key update.
    ok = SSL_key_update(
             m.ssl, request_peer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
         SSL_do_handshake(m.ssl) == 1;
    if (!ok) reasons = detail::DrainOpenSSLErrors();
    m.tx.swap(m.out);
  }
  if (auto st = FlushLocked(m.tx); !st) return st;
  // Not stored in write_error: a refused key update leaves the connection usable for further
  // writes.
  if (!ok) return core::Fail(m.SSLError("key update failure", reasons));
  return core::Ok();
}

// Needs write_mu_ and a finished handshake. It leaves the alert in tx for the caller to send, as
// CloseWrite and Close do in different ways. The result of SSL_shutdown is ignored, since it only
// tells whether the peer's close_notify has come too.
void TLSConn::QueueCloseNotifyLocked() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    ERR_clear_error();
    SSL_shutdown(m.ssl);
    ERR_clear_error();
    m.tx.swap(m.out);
  }
  m.write_shut = true;
}

core::Status TLSConn::CloseWrite() {
  if (closed_.load()) return core::Fail(core::ErrClosed());
  if (auto st = EnsureHandshake(); !st) return core::Fail(st.error());
  std::lock_guard serial(write_mu_);
  Impl& m = *impl_;
  // A repeated call is a no-op, as a second close_notify must not be sent. Reading stays possible
  // after the write side is shut.
  if (m.write_shut) return core::Ok();
  if (m.write_error) return core::Fail(*m.write_error);
  QueueCloseNotifyLocked();
  if (auto st = FlushLocked(m.tx); !st) return st;
  return core::Ok();
}

core::Status TLSConn::Close() {
  if (closed_.exchange(true)) return core::Fail(core::ErrClosed());
  core::Status notify = core::Ok();
  // A Close while a Write is in flight is there to break that Write: no close_notify then,
  // which could wait behind it.
  if (handshake_ok_.load() && active_writes_.load() == 0 && write_mu_.try_lock()) {
    // try_lock already took the mutex, so the guard only adopts it and releases it before the
    // inner connection is closed.
    std::lock_guard serial(write_mu_, std::adopt_lock);
    Impl& m = *impl_;
    if (!m.write_shut && !m.write_error) {
      QueueCloseNotifyLocked();
      if (!m.tx.empty()) {
        // Without a limit, a peer that has stopped reading could hold Close for as long as its
        // window stays full.
        inner_->SetWriteDeadline(Clock::now() + m.timings.close_notify_timeout);
        // Written directly and not through FlushLocked, which would replace the real cause with
        // ErrClosed because closed_ is already true.
        auto w = inner_->Write(m.tx);
        m.tx.clear();
        if (!w) {
          notify = core::Fail(core::Error::Wrap(
              "tls: failed to send close_notify (the connection was closed anyway)", w.error()));
        }
      }
    }
  }
  auto closed = inner_->Close();
  if (!notify) return notify;
  return closed;
}

// Takes no lock and sends no close_notify, so it cannot wait behind a blocked Read or Write.
core::Status TLSConn::Abort() {
  if (closed_.exchange(true)) return core::Fail(core::ErrClosed());
  return inner_->Close();
}

TLSConnectionState TLSConn::State() const {
  if (!handshake_ok_.load(std::memory_order_acquire)) return {};
  return impl_->state;
}

core::Result<std::shared_ptr<TLSConn>> DialTLS(const core::Context& ctx, std::string_view address,
                                               const TLSConfig& config, const Dialer& dialer) {
  std::string name = config.server_name;
  if (name.empty()) {
    auto split = SplitHostPort(address);
    if (!split) return core::Fail(core::Error::Wrap("dial tls", split.error()));
    // For "[fe80::1%eth0]:443" the name to verify is "fe80::1", while Dial below still gets the
    // address with its zone.
    name = StripZone(split->first);
  }
  if (auto st = ValidateHost(name); !st) {
    return core::Fail(core::Error::Wrap(fmt::format("dial tls {}", address), st.error()));
  }
  auto conn = dialer.Dial(ctx, address);
  if (!conn) return core::Fail(conn.error());
  auto tls = TLSConn::Client(*conn, config, name);
  if (!tls) {
    (void)(*conn)->Close();
    return core::Fail(tls.error());
  }
  // The handshake is bounded by ctx alone; the dialer's timeout covered only the connection. On
  // failure the connection is aborted, as there is no session to close politely.
  if (auto st = (*tls)->Handshake(ctx); !st) {
    (void)(*tls)->Abort();
    return core::Fail(st.error());
  }
  return tls;
}

// Does no handshake here: that is left to the first use of the connection, so a slow or silent
// peer cannot hold up the accept loop.
core::Result<ConnPtr> TLSListener::Accept() {
  auto conn = inner_->Accept();
  if (!conn) return conn;
  auto tls = TLSConn::Server(*conn, *config_);
  if (!tls) {
    // That one connection is lost, not the listener.
    (void)(*conn)->Close();
    return core::Fail(TemporaryError(tls.error().Text(), tls.error()));
  }
  return ConnPtr(std::move(*tls));
}

// Frees what OpenSSL keeps for the calling thread, such as its error queue, so it has to be called
// on the thread concerned.
void ReleaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace movra::net
