/*
 * Runs a local HTTPS server that plays both halves of an OAuth code sign-in and shares one
 * mutex-guarded state between them. The authorization route stores a fresh code with a copy of the
 * current account and the redirect address; the token route looks that code up, checks the form
 * against it and answers with the copied account as JSON. Authorize drives the first route as a
 * client and hands back the redirect unfollowed, so the caller must take the code from it and
 * exchange it at the token endpoint.
 */
#include "tests/support/controlserver/fakegoogle.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/random.h"
#include "fakedir/server.h"
#include "tests/support/controlserver/internal.h"

namespace movra::controlserver {

namespace {

constexpr std::string_view kGoogleAuthorization = "https://accounts.google.com/o/oauth2/v2/auth?";
constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";

// The first match wins when a name is repeated. An absent name gives the same empty string as an
// empty value, so callers can't tell the two apart.
std::string First(const std::vector<std::pair<std::string, std::string>>& q,
                  std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

struct FakeGoogle::Impl {
  std::unique_ptr<fakedir::TestServer> server;
  std::string client_id;
  mutable std::mutex mu;
  std::optional<GoogleAccount> account;
  // Holds a copy of the account, so a later SetAccount doesn't change what an already issued code
  // yields.
  struct Issued {
    GoogleAccount account;
    std::string redirect_uri;
  };
  std::map<std::string, Issued> codes;
};

FakeGoogle::FakeGoogle() : impl_(std::make_unique<Impl>()) {}
FakeGoogle::~FakeGoogle() {
  // The route handlers hold a raw pointer to Impl. Members are destroyed in reverse order, so
  // without this stop the codes and the mutex would go before the server that uses them.
  if (impl_->server) impl_->server->Stop();
}

core::Result<std::unique_ptr<FakeGoogle>> FakeGoogle::Start(std::string client_id) {
  auto server = fakedir::TestServer::Start();
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<FakeGoogle> self(new FakeGoogle());
  // Impl lives on the heap, so this pointer stays valid in the handlers when the owning FakeGoogle
  // pointer is moved to the caller.
  Impl* impl = self->impl_.get();
  impl->server = std::move(*server);
  impl->client_id = std::move(client_id);
  impl->server->Route(
      "GET", std::string(kAuthorizationPath), [impl](const fakedir::RecordedRequest& r) {
        size_t q = r.target.find('?');
        auto query =
            ParseQuery(q == std::string::npos ? "" : std::string_view(r.target).substr(q + 1));
        const std::string redirect = First(query, "redirect_uri");
        const std::string state = First(query, "state");
        if (First(query, "response_type") != "code" ||
            First(query, "client_id") != impl->client_id || redirect.empty() || state.empty()) {
          return fakedir::Reply{.status = 400, .body = R"({"error":"invalid_request"})"};
        }
        // ParseQuery has decoded the state, so it must be encoded again: "a b" goes out as
        // "a%20b".
        std::string location = redirect + "?state=" + PercentEncode(state);
        std::lock_guard lock(impl->mu);
        if (impl->account) {
          std::string code = core::RandomToken();
          impl->codes[code] = Impl::Issued{*impl->account, redirect};
          location += "&code=" + PercentEncode(code);
        } else {
          location += "&error=access_denied";
        }
        return fakedir::Reply{.status = 302, .headers = {{"Location", location}}};
      });
  impl->server->Route("POST", "/token", [impl](const fakedir::RecordedRequest& r) {
    auto form = ParseQuery(r.body);
    std::lock_guard lock(impl->mu);
    auto it = impl->codes.find(First(form, "code"));
    // The end check must come first, because the last comparison dereferences the iterator.
    bool ok = it != impl->codes.end() && First(form, "grant_type") == "authorization_code" &&
              First(form, "client_id") == impl->client_id &&
              First(form, "redirect_uri") == it->second.redirect_uri;
    if (it != impl->codes.end()) {
      // A code is used up by its first exchange, good or not.
      if (!ok) {
        impl->codes.erase(it);
        return fakedir::Reply{.status = 400, .body = R"({"error":"invalid_grant"})"};
      }
    }
    if (!ok) return fakedir::Reply{.status = 400, .body = R"({"error":"invalid_grant"})"};
    nlohmann::json j{{"sub", it->second.account.sub},
                     {"email", it->second.account.email},
                     {"email_verified", it->second.account.email_verified}};
    // Erasing invalidates the iterator, so the JSON is built before this.
    impl->codes.erase(it);
    return fakedir::Reply{.status = 200, .body = j.dump()};
  });
  return self;
}

std::string FakeGoogle::TokenEndpoint() const { return impl_->server->URL() + "/token"; }
std::string FakeGoogle::CAPem() const { return impl_->server->CACertPEM(); }

void FakeGoogle::SetAccount(std::optional<GoogleAccount> account) {
  std::lock_guard lock(impl_->mu);
  impl_->account = std::move(account);
}

core::Result<std::string> FakeGoogle::Authorize(const std::string& authorization_url) const {
  if (!authorization_url.starts_with(kGoogleAuthorization)) {
    return std::unexpected(core::Error::New("not an authorization address on Google's host"));
  }
  // The prefix ends in "?", so that is put back: "...auth?x=1" becomes "/o/oauth2/v2/auth?x=1".
  std::string target =
      std::string(kAuthorizationPath) + "?" + authorization_url.substr(kGoogleAuthorization.size());
  httplib::SSLClient client("127.0.0.1", impl_->server->Port());
  const std::string pem = CAPem();
  X509_STORE* store = X509_STORE_new();
  // The BIO reads from the string's own memory, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store keeps its own reference to the certificate; this drops the one from the read.
    X509_free(cert);
  }
  BIO_free(bio);
  // The client takes ownership of the store, so it isn't freed here.
  client.set_ca_cert_store(store);
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto res = client.Get(target);
  if (!res) return std::unexpected(core::Error::New("authorization page unreachable"));
  if (res->status != 302 || !res->has_header("Location")) {
    return std::unexpected(core::Error::New("authorization refused: " + res->body));
  }
  return res->get_header_value("Location");
}

}  // namespace movra::controlserver
