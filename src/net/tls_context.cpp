/*
 * Turns a TLSConfig into an OpenSSL SSL_CTX and supplies the callbacks that run inside the
 * handshake. ContextFor returns the client or server context from the config's cache, calling
 * Build on first use. Connections share these contexts, so what differs per connection, such as
 * whether to verify the chain, reaches CertVerifyCallback through a VerifyState attached to the
 * SSL under VerifyStateIndex; the callback leaves its error there too. The system roots are parsed
 * once per process.
 */
#include "net/tls_context.h"

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "net/x509_util.h"

namespace movra::net {

struct TLSConfigAccess {
  static detail::TLSContextCache& Cache(const TLSConfig& c) { return c.cache_.Get(); }
};

namespace detail {
namespace {

// The system's roots, parsed once. Adding them to a store only takes references.
struct SystemRoots {
  std::vector<std::shared_ptr<X509>> certs;
  std::string dir;
  std::optional<core::Error> error;
};

const SystemRoots& LoadSystemRoots() {
  // Runs once per process, even when several threads call at the same time, so later changes to
  // the environment variables have no effect. The object is never deleted, which keeps the
  // returned reference valid during process exit.
  static const SystemRoots* roots = [] {
    auto* r = new SystemRoots;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (file == nullptr) file = X509_get_default_cert_file();
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    r->dir = dir ? dir : X509_get_default_cert_dir();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file, "r"), BIO_free);
    if (!bio) {
      ERR_clear_error();
      r->error = core::Error::New(fmt::format("tls: cannot read the system roots {}", file));
      return r;
    }
    for (;;) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      r->certs.push_back(AdoptX509(cert));
    }
    // Reaching the end of the file also shows up as a null result with an error queued, so the
    // queue is emptied after a normal read too.
    ERR_clear_error();
    if (r->certs.empty()) {
      r->error = core::Error::New(fmt::format("tls: no certificate in the system roots {}", file));
    }
    return r;
  }();
  return *roots;
}

core::Status AddPEMs(X509_STORE* store, const std::vector<std::string>& pems, const char* what) {
  for (const auto& pem : pems) {
    auto certs = ParsePEMCertificates(pem);
    if (!certs) return core::Fail(core::Error::Wrap(fmt::format("tls: {}", what), certs.error()));
    for (const auto& c : *certs) X509_STORE_add_cert(store, c.get());
  }
  ERR_clear_error();  // duplicates are not an error
  return core::Ok();
}

core::Error BadConfig(std::string_view what) {
  return core::Error::New(fmt::format("tls: {}", what));
}

int CertVerifyCallback(X509_STORE_CTX* x, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* vs = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, VerifyStateIndex())) : nullptr;
  if (vs == nullptr) return 0;
  if (vs->verify_chain) {
    if (X509_verify_cert(x) <= 0) {
      int code = X509_STORE_CTX_get_error(x);
      vs->error = CertificateVerificationFailure(code);
      return 0;
    }
  } else {
    // OpenSSL takes the connection's verify result from this store context, so a skipped chain
    // check has to record success itself.
    X509_STORE_CTX_set_error(x, X509_V_OK);
  }
  if (vs->verify_peer) {
    TLSConfig::RawCerts raw;
    X509* leaf = X509_STORE_CTX_get0_cert(x);
    raw.push_back(ToDER(leaf));
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x);
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      // The list the peer sent normally begins with the leaf, which is already in raw: [leaf, A]
      // must not become [leaf, leaf, A].
      if (i == 0 && X509_cmp(c, leaf) == 0) continue;
      raw.push_back(ToDER(c));
    }
    core::Status st = core::Ok();
    // OpenSSL's C code calls this function, and an exception must not unwind through those frames.
    try {
      st = vs->verify_peer(raw);
    } catch (...) {
      st = core::Fail("tls: certificate callback failed");
    }
    if (!st) {
      vs->error = st.error();
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

// Server preference: our first protocol that the client offers.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  // Both lists use the wire form, a length byte before each name. If ours is 2 h2 8 http/1.1 and
  // the client sends 8 http/1.1 2 h2, our h2 meets length 8 at j = 0, then 2 at j = 9, and wins
  // although the client listed it last. The result points into the client's buffer, here at offset
  // 10.
  const std::string& ours = static_cast<const TLSContext*>(arg)->alpn_wire;
  for (size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    size_t len = static_cast<unsigned char>(ours[i]);
    for (unsigned int j = 0; j < inlen; j += 1 + in[j]) {
      // A length byte that runs past the input ends the scan before memcmp could read beyond
      // inlen.
      if (j + 1 + in[j] > inlen) break;
      if (in[j] == len && std::memcmp(in + j + 1, ours.data() + i + 1, len) == 0) {
        *out = in + j + 1;
        *outlen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

core::Result<std::shared_ptr<const TLSContext>> Build(const TLSConfig& c, bool server) {
  auto out = std::make_shared<TLSContext>();
  out->server = server;
  out->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (out->ctx == nullptr)
    return core::Fail(BadConfig("cannot create context: " + DrainOpenSSLErrors()));
  SSL_CTX* ctx = out->ctx;

  // From here on, an early return frees ctx through the TLSContext destructor.
  if (c.max_version && *c.max_version < c.min_version) {
    return core::Fail(BadConfig("max_version is below min_version"));
  }
  SSL_CTX_set_min_proto_version(ctx, static_cast<int>(c.min_version));
  SSL_CTX_set_max_proto_version(ctx, c.max_version ? static_cast<int>(*c.max_version) : 0);
  uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (c.session_tickets_disabled) options |= SSL_OP_NO_TICKET;
  SSL_CTX_set_options(ctx, options);
  // No resumption in this program: clients keep no sessions, so servers send no tickets. That
  // also ends a server's handshake with the client's Finished, with nothing left to write.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);

  if (!c.certificates.empty()) {
    const TLSCertificate& own = c.certificates.front();
    if (SSL_CTX_use_certificate(ctx, own.Leaf()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, own.Key()) != 1) {
      return core::Fail(BadConfig("unusable certificate: " + DrainOpenSSLErrors()));
    }
    for (const auto& extra : own.Chain()) {
      if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
        return core::Fail(BadConfig("unusable chain certificate: " + DrainOpenSSLErrors()));
      }
    }
  } else if (server) {
    return core::Fail(BadConfig("no certificate configured for the server"));
  }

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return core::Fail(BadConfig("out of memory"));
  SSL_CTX_set_cert_store(ctx, store);  // owned by ctx from here
  if (server) {
    if (auto st = AddPEMs(store, c.client_ca_pems, "client CA"); !st) return core::Fail(st.error());
  } else {
    if (c.use_system_roots) {
      const SystemRoots& roots = LoadSystemRoots();
      for (const auto& cert : roots.certs) X509_STORE_add_cert(store, cert.get());
      if (!roots.dir.empty()) X509_STORE_load_path(store, roots.dir.c_str());
      ERR_clear_error();
    }
    if (auto st = AddPEMs(store, c.root_pems, "root"); !st) return core::Fail(st.error());
  }

  // A client keeps SSL_VERIFY_PEER even with insecure_skip_verify, because a zero from
  // CertVerifyCallback must still end the handshake when verify_peer refuses. For a server the
  // mode settles only whether a certificate is requested and required; kRequest and kVerifyIfGiven
  // look the same here, and the callback tells them apart by verify_chain.
  int mode = SSL_VERIFY_PEER;
  if (server) {
    switch (c.client_auth) {
      case ClientAuth::kNone:
        mode = SSL_VERIFY_NONE;
        break;
      case ClientAuth::kRequest:
      case ClientAuth::kVerifyIfGiven:
        mode = SSL_VERIFY_PEER;
        break;
      case ClientAuth::kRequireAny:
      case ClientAuth::kRequireAndVerify:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, CertVerifyCallback, nullptr);

  for (const auto& proto : c.alpn) {
    if (proto.empty() || proto.size() > 255) return core::Fail(BadConfig("invalid ALPN protocol"));
    out->alpn_wire += static_cast<char>(proto.size());
    out->alpn_wire += proto;
  }
  if (!out->alpn_wire.empty()) {
    if (server) {
      // The callback gets a bare pointer, so the TLSContext has to outlive the handshakes made
      // from its ctx.
      SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, out.get());
    } else if (SSL_CTX_set_alpn_protos(
                   ctx, reinterpret_cast<const unsigned char*>(out->alpn_wire.data()),
                   static_cast<unsigned int>(out->alpn_wire.size())) != 0) {
      return core::Fail(BadConfig("cannot set ALPN: " + DrainOpenSSLErrors()));
    }
  }
  return std::shared_ptr<const TLSContext>(std::move(out));
}

}  // namespace

TLSContext::~TLSContext() {
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

core::Result<std::shared_ptr<const TLSContext>> ContextFor(const TLSConfig& config, bool server) {
  TLSContextCache& cache = TLSConfigAccess::Cache(config);
  // Held during Build, so threads racing for the first use wait and share one context. A failed
  // build leaves the slot empty, and the next call tries again.
  std::lock_guard lock(cache.mu);
  auto& slot = server ? cache.server : cache.client;
  if (!slot) {
    auto built = Build(config, server);
    if (!built) return built;
    slot = std::move(*built);
  }
  return slot;
}

int VerifyStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Empties the calling thread's error queue, oldest first, into one line. A reason already
// contained in the text is dropped, so the same one queued twice appears once; an empty queue
// gives an empty string.
std::string DrainOpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string text = reason ? reason : fmt::format("error {:#x}", e);
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// The reason goes both into the payload and into the text, for example "certificate verification
// failed: certificate has expired". Passing ErrCertificateVerification() along lets callers match
// the error without parsing it.
core::Error CertificateVerificationFailure(int x509_error) {
  std::string reason = X509_verify_cert_error_string(x509_error);
  return core::Error::Make(CertificateVerificationError{x509_error, reason},
                           fmt::format("{}: {}", ErrCertificateVerification().Text(), reason),
                           ErrCertificateVerification());
}

}  // namespace detail

// Reports the outcome of the single load, so a failure stays for the life of the process.
core::Status CheckSystemRoots() {
  const auto& roots = detail::LoadSystemRoots();
  if (roots.error) return core::Fail(*roots.error);
  return core::Ok();
}

}  // namespace movra::net
