// A relay for tests of the managed transport: a TLS listener on loopback (a throw-away
// self-signed certificate) that speaks the binary admission exchange and the one-byte probe.
//
// A connection's first byte chooses: 2 is an admission (the relay sends a fresh 32-byte
// challenge, reads the token and the device's signature over the admission digest, and answers
// 1 when the token is allowed and signed by the key it was allowed for, else 0 and closes); 1 is a
// probe (answered with the probe answer, then closed). Two admitted connections whose tokens were
// allowed under the same pair name (by Allow or by the directory hook) are joined: each one's bytes
// are copied to the other until either ends. Scripted faults: a fixed verdict, or closing or going
// silent right after the challenge. Every connection the relay ends is logged with a reason word
// (info; a finished probe at debug), never with a secret.
//
// Thread safety: every method may be called from any thread while connections are served.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "net/conn.h"
#include "net/tcp.h"

namespace movra::admitrelay {

struct Options {
  // The IPv4 address to listen on. Tests that run the relay inside a network namespace of their
  // own name an address there.
  std::string host = "127.0.0.1";
  uint16_t port = 0;               // 0: chosen by the system
  std::optional<uint8_t> verdict;  // answer this verdict to every admission, whatever it holds
  bool close_after_challenge = false;
  bool stall_after_challenge = false;  // send the challenge, then hold the connection silently
  uint8_t probe_answer = 1;
  bool answer_probes = true;  // false: read the probe byte and close without an answer
  // A managed relay's directory, asked about every token that Allow did not name: the key the
  // admission must be signed with and the pair name, or nullopt to refuse. Called on the
  // connection's thread without the relay's lock.
  std::function<std::optional<std::pair<std::vector<uint8_t>, std::string>>(const std::string&)>
      directory;
};

class AdmitRelay {
 public:
  static core::Result<std::unique_ptr<AdmitRelay>> Start(Options options = {});
  ~AdmitRelay();

  // "host:port".
  std::string Address() const;
  // Admits token when signed by public_key (32 bytes); connections of the same pair meet.
  void Allow(std::string token, std::vector<uint8_t> public_key, std::string pair);
  void SetOptions(Options options);

  int Admissions() const { return admissions_.load(); }
  int Refusals() const { return refusals_.load(); }
  int Probes() const { return probes_.load(); }
  // The token lengths that devices announced, in order of arrival.
  std::vector<size_t> TokenLengths() const;

  void Close();

 private:
  AdmitRelay() = default;
  void Serve(net::ConnPtr conn);
  void Admit(const net::ConnPtr& conn);
  // a waited `waited` for b.
  void Join(const net::ConnPtr& a, const net::ConnPtr& b, const std::string& pair,
            net::Clock::duration waited);
  // Why a connection ends: a reason word, what ended it (if anything), its pair once admitted,
  // and how long the first of a joined pair waited for the second.
  struct Why {
    std::string_view reason;
    const core::Error* error = nullptr;
    std::string_view pair;
    std::optional<net::Clock::duration> waited;
  };
  // Logs why conn ends (at level), unless the whole relay is closing, then cuts it. Nothing
  // secret is logged.
  void End(const net::ConnPtr& conn, const Why& why, core::Level level = core::Level::kInfo);

  struct Allowed {
    std::vector<uint8_t> key;
    std::string pair;
  };

  std::string host_;  // as Start was given it; SetOptions does not move the listener
  std::shared_ptr<net::TCPListener> tcp_;
  std::shared_ptr<const void> tls_config_;  // net::TLSConfig, kept opaque here
  std::thread acceptor_;

  mutable std::mutex mu_;
  Options options_;
  std::map<std::string, Allowed> allowed_;
  struct Waiting {
    net::ConnPtr conn;
    net::Clock::time_point since;  // its admission
  };
  std::map<std::string, Waiting> waiting_;  // by pair
  std::vector<net::ConnPtr> open_;
  std::vector<std::thread> threads_;
  std::vector<size_t> token_lengths_;
  bool closed_ = false;

  std::atomic<int> admissions_{0}, refusals_{0}, probes_{0};
};

}  // namespace movra::admitrelay
