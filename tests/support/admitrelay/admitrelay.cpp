/*
 * Runs a TLS 1.3 listener for tests whose acceptor thread gives each accepted connection a thread
 * of its own. That thread reads one byte and then either answers a probe or runs the admission
 * exchange. The first admitted connection of a pair is parked in waiting_ and its thread returns;
 * the second one's thread takes it out and copies bytes both ways until one side stops. mu_ guards
 * the shared tables and options, and the serving threads release it before network calls and
 * before the directory hook. Close joins the serving threads, so it must not be called from one of
 * them.
 */
#include "admitrelay/admitrelay.h"

#include <openssl/rand.h>

#include "controlauth/ed25519.h"
#include "core/log.h"
#include "managedtransport/managedtransport.h"
#include "net/io.h"
#include "net/tls.h"
#include "testca/testca.h"

namespace movra::admitrelay {
namespace {

constexpr std::string_view kLogClosed = "测试中继断开连接";

// Cuts conn at its transport, without a TLS closing alert: the device sees its stream end.
void Cut(const net::ConnPtr& conn) {
  if (auto* tls = dynamic_cast<net::TLSConn*>(conn.get())) {
    (void)tls->Abort();
  } else {
    (void)conn->Close();
  }
}

}  // namespace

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
  // The threads hold a plain pointer. The relay lives on the heap, so handing the unique_ptr to
  // the caller does not move it, and the destructor joins the threads through Close before the
  // members go.
  AdmitRelay* self = relay.get();
  relay->acceptor_ = std::thread([self, config] {
    for (;;) {
      auto accepted = self->tcp_->Accept();
      if (!accepted) return;
      // A connection that cannot become a TLS one is closed and skipped; a failed Accept, in
      // contrast, ends the loop and the thread.
      auto tls = net::TLSConn::Server(*accepted, *config);
      if (!tls) {
        (void)(*accepted)->Close();
        continue;
      }
      net::ConnPtr conn = *tls;
      // Checking closed_ and adding to open_ and threads_ happen under one lock. Otherwise a
      // connection accepted while Close runs could miss both the cut and the join.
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
    // A second call, such as the destructor's after an explicit Close, returns here.
    if (closed_) return;
    closed_ = true;
    // One record for all: what the connections' own threads see after this is its consequence.
    core::LogInfo(kLogClosed, {{"reason", "relay_closed"}, {"connections", open_.size()}});
    for (auto& c : open_) Cut(c);
  }
  (void)tcp_->Close();
  // The acceptor goes first because no other thread adds to threads_; once it is joined, the list
  // can no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but joined without it: a serving thread needs mu_ in End, so
      // joining while holding mu_ would deadlock. The second round finds the list empty and leaves
      // the loop.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

// Takes mu_ itself, so callers must not hold it. The lock is released again before logging and
// cutting.
void AdmitRelay::End(const net::ConnPtr& conn, const Why& why, core::Level level) {
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (!closed) {
    // -1 marks a connection that was never joined, so that a partner found at once can still show
    // 0.
    const int64_t waited_ms =
        why.waited ? std::chrono::duration_cast<std::chrono::milliseconds>(*why.waited).count()
                   : -1;
    core::DefaultLogger()->Log(
        level, kLogClosed,
        {{"reason", why.reason},
         {"remote", conn->RemoteAddr().String()},
         {"pair", why.pair},
         {"waited_ms", waited_ms},
         {"error", why.error != nullptr ? why.error->Text() : std::string()}});
  }
  Cut(conn);
}

void AdmitRelay::Serve(net::ConnPtr conn) {
  // One limit of 10 seconds covers the first byte and the whole admission exchange; Admit lifts it
  // for a stalled or an admitted connection.
  conn->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
  uint8_t first = 0;
  if (auto r = net::ReadFull(*conn, std::span(&first, 1)); !r) {
    return End(conn, {"no_request", &r.error()});
  }
  if (first == managedtransport::kProbeByte) {
    probes_.fetch_add(1);
    Options options;
    {
      std::lock_guard lock(mu_);
      options = options_;
    }
    if (options.answer_probes) {
      if (auto w = net::WriteAll(*conn, std::span(&options.probe_answer, 1)); !w) {
        return End(conn, {"probe_write_failed", &w.error()});
      }
    }
    // Probes come many a minute: their normal end is not worth an info record each.
    return End(conn, {"probe_done"}, core::Level::kDebug);
  }
  if (first != managedtransport::kAdmissionRequest) return End(conn, {"unknown_request"});
  Admit(conn);
}

void AdmitRelay::Admit(const net::ConnPtr& conn) {
  Options options;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, so a SetOptions call in the middle of the exchange affects later
    // connections and not this one.
    options = options_;
  }
  std::array<uint8_t, managedtransport::kChallengeSize> challenge{};
  RAND_bytes(challenge.data(), static_cast<int>(challenge.size()));
  if (auto w = net::WriteAll(*conn, challenge); !w) {
    return End(conn, {"challenge_write_failed", &w.error()});
  }
  if (options.close_after_challenge) return End(conn, {"scripted_close"});
  if (options.stall_after_challenge) {
    // Without lifting the deadline, the scripted silence would end after the 10 seconds set in
    // Serve. Incoming bytes are read and dropped, which lets this thread notice when the peer
    // ends.
    conn->SetDeadline(std::nullopt);
    uint8_t sink[256];
    for (;;) {
      auto r = conn->Read(sink);
      if (!r) return End(conn, {"stalled_ended", &r.error()});
    }
  }
  uint8_t len_bytes[2];
  if (auto r = net::ReadFull(*conn, len_bytes); !r) {
    return End(conn, {"answer_read_failed", &r.error()});
  }
  // Big-endian length: the bytes 0x01 0x2C give 256 + 44 = 300. Two bytes cap a token at 65535,
  // which bounds the buffer below.
  const size_t len = (size_t{len_bytes[0]} << 8) | len_bytes[1];
  {
    std::lock_guard lock(mu_);
    token_lengths_.push_back(len);
  }
  std::vector<uint8_t> token(len);
  std::array<uint8_t, controlauth::kEd25519SignatureSize> signature{};
  if (auto r = net::ReadFull(*conn, token); !r)
    return End(conn, {"answer_read_failed", &r.error()});
  if (auto r = net::ReadFull(*conn, signature); !r) {
    return End(conn, {"answer_read_failed", &r.error()});
  }

  uint8_t verdict = 0;
  std::string pair;
  std::optional<Allowed> allowed;
  const std::string token_text(token.begin(), token.end());
  {
    std::lock_guard lock(mu_);
    auto it = allowed_.find(token_text);
    // Copied out of the map, because the entry may be replaced by Allow once the lock is gone.
    if (it != allowed_.end()) allowed = it->second;
  }
  if (!allowed && options.directory) {
    if (auto found = options.directory(token_text)) {
      allowed = Allowed{std::move(found->first), std::move(found->second)};
    }
  }
  if (allowed) {
    // The digest covers this connection's challenge as well as the token, so a signature made for
    // another challenge does not verify.
    const auto digest = managedtransport::RelayAdmissionDigest(challenge, token);
    if (controlauth::Ed25519Verify(allowed->key, digest, signature)) {
      verdict = 1;
      pair = allowed->pair;
    }
  }
  // A scripted verdict wins over the checks. If it forces 1 for a token that failed them, pair
  // stays empty, and such connections meet each other under the empty name.
  if (options.verdict) verdict = *options.verdict;
  if (auto w = net::WriteAll(*conn, std::span(&verdict, 1)); !w) {
    refusals_.fetch_add(verdict != 1 ? 1 : 0);
    return End(conn, {"verdict_write_failed", &w.error(), pair});
  }
  if (verdict != 1) {
    refusals_.fetch_add(1);
    // Which check failed stays here: a refused device learns nothing more than the verdict.
    return End(conn, {allowed ? "refused_signature" : "refused_ticket"});
  }
  admissions_.fetch_add(1);
  // A parked or joined connection may stay idle for as long as the test likes.
  conn->SetDeadline(std::nullopt);

  Waiting partner;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(pair);
    if (it == waiting_.end()) {
      waiting_[pair] = Waiting{conn, net::Clock::now()};
      return;  // the partner's thread joins them
    }
    // Removed under the same lock as the lookup, so a third connection of this pair starts waiting
    // anew instead of joining a partner already taken.
    partner = std::move(it->second);
    waiting_.erase(it);
  }
  Join(partner.conn, conn, pair, net::Clock::now() - partner.since);
}

// Runs on the second connection's thread: a helper thread copies b to a while this one copies a to
// b. Whichever direction stops first ends both connections, which makes the other's pending read
// or write fail, so the join at the end returns.
void AdmitRelay::Join(const net::ConnPtr& a, const net::ConnPtr& b, const std::string& pair,
                      net::Clock::duration waited) {
  std::atomic<bool> ended{false};
  auto copy = [&](const net::ConnPtr& from, const net::ConnPtr& to) {
    std::vector<uint8_t> buf(64 * 1024);
    std::optional<core::Error> error;
    bool write_failed = false;
    for (;;) {
      auto n = from->Read(buf);
      if (!n) error = n.error();
      if (!n || *n == 0) break;
      if (auto w = net::WriteAll(*to, std::span(buf.data(), *n)); !w) {
        error = w.error();
        write_failed = true;
        break;
      }
    }
    // The first direction to stop ends both; the other one then only sees the consequence.
    if (ended.exchange(true)) return;
    const core::Error* cause = error ? &*error : nullptr;
    // A failed write is blamed on the receiving side and a failed or finished read on the sending
    // side; the opposite side is logged as partner_ended.
    if (write_failed) {
      End(to, {"write_failed", cause, pair, waited});
      End(from, {"partner_ended", nullptr, pair, waited});
    } else {
      End(from, {"ended", cause, pair, waited});
      End(to, {"partner_ended", nullptr, pair, waited});
    }
  };
  std::thread back([&] { copy(b, a); });
  copy(a, b);
  back.join();
}

}  // namespace movra::admitrelay
