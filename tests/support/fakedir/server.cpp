/*
 * Runs an HTTP or HTTPS server on a thread of its own, records the requests it handles and lets a
 * handler picked by method and path build each reply. Start goes from certificate to routes, port
 * and thread, and returns once the server is running. mu_ guards the log, the routes and the stop
 * flag, and is not held while a handler runs. cv_ serves both tests waiting for requests and
 * delayed replies waiting to be sent, so each waiter checks its own condition.
 */
#include "fakedir/server.h"

#include <httplib.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

namespace movra::fakedir {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Passing both end iterators makes ranges of different length unequal, so "Content" doesn't
  // match "Content-Type".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// How long Start waits for the listening thread to run.
constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

// An absent header and an empty one both give ""; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

// Keeps httplib out of server.h, so tests including that header don't need it.
struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
};

TestServer::TestServer(testca::CA ca) : ca_(std::move(ca)), impl_(std::make_unique<Impl>()) {
  fallback_ = [](const RecordedRequest&) { return Reply{.status = 404, .body = "not found"}; };
}

core::Result<std::unique_ptr<TestServer>> TestServer::Start(ServerOptions options) {
  auto ca = testca::CA::Create();
  if (!ca) return core::Fail(ca.error());
  std::unique_ptr<TestServer> self(new TestServer(std::move(*ca)));
  self->tls_ = options.tls;
  self->host_ = options.host;
  if (options.tls) {
    testca::LeafOptions leaf;
    leaf.common_name = "fake session directory";
    leaf.dns_names = {"localhost"};
    leaf.ip_addresses = {"127.0.0.1", "::1"};
    // Clients check the certificate against the host in URL(), so any other listening address must
    // be named in it too.
    if (options.host != "127.0.0.1") leaf.ip_addresses.push_back(options.host);
    auto issued = self->ca_.Issue(leaf);
    if (!issued) return core::Fail(issued.error());
    // A null store means that no client certificate is asked for. X509_STORE_add_cert takes its
    // own reference, so ca_ keeps its certificate.
    X509_STORE* store = nullptr;
    if (options.require_client_certificate) {
      store = X509_STORE_new();
      X509_STORE_add_cert(store, self->ca_.Cert());
    }
    // The server takes references of its own on certificate and key.
    self->impl_->server =
        std::make_unique<httplib::SSLServer>(issued->cert.get(), issued->key.get(), store);
  } else {
    self->impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *self->impl_->server;
  if (!server.is_valid()) return core::Fail("fakedir: cannot set up the server");
  // One request per connection: an idle kept-alive connection would otherwise occupy a worker that
  // Stop has to wait for.
  server.set_keep_alive_max_count(1);
  TestServer* raw = self.get();
  auto handle = [raw](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    Reply reply = raw->Serve(std::move(r));
    // The delay comes after the handler, so the request is recorded and its effects are in place
    // while the client still waits. A stop during the delay turns the reply into a 503.
    if (reply.delay.count() > 0 && raw->Sleep(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);
  server.Patch(".*", handle);
  // Binding here, before the thread starts, makes the chosen port known to URL() and lets a bind
  // failure be returned to the caller.
  self->port_ = server.bind_to_any_port(options.host);
  if (self->port_ <= 0) return core::Fail("fakedir: cannot bind a loopback port");
  self->thread_ = std::thread([raw] { raw->impl_->server->listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + kStartTimeout;
  // Waiting for the running state means that Stop finds a server it can end, even when called
  // straight after Start.
  while (!server.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) return core::Fail("fakedir: the server did not start");
  return self;
}

TestServer::~TestServer() { Stop(); }

// The flag is set and the waiters woken before the join, because a worker still sleeping on a
// delayed reply would hold the listening thread up. A second call, as from the destructor, finds
// nothing left to join.
void TestServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::URL() const {
  return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

core::Result<testca::Issued> TestServer::IssueClientCertificate() const {
  testca::LeafOptions leaf;
  leaf.common_name = "fakedir client";
  return ca_.Issue(leaf);
}

// The path is compared whole with the decoded request path without its query; it is not a pattern.
// Routing the same pair again replaces its handler.
void TestServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::SetFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// n counts from the server's start, not from this call, so it returns at once when enough requests
// are already logged.
bool TestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

Reply TestServer::Serve(RecordedRequest request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    // Copied so that the handler can run unlocked and may itself call Route or Requests. The
    // request is logged before the handler runs, so WaitForRequests can return before the reply
    // exists.
    handler = it != routes_.end() ? it->second : fallback_;
  }
  cv_.notify_all();
  return handler(request);
}

bool TestServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // New requests wake this wait as well, but only stopping_ or the timeout ends it.
  return cv_.wait_for(lock, d, [&] { return stopping_; });
}

}  // namespace movra::fakedir
