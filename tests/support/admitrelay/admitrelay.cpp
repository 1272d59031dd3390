#include "admitrelay/admitrelay.h"

#include <openssl/rand.h>

#include "controlauth/ed25519.h"
#include "managedtransport/managedtransport.h"
#include "net/io.h"
#include "net/tls.h"
#include "testca/testca.h"

namespace movra::admitrelay {

core::Result<std::unique_ptr<AdmitRelay>> AdmitRelay::Start(Options options) {
  auto issued = testca::SelfSigned({.common_name = "admit relay", .ip_addresses = {options.host}});
  if (!issued) return core::Fail(issued.error());
  auto cert = net::TLSCertificate::FromPEM(issued->cert_pem, issued->key_pem);
  if (!cert) return core::Fail(cert.error());
  auto config = std::make_shared<net::TLSConfig>();
  config->min_version = net::TLSVersion::kTLS13;
  config->certificates = {*cert};
  auto tcp = net::TCPListener::Listen(options.host + ":" + std::to_string(options.port));
  if (!tcp) return core::Fail(tcp.error());

  std::unique_ptr<AdmitRelay> relay(new AdmitRelay());
  relay->options_ = options;
  relay->host_ = options.host;
  relay->tcp_ = *tcp;
  relay->tls_config_ = config;
  AdmitRelay* self = relay.get();
  relay->acceptor_ = std::thread([self, config] {
    for (;;) {
      auto accepted = self->tcp_->Accept();
      if (!accepted) return;
      auto tls = net::TLSConn::Server(*accepted, *config);
      if (!tls) {
        (void)(*accepted)->Close();
        continue;
      }
      net::ConnPtr conn = *tls;
      std::lock_guard lock(self->mu_);
      if (self->closed_) {
        (void)conn->Close();
        return;
      }
      self->open_.push_back(conn);
      self->threads_.emplace_back([self, conn] { self->Serve(conn); });
    }
  });
  return relay;
}

AdmitRelay::~AdmitRelay() { Close(); }

std::string AdmitRelay::Address() const { return host_ + ":" + std::to_string(tcp_->Port()); }

void AdmitRelay::Allow(std::string token, std::vector<uint8_t> public_key, std::string pair) {
  std::lock_guard lock(mu_);
  allowed_[std::move(token)] = Allowed{std::move(public_key), std::move(pair)};
}

void AdmitRelay::SetOptions(Options options) {
  std::lock_guard lock(mu_);
  options_ = options;
}

std::vector<size_t> AdmitRelay::TokenLengths() const {
  std::lock_guard lock(mu_);
  return token_lengths_;
}

void AdmitRelay::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& c : open_) {
      if (auto* tls = dynamic_cast<net::TLSConn*>(c.get())) {
        (void)tls->Abort();
      } else {
        (void)c->Close();
      }
    }
  }
  (void)tcp_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

void AdmitRelay::Serve(net::ConnPtr conn) {
  conn->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
  uint8_t first = 0;
  if (!net::ReadFull(*conn, std::span(&first, 1))) return;
  if (first == managedtransport::kProbeByte) {
    probes_.fetch_add(1);
    Options options;
    {
      std::lock_guard lock(mu_);
      options = options_;
    }
    if (options.answer_probes) {
      (void)net::WriteAll(*conn, std::span(&options.probe_answer, 1));
    }
    if (auto* tls = dynamic_cast<net::TLSConn*>(conn.get())) (void)tls->Abort();
    return;
  }
  if (first == managedtransport::kAdmissionRequest) Admit(conn);
}

void AdmitRelay::Admit(const net::ConnPtr& conn) {
  Options options;
  {
    std::lock_guard lock(mu_);
    options = options_;
  }
  std::array<uint8_t, managedtransport::kChallengeSize> challenge{};
  RAND_bytes(challenge.data(), static_cast<int>(challenge.size()));
  if (!net::WriteAll(*conn, challenge)) return;
  if (options.close_after_challenge) {
    if (auto* tls = dynamic_cast<net::TLSConn*>(conn.get())) (void)tls->Abort();
    return;
  }
  if (options.stall_after_challenge) {
    conn->SetDeadline(std::nullopt);
    uint8_t sink[256];
    while (conn->Read(sink)) {
    }
    return;
  }
  uint8_t len_bytes[2];
  if (!net::ReadFull(*conn, len_bytes)) return;
  const size_t len = (size_t{len_bytes[0]} << 8) | len_bytes[1];
  {
    std::lock_guard lock(mu_);
    token_lengths_.push_back(len);
  }
  std::vector<uint8_t> token(len);
  std::array<uint8_t, controlauth::kEd25519SignatureSize> signature{};
  if (!net::ReadFull(*conn, token) || !net::ReadFull(*conn, signature)) return;

  uint8_t verdict = 0;
  std::string pair;
  std::optional<Allowed> allowed;
  const std::string token_text(token.begin(), token.end());
  {
    std::lock_guard lock(mu_);
    auto it = allowed_.find(token_text);
    if (it != allowed_.end()) allowed = it->second;
  }
  if (!allowed && options.directory) {
    if (auto found = options.directory(token_text)) {
      allowed = Allowed{std::move(found->first), std::move(found->second)};
    }
  }
  if (allowed) {
    const auto digest = managedtransport::RelayAdmissionDigest(challenge, token);
    if (controlauth::Ed25519Verify(allowed->key, digest, signature)) {
      verdict = 1;
      pair = allowed->pair;
    }
  }
  if (options.verdict) verdict = *options.verdict;
  if (!net::WriteAll(*conn, std::span(&verdict, 1)) || verdict != 1) {
    refusals_.fetch_add(verdict != 1 ? 1 : 0);
    return;
  }
  admissions_.fetch_add(1);
  conn->SetDeadline(std::nullopt);

  net::ConnPtr partner;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(pair);
    if (it == waiting_.end()) {
      waiting_[pair] = conn;
      return;  // the partner's thread joins them
    }
    partner = it->second;
    waiting_.erase(it);
  }
  Join(partner, conn);
}

void AdmitRelay::Join(const net::ConnPtr& a, const net::ConnPtr& b) {
  auto copy = [](const net::ConnPtr& from, const net::ConnPtr& to) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0) break;
      if (!net::WriteAll(*to, std::span(buf.data(), *n))) break;
    }
    // Ends the other direction too, without a close alert: the devices see their stream end.
    if (auto* tls = dynamic_cast<net::TLSConn*>(to.get())) (void)tls->Abort();
    if (auto* tls = dynamic_cast<net::TLSConn*>(from.get())) (void)tls->Abort();
  };
  std::thread back([&] { copy(b, a); });
  copy(a, b);
  back.join();
}

}  // namespace movra::admitrelay
