// A stand-in for Google's OAuth endpoints for tests: an HTTPS server on loopback (a throw-away CA)
// with the authorization page and the token endpoint that the control server exchanges codes at.
//
// The authorization page plays the user: with an account set it redirects to the request's
// redirect address with the state and a fresh code; without one, with "error=access_denied".
// A code is good once, for the client ID and redirect address it was issued for, and the token
// endpoint answers it with the account's "sub", "email" and "email_verified".
//
// Thread safety: every method may be called from any thread while requests are served.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace movra::controlserver {

// Query text helpers for the sign-in addresses: percent-encoding of every byte but the
// unreserved ones, and decoding of "a=b&c=d" (with "+" as a space) into name-value pairs.
std::string PercentEncode(std::string_view text);
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

struct GoogleAccount {
  std::string sub;
  std::string email;
  bool email_verified = true;
};

class FakeGoogle {
 public:
  static core::Result<std::unique_ptr<FakeGoogle>> Start(std::string client_id);
  ~FakeGoogle();

  // "https://127.0.0.1:<port>/token" and the CA certificate to trust for it.
  std::string TokenEndpoint() const;
  std::string CAPem() const;
  // nullopt: the user refuses access.
  void SetAccount(std::optional<GoogleAccount> account);

  // Plays the browser: sends the request of an authorization address on Google's host to this
  // server instead and returns the address it redirects to.
  core::Result<std::string> Authorize(const std::string& authorization_url) const;

 private:
  struct Impl;
  FakeGoogle();
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra::controlserver
