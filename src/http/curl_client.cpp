// The libcurl client behind http::NewClient.
//
// Every Do runs one easy handle inside its own multi handle, so that the wait for the network can
// be woken: the context's end posts curl_multi_wakeup through an AfterFunc hook, and the loop
// then gives up at once. Nothing is shared between requests, which keeps Do thread-safe without
// locks around libcurl.
#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/quote.h"
#include "core/secure_zero.h"
#include "http/client.h"
#include "http/url.h"

namespace movra::http {

namespace {

// How long one wait for socket activity may last before the loop looks at the context again.
// The context's end wakes the wait at once; this only bounds a wait on a lost wake-up.
constexpr int kPollMillis = 1000;

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string PEMOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  std::string out;
  if (PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// The private key as unencrypted PKCS#8 PEM; the memory BIO is wiped before it is freed.
std::string PEMOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) return {};
  std::string out;
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) {
      out.reserve(static_cast<size_t>(n));
      out.assign(data, static_cast<size_t>(n));
    }
  }
  BIO_free(bio);
  return out;
}

// The TLS settings in the form libcurl takes, prepared once per client.
struct CurlTLS {
  long ssl_version = 0;
  bool verify = true;
  bool system_roots = true;
  std::string extra_roots;  // concatenated PEM, may be empty
  std::string server_name;  // must equal the URL's host when set
  std::string cert_pem;     // leaf then chain; empty without a client certificate
  std::string key_pem;
  bool session_cache = true;

  ~CurlTLS() { core::SecureZero(key_pem); }
};

core::Result<std::unique_ptr<CurlTLS>> PrepareTLS(const net::TLSConfig& config) {
  if (config.verify_peer_certificate || config.verify_connection) {
    return core::Fail("http: TLS verification callbacks are not supported by this client");
  }
  auto tls = std::make_unique<CurlTLS>();
  long min = config.min_version == net::TLSVersion::kTLS13 ? long{CURL_SSLVERSION_TLSv1_3}
                                                           : long{CURL_SSLVERSION_TLSv1_2};
  long max = long{CURL_SSLVERSION_MAX_DEFAULT};
  if (config.max_version) {
    max = *config.max_version == net::TLSVersion::kTLS12 ? long{CURL_SSLVERSION_MAX_TLSv1_2}
                                                         : long{CURL_SSLVERSION_MAX_TLSv1_3};
    if (*config.max_version < config.min_version) {
      return core::Fail("http: TLS maximum version is below the minimum version");
    }
  }
  tls->ssl_version = min | max;
  tls->verify = !config.insecure_skip_verify;
  tls->system_roots = config.use_system_roots;
  for (const auto& pem : config.root_pems) {
    tls->extra_roots += pem;
    if (!pem.empty() && pem.back() != '\n') tls->extra_roots += '\n';
  }
  tls->server_name = config.server_name;
  if (!config.certificates.empty()) {
    const net::TLSCertificate& cert = config.certificates.front();
    tls->cert_pem = PEMOf(cert.Leaf());
    for (const auto& c : cert.Chain()) tls->cert_pem += PEMOf(c.get());
    tls->key_pem = PEMOf(cert.Key());
    if (tls->cert_pem.empty() || tls->key_pem.empty()) {
      return core::Fail("http: cannot encode the client certificate");
    }
  }
  tls->session_cache = !config.session_tickets_disabled;
  return tls;
}

// What the callbacks of one transfer fill in.
struct Transfer {
  size_t limit = 0;
  Response response;
  bool in_headers = false;
  CURL* easy = nullptr;
  const Request* request = nullptr;
  size_t written = 0;                   // bytes given to the request's body_writer
  std::optional<core::Error> writer_error;
};

// The body for a request with a body_writer.
size_t OnBodyWriter(Transfer* t, char* data, size_t n) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->response.status = static_cast<int>(status);
  const size_t room = t->limit - t->written;
  const size_t take = std::min(n, room);
  if (take > 0) {
    if (auto st = t->request->body_writer(t->response, std::string_view(data, take)); !st) {
      t->writer_error = st.error();
      return 0;
    }
    t->written += take;
  }
  if (take == n) return n;
  t->response.body_truncated = true;
  return 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->body_writer) return OnBodyWriter(t, data, n);
  std::string& body = t->response.body;
  const size_t room = t->limit - body.size();
  if (n <= room) {
    body.append(data, n);
    return n;
  }
  body.append(data, room);
  t->response.body_truncated = true;
  return 0;  // stops the transfer; reported as a write error and treated as success below
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, or a proxy's CONNECT answer): keep only the last.
    t->response.headers.clear();
    t->response.protocol = std::string(line.substr(0, line.find(' ')));
    return n;
  }
  if (line.empty()) return n;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The multi handle, reachable by the context hook until the request is over.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

class CurlClient final : public Client {
 public:
  CurlClient(ClientOptions options, std::unique_ptr<CurlTLS> tls)
      : options_(std::move(options)), tls_(std::move(tls)) {}

  core::Result<Response> Do(const core::Context& ctx, const Request& request) override;

 private:
  core::Status Configure(CURL* easy, const Request& request, const URL& url, curl_slist** headers,
                         Transfer* transfer, char* error_buffer) const;

  const ClientOptions options_;
  const std::unique_ptr<CurlTLS> tls_;
};

core::Status CurlClient::Configure(CURL* easy, const Request& request, const URL& url,
                                   curl_slist** headers, Transfer* transfer,
                                   char* error_buffer) const {
  const std::string text = url.String();
  curl_easy_setopt(easy, CURLOPT_URL, text.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  // The environment's proxy never applies to this host itself.
  if (IsLoopbackHost(url.Hostname())) curl_easy_setopt(easy, CURLOPT_PROXY, "");

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);

  const std::string& method = request.method;
  bool has_content_type = false;
  for (const Header& h : request.headers) {
    if (EqualFold(h.name, "Content-Type")) has_content_type = true;
    // "Name:" would remove a header; "Name;" is how libcurl sends one with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : fmt::format("{}: {}", h.name, h.value);
    *headers = curl_slist_append(*headers, line.c_str());
  }
  // libcurl's own additions that would change what the server sees: a form content type on a
  // POST, and the 100-continue round trip on larger bodies.
  if (!has_content_type) *headers = curl_slist_append(*headers, "Content-Type:");
  *headers = curl_slist_append(*headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, *headers);

  if (method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body || method == "POST") {
      // libcurl reads the body from the request itself while the transfer runs.
      std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
  }

  const CurlTLS& tls = *tls_;
  if (!tls.server_name.empty() && !EqualFold(tls.server_name, url.Hostname())) {
    return core::Fail("TLS server name other than the URL's host is not supported");
  }
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, tls.ssl_version);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
  if (!tls.system_roots) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!tls.extra_roots.empty()) {
    // With the system roots kept, the blob takes the place of the bundle file and the system's
    // hashed certificate folder still supplies them.
    curl_blob blob{const_cast<char*>(tls.extra_roots.data()), tls.extra_roots.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!tls.cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!tls.session_cache) curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  return core::Ok();
}

core::Result<Response> CurlClient::Do(const core::Context& ctx, const Request& request) {
  auto parsed = ParseURL(request.url);
  // The URL as errors show it: without user information, which may hold a password. A URL that
  // does not parse is not shown at all, since where its user information ends is unclear.
  std::string shown = "(invalid URL)";
  if (parsed) {
    URL redacted = *parsed;
    redacted.has_user_info = false;
    redacted.user_info.clear();
    shown = redacted.String();
  }
  auto fail = [&](std::string_view reason) {
    return core::Error::New(fmt::format("{} {}: {}", request.method, core::Quote(shown), reason));
  };
  auto fail_with = [&](std::string_view reason, const core::Error& cause) {
    return core::Error::WithCause(
        fmt::format("{} {}: {}", request.method, core::Quote(shown), reason), cause);
  };

  if (!parsed) return core::Fail(fail("invalid URL"));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
    return core::Fail(fail("unsupported protocol scheme or missing host"));
  }
  if (!ValidHeaderName(request.method)) return core::Fail(fail("invalid method"));
  for (const Header& h : request.headers) {
    if (!ValidHeaderName(h.name)) return core::Fail(fail("invalid header name"));
    if (HasLineBreakOrNul(h.value)) return core::Fail(fail("invalid header value"));
  }
  if (auto err = ctx.Err()) return core::Fail(fail_with(err->Text(), *err));

  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return core::Fail(fail("cannot create a transfer"));
  Transfer transfer;
  transfer.limit = request.max_body_bytes;
  transfer.easy = easy.get();
  transfer.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* raw_headers = nullptr;
  auto st = Configure(easy.get(), request, *parsed, &raw_headers, &transfer, error_buffer);
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
  if (!st) return core::Fail(fail(st.error().Text()));

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return core::Fail(fail("cannot create a transfer"));
  curl_multi_add_handle(multi, easy.get());
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  core::StopFunc stop_hook = core::AfterFunc(ctx, [waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  std::optional<core::Error> multi_error;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_error = fail(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Err()) break;
    mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      multi_error = fail(curl_multi_strerror(mc));
      break;
    }
  }
  if (stop_hook) stop_hook();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy.get());
  curl_multi_cleanup(multi);

  if (multi_error) return core::Fail(*multi_error);
  if (!finished) {
    const core::Error err = ctx.Err().value_or(core::ErrCanceled());
    return core::Fail(fail_with(err.Text(), err));
  }
  if (transfer.writer_error) return core::Fail(*transfer.writer_error);
  if (result == CURLE_WRITE_ERROR && transfer.response.body_truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // The context's own deadline may be what ran out; then its error is the one to match.
      if (auto err = ctx.Err()) return core::Fail(fail_with(err->Text(), *err));
      return core::Fail(fail_with(reason + " (client timeout)", core::ErrTimeout()));
    }
    core::Error cause = core::Error::Make(CurlError{static_cast<int>(result)}, reason);
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
      return core::Fail(
          fail_with(fmt::format("{}: {}", net::ErrCertificateVerification().Text(), reason),
                    net::ErrCertificateVerification()));
    }
    return core::Fail(fail_with(reason, cause));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

core::Result<std::shared_ptr<Client>> NewClient(ClientOptions options) {
  static const net::TLSConfig kDefaults;
  auto tls = PrepareTLS(options.tls ? *options.tls : kDefaults);
  if (!tls) return core::Fail(tls.error());
  return std::shared_ptr<Client>(std::make_shared<CurlClient>(std::move(options), std::move(*tls)));
}

}  // namespace movra::http
