// The service object: construction, the run loop and the orderly stop.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "workspace/control_client.h"
#include "workspace/devices.h"
#include "workspace/page.h"
#include "workspace/paths.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

#ifndef MOVRA_CONTROL_ENDPOINT
#error "MOVRA_CONTROL_ENDPOINT is set by the build"
#endif

namespace movra::workspace {
namespace {

// Builds the service in two phases, runs it and takes it down. The constructor only fills in hooks
// the caller left empty; Build does all that can fail, and New hands out a service only after
// Build succeeded. Run then blocks in a loop of control connections with a growing pause between
// attempts, until Shutdown cancels the service context. Run and Shutdown agree through runStarted_
// and shutdownStarted_, both under mu_, and through done_, which Run closes at its end. The
// helpers at the top serve the TLS settings that Build checks.
constexpr size_t kMaxPemBytes = 16 << 20;

std::string Trim(std::string_view s) {
  // std::isspace is undefined for negative values, so the parameter is unsigned char: a UTF-8 byte
  // in a signed char would be negative.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The boolean forms the environment accepts.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  // Matching is exact: "yes" or "tRUE" gives no value, which LoadControlTLS turns into an error
  // and not into a default.
  return std::nullopt;
}

// The host of "host:port" or "[v6]:port".
std::string HostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    // "[::1]:443" has its bracket at 4, so 3 characters from position 1 give "::1". Without a
    // closing bracket, all after the first one is the host.
    return std::string(address.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  const size_t colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

// Decides on the text alone and resolves no name: of the names only "localhost" passes, in any
// letter case. The rest must be a numeric address.
bool IsLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

core::Result<std::string> DefaultSystemRoots() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // OpenSSL names the variable and the built-in path; a variable set to nothing counts as unset.
  const std::string file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  auto text = core::ReadFileLimited(file, kMaxPemBytes);
  if (!text) {
    // A system without a root bundle trusts nothing of its own, as the system's pool would.
    if (core::IsNotExist(text.error())) return std::string();
    return core::Fail(text.error());
  }
  return *text;
}

// Every PEM certificate of text, re-encoded; none when it holds no certificate.
std::optional<std::string> PemCertificates(const std::string& text) {
  // The BIO reads text in place and takes its length as an int. The caller reads the file with the
  // kMaxPemBytes limit, 16 MiB, which fits.
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (in == nullptr) return std::nullopt;
  BIO* out = BIO_new(BIO_s_mem());
  int count = 0;
  // The reader passes over PEM blocks of other kinds, so a private key in the file is not copied
  // to the result. Each certificate returned is owned here and freed in the loop.
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out, cert) == 1) ++count;
    X509_free(cert);
  }
  // The loop ends with a failed read even at the plain end of the text; its error would stay in
  // this thread's OpenSSL queue and could be taken for that of a later call.
  ERR_clear_error();
  std::optional<std::string> result;
  if (count > 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // data points into memory of out, so it is copied before out is freed.
    result = std::string(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  BIO_free(in);
  return result;
}

// How many MuLocks this thread holds, over all services. A plain lock on mu_ is not counted, so
// HoldingMu knows only of MuLock.
thread_local int mu_depth = 0;

}  // namespace

std::string_view ControlEndpoint() { return MOVRA_CONTROL_ENDPOINT; }

WorkspaceService::MuLock::MuLock(WorkspaceService& s) : lock_(s.mu_) { ++mu_depth; }
WorkspaceService::MuLock::~MuLock() { Unlock(); }
void WorkspaceService::MuLock::Unlock() {
  // Makes a second Unlock harmless: after an early one the destructor finds nothing owned, and
  // mu_depth falls just once for each lock.
  if (lock_.owns_lock()) {
    lock_.unlock();
    --mu_depth;
  }
}
bool WorkspaceService::HoldingMu() { return mu_depth > 0; }

WorkspaceService::WorkspaceService(Options options) : options_(std::move(options)) {
  logger_ = options_.logger ? options_.logger : core::DefaultLogger();
  if (!options_.getenv) {
    options_.getenv = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v != nullptr ? v : "");
    };
  }
  if (!options_.system_roots) options_.system_roots = DefaultSystemRoots;
  // A share starts on an adapter or driver of the lists the page shows, unless told otherwise.
  if (!options_.share.list_adapters) {
    options_.share.list_adapters =
        [devices = options_.devices](
            const core::Context& ctx) -> core::Result<std::vector<endpoint::Interface>> {
      auto [list, st] = ListShareableAdapters(ctx, devices);
      if (!st) return core::Fail(st.error());
      return list;
    };
  }
  if (!options_.share.list_drivers) {
    options_.share.list_drivers =
        [devices = options_.devices]() -> core::Result<std::vector<winbackend::Driver>> {
      auto [list, st] = ListJ2534Drivers0404(devices);
      if (!st) return core::Fail(st.error());
      return list;
    };
  }
}

core::Result<std::unique_ptr<WorkspaceService>> WorkspaceService::New(Options options) {
  std::unique_ptr<WorkspaceService> s(new WorkspaceService(std::move(options)));
  if (auto st = s->Build(); !st) {
    // Build sets cancel_ before its first step that can fail, so it is callable here. The empty Do
    // below uses up shutdownOnce_, which turns the destructor's Shutdown into a no-op.
    s->cancel_();
    // Nothing runs yet: the destructor must not wait for a run loop.
    s->shutdownOnce_.Do([] {});
    return core::Fail(st.error());
  }
  return s;
}

core::Status WorkspaceService::Build() {
  // 1. Lifetimes, tables and defaults.
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
  // A child of ctx_: cancelShare_ ends share work alone, cancel_ ends both. Shutdown relies on
  // this to stop shares first.
  std::tie(shareCtx_, cancelShare_) = core::WithCancel(ctx_);
  executable_ = options_.executable;
  statePath_ = WorkspaceYAMLPath(options_.configured_path);
  // Must be set before LoadControlTLS, which judges by this address whether TLS may be off.
  controlAddress_ = options_.control_address;
  settings_ = WorkspaceSettings{};
  settings_.serverAddress = controlAddress_;

  // 2. The state file.
  if (auto st = LoadState(options_.configured_path); !st) return st;

  // 3. The device identity.
  std::string identity_path = options_.getenv("MOVRA_IDENTITY_PATH");
  if (identity_path.empty()) identity_path = IdentityPath(options_.configured_path);
  auto identity = options_.secret_scope
                      ? deviceidentity::Load(identity_path, *options_.secret_scope)
                      : deviceidentity::Load(identity_path);
  if (!identity) return core::Fail(identity.error());
  identity_.emplace(std::move(*identity));

  // 4 to 6. TLS settings from the environment.
  if (auto st = LoadControlTLS(); !st) return st;

  // 7. The login history, loaded once.
  LoadLoginHistory();
  return core::Ok();
}

core::Status WorkspaceService::LoadControlTLS() {
  controlTLS_ = true;
  controlTLSConfig_ = ControlTLSConfig{};
  relayTLSConfig_ = RelayTLSConfig{};

  const std::string ca_file = options_.getenv("MOVRA_CA_FILE");
  const std::string tls = Trim(options_.getenv("MOVRA_CONTROL_TLS"));
  if (!tls.empty()) {
    auto value = ParseBool(tls);
    if (!value) return core::Fail(std::string(kControlTLSNotBool));
    controlTLS_ = *value;
  }
  // Device and bearer tokens and passwords travel on this connection: it may go without TLS only
  // where it never leaves the machine.
  if (!controlTLS_ && !IsLoopbackHost(HostOf(controlAddress_))) {
    return core::Fail(std::string(kControlTLSNotLoopback));
  }
  // Without TLS the CA file is not even read, so a bad path in MOVRA_CA_FILE does no harm then.
  if (!controlTLS_ || ca_file.empty()) return core::Ok();

  auto roots = options_.system_roots();
  if (!roots) return core::Fail(roots.error());
  auto text = core::ReadFileLimited(ca_file, kMaxPemBytes);
  std::optional<std::string> added;
  if (text) added = PemCertificates(*text);
  // An unreadable file and one without a certificate end in the same error; the cause of a failed
  // read is not passed on.
  if (!added) return core::Fail(std::string(kCAFileUnusable));
  std::string pems = *roots;
  // The added certificates extend the system's roots. Without the line break the last END line and
  // the first BEGIN line would run together and not parse.
  if (!pems.empty() && pems.back() != '\n') pems.push_back('\n');
  pems += *added;
  controlTLSConfig_.root_pems = std::move(pems);
  return core::Ok();
}

WorkspaceService::~WorkspaceService() { Shutdown(); }

void WorkspaceService::SetEmit(EmitFunc emit) {
  MuLock lock(*this);
  emit_ = std::move(emit);
}

void WorkspaceService::SetApplySettings(std::function<void(const WorkspaceSettings&)> apply) {
  MuLock lock(*this);
  applySettings_ = std::move(apply);
}

void WorkspaceService::SetShowMainWindow(std::function<void()> show) {
  MuLock lock(*this);
  showMainWindow_ = std::move(show);
}

void WorkspaceService::Run() {
  {
    MuLock lock(*this);
    // Shutdown sets shutdownStarted_ and reads runStarted_ under the same lock. So either Run sees
    // the stop and does not start, or Shutdown sees the start and waits for done_.
    if (runStarted_ || shutdownStarted_) {
      lock.Unlock();
      done_.Close();
      return;
    }
    runStarted_ = true;
  }
  Go([this] { WatchDeviceInventory(); });
  const Timings& t = options_.timings;
  auto wait = t.retry_initial;
  while (!ctx_.Err()) {
    ControlOutcome outcome = options_.control ? options_.control(ctx_) : Control(ctx_);
    // An error that comes after the cancel is just the stop itself and is not reported.
    if (outcome.error && !ctx_.Err()) {
      const core::Error code = ControlLinkError(*outcome.error);
      {
        MuLock lock(*this);
        controlError_ = code.Text();
      }
      Notify(kEventControlStatus);
      Log().Warn("控制连接已断开", {{"code", code.Text()}});
    }
    // With retry_initial 1 s and retry_max 30 s, failed attempts are followed by 1, 2, 4, 8, 16
    // and then 30 s. A connection that had opened sets the pause back to 1 s.
    const auto delay = outcome.opened ? t.retry_initial : wait;
    ctx_.WaitFor(delay);
    wait = std::min(delay * 2, t.retry_max);
  }
  done_.Close();
}

// Waits for the run loop and the tasks, so it must not be called from Run's thread or from a task
// in tasks_: it would wait for itself.
void WorkspaceService::Shutdown() {
  shutdownOnce_.Do([this] {
    bool run_started = false;
    {
      MuLock lock(*this);
      shutdownStarted_ = true;
      run_started = runStarted_;
    }
    // 1. Share operations in flight stop.
    cancelShare_();
    // 2. The share, on a context of its own: the service context must not cut it short.
    {
      auto [stop_ctx, stop_cancel] =
          core::WithTimeout(core::Context::Background(), options_.timings.share_stop_budget);
      StopShareFast(stop_ctx);
      stop_cancel();
    }
    // 3. Sign-out at the server.
    LogoutOnShutdown();
    // 4. Everything else ends with the service context.
    cancel_();
    // 5. A run loop that never started never closes done.
    if (run_started) (void)done_.Recv();
    // These waits come after cancel_ and before the tables are cleared, so that no path run is
    // left when paths_ is emptied.
    pathRuns_.Wait();
    tasks_.Wait();
    // 6.
    MuLock lock(*this);
    paths_.clear();
    sessionTraffic_.clear();
  });
}

void WorkspaceService::StopShareFast(const core::Context& ctx) { (void)StopShareWith(ctx, true); }

void WorkspaceService::LogoutOnShutdown() {
  // One deadline covers both the wait for loginMu_ and the call: of a 3 s budget, 2 s spent
  // waiting leave 1 s for the server.
  const auto deadline = std::chrono::steady_clock::now() + options_.timings.logout_budget;
  // A sign-in in progress may hold loginMu for long: only try it, until the budget ends.
  std::unique_lock login(loginMu_, std::defer_lock);
  while (!login.try_lock()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(options_.timings.login_poll, deadline - now));
  }
  ManagementCall call;
  {
    // mu_ is held only to put the call together, not during the network exchange. loginMu_ stays
    // held until the return.
    MuLock lock(*this);
    if (!login_ || login_->access_token().empty() || !rpc_) return;
    auto c = ManagementLocked(true);
    if (!c) return;
    call = std::move(*c);
  }
  auto [ctx, cancel] = core::WithDeadline(core::Context::Background(), deadline);
  pb::Empty req, resp;
  (void)call.rpc->Call(ctx, call.metadata, &ControlClient::Stub::Logout, req, &resp);
  cancel();
}

// Null when no scope was given; otherwise it points into options_ and lives no longer than the
// service.
const usersecret::Scope* WorkspaceService::SecretScope() const {
  return options_.secret_scope ? &*options_.secret_scope : nullptr;
}

}  // namespace movra::workspace
