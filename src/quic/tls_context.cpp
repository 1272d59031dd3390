/*
 * Turns a TLS configuration into GnuTLS state that QUIC connections share, and judges the peer
 * once a handshake has run. New builds a context and has Load check the configuration, then fill
 * the priority and credential handles. NewSession makes one session per call from those handles,
 * without changing the context. VerifyPeer works on the certificates the peer presented, while
 * CheckEstablished reads the negotiated results into a connection state. Both end by running a
 * callback from the configuration, if one is set, and its status becomes theirs.
 */
#include "quic/tls_context.h"

#include <fmt/core.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>

#include "core/secure_zero.h"
#include "net/addr.h"
#include "quic/errors.h"

namespace movra::quic::detail {
namespace {

// TLS 1.3 only, the AEADs QUIC defines, no middlebox compatibility records (RFC 9001 8.4).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

core::Error GnuTLSError(std::string_view what, int rv) {
  return core::Error::New(fmt::format("quic tls: {}: {}", what, gnutls_strerror(rv)));
}

// Borrows the bytes of s without copying, so the string must outlive the datum. The const_cast
// only satisfies GnuTLS's field type.
gnutls_datum_t Datum(std::string_view s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned int>(s.size())};
}

// The leaf, its chain and its key as PEM, the form GnuTLS loads. The key text is secret: the
// caller zeroes it.
core::Status ToPEM(const net::TLSCertificate& cert, std::string* chain, std::string* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) return core::Fail("quic tls: out of memory");
  // Moves everything written so far into out and empties the BIO, so that the key text drained
  // second does not begin with the chain.
  auto drain = [&](std::string* out) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    out->assign(data, static_cast<size_t>(n));
    // The memory BIO holds a copy of the key too; wipe it before it is reused or freed.
    if (n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
    (void)BIO_reset(bio.get());
  };
  // The leaf goes first because GnuTLS takes the first certificate in the list as the one that
  // matches the key.
  if (PEM_write_bio_X509(bio.get(), cert.Leaf()) != 1)
    return core::Fail("quic tls: bad certificate");
  for (const auto& extra : cert.Chain()) {
    if (PEM_write_bio_X509(bio.get(), extra.get()) != 1) {
      return core::Fail("quic tls: bad certificate chain");
    }
  }
  drain(chain);
  // No cipher and no passphrase are given, so the key is written as unencrypted PEM.
  if (PEM_write_bio_PrivateKey(bio.get(), cert.Key(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Fail("quic tls: bad private key");
  }
  drain(key);
  return core::Ok();
}

}  // namespace

core::Result<std::shared_ptr<TLSContext>> TLSContext::New(const net::TLSConfig& config,
                                                          bool server) {
  // The pointer owns the context before Load runs, so a failure halfway still releases through the
  // destructor whatever was allocated.
  std::shared_ptr<TLSContext> ctx(new TLSContext(config, server));
  if (auto st = ctx->Load(); !st) return core::Fail(st.error());
  return ctx;
}

TLSContext::~TLSContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

core::Status TLSContext::Load() {
  if (config_.alpn.empty())
    return core::Fail("quic tls: an application protocol (ALPN) is required");
  for (const auto& p : config_.alpn) {
    // ALPN puts the length of each name in a single byte and forbids empty names, which gives the
    // range 1 to 255.
    if (p.empty() || p.size() > 255) return core::Fail("quic tls: invalid application protocol");
  }
  // An unset maximum passes; one below TLS 1.3 could never complete a handshake under kPriority.
  if (config_.max_version && *config_.max_version < net::TLSVersion::kTLS13) {
    return core::Fail("quic tls: QUIC needs TLS 1.3");
  }
  if (server_ && config_.certificates.empty()) {
    return core::Fail("quic tls: a server needs a certificate");
  }
  if (!server_) {
    verify_chain_ = !config_.insecure_skip_verify;
    verify_name_ = config_.server_name;
    if (auto st = net::ValidateHost(verify_name_); !st) return st;
    if (verify_chain_ && verify_name_.empty()) {
      return core::Fail("quic tls: a server name or insecure_skip_verify is required");
    }
    // SNI carries DNS names only, so an IP literal is still kept for verification but is not sent.
    send_sni_ = !verify_name_.empty() && !net::IsIPLiteral(verify_name_);
  } else {
    // With kRequest and kRequireAny a client certificate is not checked against the roots; only
    // the configured callbacks get to judge it.
    verify_chain_ = config_.client_auth == net::ClientAuth::kVerifyIfGiven ||
                    config_.client_auth == net::ClientAuth::kRequireAndVerify;
  }

  const char* where = nullptr;
  if (int rv = gnutls_priority_init(&priority_, kPriority, &where); rv < 0) {
    // Cleared so that the destructor does not release a handle that was never set up; cred_ is
    // treated the same way below.
    priority_ = nullptr;
    return core::Fail(GnuTLSError("priority", rv));
  }
  if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv < 0) {
    cred_ = nullptr;
    return core::Fail(GnuTLSError("credentials", rv));
  }
  if (!config_.certificates.empty()) {
    std::string chain, key;
    auto st = ToPEM(config_.certificates.front(), &chain, &key);
    int rv = 0;
    if (st) {
      gnutls_datum_t c = Datum(chain), k = Datum(key);
      rv = gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    }
    // Wiped before either result is looked at, so that the error returns below do not leave the
    // key text behind.
    core::SecureZero(key);
    if (!st) return st;
    if (rv < 0) return core::Fail(GnuTLSError("certificate", rv));
  }
  const auto& roots = server_ ? config_.client_ca_pems : config_.root_pems;
  if (verify_chain_ && !server_ && config_.use_system_roots) {
    if (int rv = gnutls_certificate_set_x509_system_trust(cred_); rv < 0) {
      return core::Fail(GnuTLSError("system roots", rv));
    }
  }
  for (const auto& pem : roots) {
    gnutls_datum_t d = Datum(pem);
    // On success the return value is the number of certificates loaded, so only a negative one is
    // an error.
    if (int rv = gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_PEM); rv < 0) {
      return core::Fail(GnuTLSError("roots", rv));
    }
  }
  return core::Ok();
}

core::Result<gnutls_session_t> TLSContext::NewSession(void* app_ptr) const {
  gnutls_session_t s = nullptr;
  // No resumption at all: no tickets are issued or kept, so no 0-RTT either.
  unsigned flags =
      (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (int rv = gnutls_init(&s, flags); rv < 0) return core::Fail(GnuTLSError("session", rv));
  // Until the final return this function owns s, so each later error must go through here to free
  // it. On success the caller takes over the session and must deinit it.
  auto fail = [&](std::string_view what, int rv) {
    gnutls_deinit(s);
    return core::Fail(GnuTLSError(what, rv));
  };
  int rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(s)
                   : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("quic session", GNUTLS_E_INTERNAL_ERROR);
  // The ngtcp2 callbacks installed above read this pointer back as an ngtcp2_crypto_conn_ref, so
  // app_ptr must point to one that stays valid while the session is in use.
  gnutls_session_set_ptr(s, app_ptr);
  if ((rv = gnutls_priority_set(s, priority_)) < 0) return fail("priority", rv);
  // GnuTLS keeps a reference to the credentials instead of a copy, so this context must outlive
  // its sessions.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) < 0) {
    return fail("credentials", rv);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : config_.alpn) protos.push_back(Datum(p));
  // Without a common protocol the handshake fails. On a server its own order decides: with "a",
  // "b" here and "b", "a" from the client, "a" is chosen.
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (server_ ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                      alpn_flags)) < 0) {
    return fail("alpn", rv);
  }
  if (server_) {
    gnutls_certificate_request_t req = GNUTLS_CERT_IGNORE;
    switch (config_.client_auth) {
      case net::ClientAuth::kNone:
        break;
      case net::ClientAuth::kRequest:
      // Asks for a certificate but lets the client go without one. What sets the two modes apart
      // is verify_chain_, which VerifyPeer consults.
      case net::ClientAuth::kVerifyIfGiven:
        req = GNUTLS_CERT_REQUEST;
        break;
      case net::ClientAuth::kRequireAny:
      case net::ClientAuth::kRequireAndVerify:
        req = GNUTLS_CERT_REQUIRE;
        break;
    }
    gnutls_certificate_server_set_request(s, req);
  } else if (send_sni_) {
    if ((rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, verify_name_.data(),
                                     verify_name_.size())) < 0) {
      return fail("server name", rv);
    }
  }
  return s;
}

core::Status TLSContext::VerifyPeer(gnutls_session_t session) const {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  net::TLSConfig::RawCerts raw;
  for (unsigned i = 0; certs && i < count; ++i)
    raw.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (verify_chain_ && !raw.empty()) {
    unsigned status = 0;
    // A null name skips the host match: a server has no host name to expect from its client.
    const char* name = server_ || verify_name_.empty() ? nullptr : verify_name_.c_str();
    if (int rv = gnutls_certificate_verify_peers3(session, name, &status); rv < 0) {
      // A negative result means the check itself could not be completed; it is turned into a
      // rejection so that it ends in the same error as a bad chain.
      status = GNUTLS_CERT_INVALID;
    }
    if (status != 0) {
      gnutls_datum_t text{};
      std::string reason = "certificate rejected";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        reason.assign(reinterpret_cast<char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return core::Fail(core::Error::Make(net::CertificateVerificationError{0, reason},
                                          "certificate verification failed: " + reason,
                                          net::ErrCertificateVerification()));
    }
  }
  // Runs even when chain verification is off, and raw may then be empty if the peer presented
  // nothing.
  if (config_.verify_peer_certificate) return config_.verify_peer_certificate(raw);
  return core::Ok();
}

core::Status TLSContext::CheckEstablished(gnutls_session_t session,
                                          net::TLSConnectionState* state) const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || proto.size == 0) {
    return core::Fail(ErrNoApplicationProtocol());
  }
  state->alpn.assign(reinterpret_cast<char*>(proto.data), proto.size);
  if (std::find(config_.alpn.begin(), config_.alpn.end(), state->alpn) == config_.alpn.end()) {
    return core::Fail(ErrNoApplicationProtocol());
  }
  // kPriority enables no other version, so there is nothing to query.
  state->version = net::TLSVersion::kTLS13;
  if (const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(session))) {
    state->cipher = cipher;
  }
  if (server_) {
    char name[256];
    size_t len = sizeof(name);
    unsigned type = 0;
    // A missing name, or one that does not fit the buffer, is no error: server_name is just left
    // as it was.
    if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
      state->server_name.assign(name, strnlen(name, len));
    }
  } else {
    state->server_name = verify_name_;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  for (unsigned i = 0; certs && i < count; ++i) {
    state->peer_certificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  // Comes last so that the callback sees the state completely filled in.
  if (config_.verify_connection) return config_.verify_connection(*state);
  return core::Ok();
}

}  // namespace movra::quic::detail
