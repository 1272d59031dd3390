// Google sign-in, the server's side: the authorization address for the device's browser, and the
// exchange of the code that the browser brought back for a sign-in or a linked account.

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <nlohmann/json.hpp>

#include "tests/support/controlserver/fakegoogle.h"
#include "tests/support/controlserver/internal.h"

namespace movra::controlserver {

namespace {

// Runs a two-step Google sign-in over the shared `google_attempts` map. `BeginGoogle` stores an
// attempt under the digest of a random state and answers with the browser address. `FinishGoogle`
// takes that attempt out, drops the lock while `Exchange` trades the code for a `GoogleIdentity`,
// then locks again to link the Google subject to an account or sign in with it. The device and
// redirect address fixed in the first step are the ones used in the second, so a finish without a
// matching begin is refused.
constexpr std::string_view kAuthorizationURL = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kCallbackPath = "/oauth/google/callback";
// Counts attempts of all devices together; expired ones are dropped before the count is tested.
constexpr size_t kMaxAttempts = 64;
constexpr size_t kMaxCode = 4096;
// Applied separately to connecting, reading and writing, so a whole exchange may take longer than
// this.
constexpr auto kExchangeTimeout = std::chrono::seconds(5);

// The device listens on 127.0.0.1 with a port of its own and this one path.
bool ValidRedirect(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (uri.size() > kMaxShortText || !uri.starts_with(kPrefix) || !uri.ends_with(kCallbackPath)) {
    return false;
  }
  std::string_view port =
      uri.substr(kPrefix.size(), uri.size() - kPrefix.size() - kCallbackPath.size());
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What `Exchange` hands back after its checks: `sub` is non-empty and bounded, `email` is
// normalised and valid in form.
struct GoogleIdentity {
  std::string sub;
  std::string email;
  // Stays false when the answer leaves the field out, which blocks a first sign-in but not that of
  // an account already linked.
  bool email_verified = false;
};

// Exchanges the code at the token endpoint (https on loopback, the configured CA trusted).
core::Result<GoogleIdentity> Exchange(const Options& o, const std::string& code,
                                      const std::string& redirect_uri) {
  constexpr std::string_view kScheme = "https://";
  std::string_view url = o.google_token_endpoint;
  if (!url.starts_with(kScheme)) return std::unexpected(core::Error::New("token endpoint"));
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  std::string authority(url.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  size_t colon = authority.rfind(':');
  // The port must be written out; there is no fallback to 443.
  if (colon == std::string::npos) return std::unexpected(core::Error::New("token endpoint"));
  std::string host = authority.substr(0, colon);
  int port = std::atoi(authority.c_str() + colon + 1);
  // `atoi` gives 0 for text that is no number, so the range test refuses that too.
  if (!IsLoopbackHost(host) || port <= 0 || port > 65535) {
    return std::unexpected(core::Error::New("token endpoint is not on loopback"));
  }
  httplib::SSLClient client(host, port);
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(o.google_ca_pem.data(), static_cast<int>(o.google_ca_pem.size()));
  // Reads certificates until none is left, so the PEM may hold several. The store takes its own
  // reference to each, hence the free after adding.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  client.set_ca_cert_store(store);  // the client's context owns it from here
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(kExchangeTimeout);
  client.set_read_timeout(kExchangeTimeout);
  client.set_write_timeout(kExchangeTimeout);
  httplib::Params form{{"grant_type", "authorization_code"},
                       {"code", code},
                       {"redirect_uri", redirect_uri},
                       {"client_id", o.google_client_id}};
  auto res = client.Post(path, form);
  if (!res || res->status != 200) return std::unexpected(core::Error::New("code refused"));
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // fails the next test.
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("sub") || !doc["sub"].is_string() ||
      !doc.contains("email") || !doc["email"].is_string()) {
    return std::unexpected(core::Error::New("token answer"));
  }
  GoogleIdentity id;
  id.sub = doc["sub"].get<std::string>();
  id.email = NormalEmail(doc["email"].get<std::string>());
  id.email_verified = doc.value("email_verified", false);
  // An empty subject must not get through: accounts without Google keep an empty `google_sub` and
  // would match it in `FinishGoogle`.
  if (id.sub.empty() || id.sub.size() > kMaxShortText || !ValidEmail(id.email)) {
    return std::unexpected(core::Error::New("token answer"));
  }
  return id;
}

}  // namespace

// Keeps letters, digits and "-._~" and writes each other byte as two hex digits: "/" is 0x2F, so
// its halves 2 and 15 give "%2F". Iterating as `unsigned char` keeps bytes above 127 valid for
// `isalnum` and as indexes.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. Pairs keep their order
// and duplicates: "a=b%20c&&d" gives ("a", "b c") and ("d", ""), the empty part being skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out.push_back(' ');
      } else if (in[i] == '%' && i + 2 < in.size() &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(in[i]);
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives the value "b=c".
    size_t eq = part.find('=');
    out.emplace_back(decode(part.substr(0, eq)),
                     eq == std::string_view::npos ? "" : decode(part.substr(eq + 1)));
  }
  return out;
}

grpc::Status ControlServer::Impl::BeginGoogle(grpc::ServerContext* ctx,
                                              const pb::GoogleLoginStartRequest& req,
                                              pb::GoogleLoginChallenge* resp) {
  std::lock_guard lock(mu);
  if (options.google_token_endpoint.empty()) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "GoogleAuthUnavailable");
  }
  GoogleAttempt a;
  // Linking needs a signed-in account, whose login ID is kept for the finish; a plain sign-in
  // needs only the device token.
  if (req.link_account()) {
    auto login = LoginOfLocked(ctx);
    if (auto* st = std::get_if<grpc::Status>(&login)) return *st;
    a.device_uuid = std::get<LoginSession*>(login)->device_uuid;
    a.login_id = std::get<LoginSession*>(login)->id;
  } else {
    auto device = DeviceOfLocked(ctx);
    if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
    a.device_uuid = std::get<std::string>(device);
  }
  if (!ValidRedirect(req.redirect_uri())) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
  }
  auto now = Now();
  std::erase_if(google_attempts, [&](const auto& g) { return g.second.expires <= now; });
  if (google_attempts.size() >= kMaxAttempts) {
    return Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "RateLimited");
  }
  a.redirect_uri = req.redirect_uri();
  a.link = req.link_account();
  a.replace = req.replace_existing();
  a.expires = now + options.google_attempt_lifetime;
  std::string state = core::RandomToken();
  std::string url = std::string(kAuthorizationURL) +
                    "?response_type=code&client_id=" + PercentEncode(options.google_client_id) +
                    "&redirect_uri=" + PercentEncode(a.redirect_uri) +
                    "&scope=openid%20email&state=" + PercentEncode(state);
  // Only the digest is kept as the key; the state itself leaves in the answer. The address is
  // built first, since `a` is moved from here.
  google_attempts.emplace(core::HexEncode(Digest(state)), std::move(a));
  resp->set_authorization_url(url);
  resp->set_state(state);
  core::SecureZero(state);
  return grpc::Status::OK;
}

grpc::Status ControlServer::Impl::FinishGoogle(grpc::ServerContext* ctx,
                                               const pb::GoogleLoginFinishRequest& req,
                                               pb::GoogleLoginResult* resp) {
  GoogleAttempt a;
  Options o;
  {
    std::lock_guard lock(mu);
    if (options.google_token_endpoint.empty()) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "GoogleAuthUnavailable");
    }
    auto device = DeviceOfLocked(ctx);
    if (auto* st = std::get_if<grpc::Status>(&device)) return *st;
    if (req.code().empty() || req.code().size() > kMaxCode || req.state().size() > kMaxShortText) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "GoogleAuthFailed");
    }
    // Looked up by the digest of the state, so the lookup tells nothing about the state's bytes.
    auto it = google_attempts.find(core::HexEncode(Digest(req.state())));
    // Another device's state gets the same answer as an unknown one, and the attempt stays for its
    // owner.
    if (it == google_attempts.end() || it->second.device_uuid != std::get<std::string>(device)) {
      return Fail(grpc::StatusCode::FAILED_PRECONDITION, "GoogleAuthExpired");
    }
    // A state is good for one exchange, right or wrong.
    a = std::move(it->second);
    google_attempts.erase(it);
    if (Now() >= a.expires) return Fail(grpc::StatusCode::FAILED_PRECONDITION, "GoogleAuthExpired");
    // Copied under the lock because `Exchange` reads the options after it is released.
    o = options;
  }
  // The exchange runs without the lock: it waits on another server.
  auto id = Exchange(o, req.code(), a.redirect_uri);
  if (!id) return Fail(grpc::StatusCode::UNAUTHENTICATED, "GoogleAuthFailed");

  std::lock_guard lock(mu);
  User* linked = nullptr;
  // Matches by subject, not e-mail, so a linked account is still found when its Google address
  // changes. Searched only now, as accounts may have changed during the exchange.
  for (auto& [uid, u] : users) {
    if (u.google_sub == id->sub) linked = &u;
  }
  if (a.link) {
    // The sign-in may have ended or been replaced while the browser was away, so it is looked up
    // again by ID.
    auto lit = logins.find(a.login_id);
    if (lit == logins.end() || lit->second.replaced) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "AuthenticationRequired");
    }
    auto uit = users.find(lit->second.user_id);
    if (uit == users.end())
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "AuthenticationRequired");
    // Linking the same Google account to the same user again passes and changes nothing.
    if (linked && linked != &uit->second) {
      return Fail(grpc::StatusCode::ALREADY_EXISTS, "GoogleAccountAlreadyLinked");
    }
    uit->second.google_sub = id->sub;
    FillUser(uit->second, resp->mutable_user());
    return grpc::Status::OK;
  }
  if (!linked) {
    if (!id->email_verified) {
      return Fail(grpc::StatusCode::FAILED_PRECONDITION, "GoogleEmailUnverified");
    }
    for (auto& [uid, u] : users) {
      // An account of this address that never linked Google must link it while signed in.
      if (u.email == id->email)
        return Fail(grpc::StatusCode::FAILED_PRECONDITION, "GoogleLinkRequired");
    }
    // A new account without a password: a random one that nobody knows.
    std::string secret = core::RandomToken();
    const User& made = AddUserLocked("", id->email, secret);
    core::SecureZero(secret);
    // `AddUserLocked` returns a const reference, so the record is fetched again to set its
    // subject.
    linked = &users.at(made.id);
    linked->google_sub = id->sub;
  }
  // The sign-in may still be refused; an account created just above then remains, already linked,
  // and a later attempt finds it by subject.
  auto st = SignInLocked(*linked, a.device_uuid, a.replace, resp->mutable_login());
  if (!st.ok()) return st;
  FillUser(*linked, resp->mutable_user());
  return grpc::Status::OK;
}

}  // namespace movra::controlserver
