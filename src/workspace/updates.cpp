// Desktop updates and the Npcap installer's address, asked of the control server on connections
// of their own, and the download of an offered release.
#include "workspace/updates.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "endpoint/adapter.h"
#include "http/url.h"
#include "workspace/control_client.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

#ifndef MOVRA_VERSION
#error "MOVRA_VERSION is set by the build"
#endif

namespace movra::workspace {

namespace {

namespace fs = std::filesystem;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without leading zeros at the front of s; consumed on success.
std::optional<std::string> TakeNumber(std::string_view& s) {
  // The digits stay text, so a long number cannot overflow. "12.3" gives "12" and leaves ".3"; "0"
  // is accepted, "01" is refused with s unchanged.
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros
// when numeric_rule.
bool ValidIdentifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
      numeric = numeric && IsDigit(c);
    }
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

struct Version {
  std::string major, minor, patch, prerelease;  // prerelease with its "-"
};

// Reads the text from the front, each step cutting off what it has consumed; whatever remains at
// the end is an error. Missing parts count as 0, so v1 and v1.0.0 are equal, but a pre-release or
// build part is accepted only after all three numbers: v1.2-rc fails.
std::optional<Version> ParseVersion(std::string_view s) {
  if (s.empty() || s[0] != 'v') return std::nullopt;
  s.remove_prefix(1);
  Version v;
  auto major = TakeNumber(s);
  if (!major) return std::nullopt;
  v.major = *major;
  v.minor = v.patch = "0";
  if (s.empty()) return v;
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto minor = TakeNumber(s);
  if (!minor) return std::nullopt;
  v.minor = *minor;
  if (s.empty()) return v;
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto patch = TakeNumber(s);
  if (!patch) return std::nullopt;
  v.patch = *patch;
  if (!s.empty() && s[0] == '-') {
    // For "-rc.1+b5" the plus is at 5, so pre is the 4 characters "rc.1", and removing 1 + 4
    // leaves "+b5" for the next step.
    const size_t plus = s.find('+');
    const std::string_view pre = s.substr(1, plus == s.npos ? s.npos : plus - 1);
    if (!ValidIdentifiers(pre, true)) return std::nullopt;
    v.prerelease = "-" + std::string(pre);
    s.remove_prefix(1 + pre.size());
  }
  if (!s.empty() && s[0] == '+') {
    // The build part is checked but not stored, so versions that differ only in it compare equal.
    if (!ValidIdentifiers(s.substr(1), false)) return std::nullopt;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

// Numbers without leading zeros: the longer is the larger, else by digits.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return !s.empty();
}

// Both texts are empty or start with "-". Identifiers are compared pair by pair until two differ:
// for "-rc.2" and "-rc.10", rc is equal, then 2 and 10 are both numbers and the first is lower.
int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  a.remove_prefix(1);
  b.remove_prefix(1);
  while (true) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      const bool na = AllDigits(ia), nb = AllDigits(ib);
      // A numeric identifier ranks below one with letters, so "-1" comes before "-alpha".
      if (na != nb) return na ? -1 : 1;
      if (na) return CompareNumbers(ia, ib);
      return ia < ib ? -1 : 1;
    }
    if (da == a.npos || db == b.npos) {
      if (da == db) return 0;
      return da == a.npos ? -1 : 1;  // fewer identifiers rank lower
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Settled at compile time, so it names the architecture the program was built for and not that of
// the machine: a 32-bit x86 build says "386" on a 64-bit system too.
std::string DefaultArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// A gRPC call of ours under ctx and budget, waiting for the connection to become ready.
template <class Call>
grpc::Status CallWithin(const core::Context& ctx, std::chrono::milliseconds budget,
                        const CallMetadata& metadata, bool* local, const Call& call) {
  auto [call_ctx, cancel] = core::WithTimeout(ctx, budget);
  grpc::ClientContext cc;
  // Lets the call wait while the channel is still connecting, up to the deadline; without it, a
  // failed connection attempt would fail the call at once.
  cc.set_wait_for_ready(true);
  for (const auto& [k, v] : metadata) cc.AddMetadata(k, v);
  if (auto deadline = call_ctx.Deadline()) {
    // gRPC is given a wall-clock time point while the context keeps a steady one, so the time left
    // is carried over: 3 s left become now plus 3 s.
    cc.set_deadline(std::chrono::system_clock::now() +
                    (*deadline - std::chrono::steady_clock::now()));
  }
  grpc::Status st;
  {
    core::ArmedAfterFunc hook(call_ctx, [&cc] { cc.TryCancel(); });
    st = call(&cc);
  }
  *local = call_ctx.Err().has_value();
  // Comes after *local is set: that flag tells whether the context had ended by itself, and
  // cancelling first could make it true for a call that went well.
  cancel();
  return st;
}

std::shared_ptr<const net::TLSConfig> DownloadTLS(const ControlTLSConfig& control) {
  // A release is trusted as far as the control server that announced it is: the system's roots,
  // plus the authorities of MOVRA_CA_FILE when they were added (their text holds both then).
  if (control.root_pems.empty()) return nullptr;
  auto tls = std::make_shared<net::TLSConfig>();
  tls->use_system_roots = false;
  tls->root_pems = {control.root_pems};
  return tls;
}

core::Result<DownloadFile> DefaultNewDownload() {
  const char* tmp = std::getenv("TMPDIR");
  return NewPrivateDownload(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

}  // namespace

// mkdtemp fills in the random part of tmpl and makes the folder accessible to the owner only. On
// success the caller owns the open descriptor and the file: it closes the one and hands the path
// to RemovePrivateDownload for the other.
core::Result<DownloadFile> NewPrivateDownload(const std::string& dir) {
  std::string tmpl = dir + "/.movra-download-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return core::Fail(fmt::format("create update download folder: {}", std::strerror(errno)));
  }
  const std::string path = tmpl + "/download";
  // O_EXCL and O_NOFOLLOW refuse a name that already exists, a link included; O_CLOEXEC keeps the
  // descriptor from programs executed later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved because rmdir may overwrite errno before the message is built.
    const int e = errno;
    ::rmdir(tmpl.c_str());
    return core::Fail(fmt::format("create update download: {}", std::strerror(e)));
  }
  return DownloadFile{path, fd};
}

// Acts only when the file's folder carries the prefix NewPrivateDownload gives, so a path from
// elsewhere is left alone. The file goes first, since fs::remove deletes a folder only when it is
// empty; errors end in ec and are dropped.
void RemovePrivateDownload(const std::string& path) {
  const fs::path p(path);
  if (!p.parent_path().filename().string().starts_with(".movra-download-")) return;
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p.parent_path(), ec);
}

namespace {

core::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only a part: of 10 bytes with 4 written, the remaining 6 go in the next
    // round. An interruption by a signal is retried and not reported.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fmt::format("write update download: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// The next address of a redirect: Location resolved against the current address.
std::optional<std::string> ResolveLocation(const std::string& current, const std::string& loc) {
  auto base = http::ParseURL(current);
  auto ref = http::ParseURL(loc);
  if (!base || !ref) return std::nullopt;
  if (!ref->scheme.empty()) return loc;
  http::URL next = *ref;
  next.scheme = base->scheme;
  if (loc.starts_with("//")) return next.String();
  next.has_user_info = base->has_user_info;
  next.user_info = base->user_info;
  next.host = base->host;
  if (!ref->path.starts_with("/")) {
    const size_t slash = base->path.rfind('/');
    // Keeps the folder of the current path with its slash: for /a/b the last slash is at 2, dir is
    // "/a/", and the reference "c" becomes /a/c. An empty path, as in "?x=1", keeps the current
    // path.
    const std::string dir = slash == std::string::npos ? "/" : base->path.substr(0, slash + 1);
    next.path = ref->path.empty() ? base->path : dir + ref->path;
    if (ref->path.empty() && !ref->has_query) {
      next.has_query = base->has_query;
      next.query = base->query;
    }
  }
  return next.String();
}

// Only an early test: a missing header gives false, and so does a text without a number, which
// strtoull reads as 0. DownloadUpdate therefore counts the received bytes as well.
bool DeclaredAbove(const http::Response& head, uint64_t max_bytes) {
  const auto len = http::FindHeader(head.headers, "Content-Length");
  return len && std::strtoull(len->c_str(), nullptr, 10) > max_bytes;
}

}  // namespace

bool ValidUpdateDownloadURL(std::string_view text) {
  auto url = http::ParseURL(text);
  if (!url) return false;
  return (url->scheme == "http" || url->scheme == "https") && !url->Hostname().empty() &&
         !url->has_user_info && !url->has_fragment;
}

// Accepts the text with or without "v" and fills in missing parts: "1.2" becomes "v1.2.0" and
// "v1.2.3+b5" becomes "v1.2.3".
std::optional<std::string> CanonicalVersion(std::string_view text) {
  if (text.starts_with("v")) text.remove_prefix(1);
  auto v = ParseVersion("v" + std::string(text));
  if (!v) return std::nullopt;
  return "v" + v->major + "." + v->minor + "." + v->patch + v->prerelease;
}

// A text that does not parse ranks below one that does, and two such texts are equal, so the order
// is defined for them too. Both texts need the leading "v".
int CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (!va || !vb) return va ? 1 : (vb ? -1 : 0);
  if (int c = CompareNumbers(va->major, vb->major)) return c;
  if (int c = CompareNumbers(va->minor, vb->minor)) return c;
  if (int c = CompareNumbers(va->patch, vb->patch)) return c;
  return ComparePrerelease(va->prerelease, vb->prerelease);
}

// `made` lists the addresses requested so far, the last being the one that redirected. A step from
// https to http is refused, the other direction allowed.
bool FollowUpdateRedirect(const std::vector<std::string>& made, std::string_view next) {
  if (made.size() >= kUpdateMaxRequests || !ValidUpdateDownloadURL(next)) return false;
  if (made.empty()) return true;
  auto prev = http::ParseURL(made.back());
  auto to = http::ParseURL(next);
  return !(prev && prev->scheme == "https" && to->scheme != "https");
}

std::string UpdateAcceptLanguage(std::string_view language) {
  if (language == "ru") return "ru-RU";
  if (language == "zh") return "zh-CN";
  return "en-US";
}

core::Result<std::optional<pb::DesktopUpdateInfo>> FetchDesktopUpdate(
    const core::Context& ctx, pb::DesktopUpdate::StubInterface& client,
    const UpdateRequest& request) {
  pb::DesktopUpdateRequest req;
  req.set_current_version(request.current_version);
  req.set_os(request.os);
  req.set_arch(request.arch);
  pb::DesktopUpdateInfo info;
  bool local = false;
  const CallMetadata metadata = {{"accept-language", request.accept_language},
                                 {"x-movra-update-format", "signed-link"}};
  const grpc::Status st =
      CallWithin(ctx, request.budget, metadata, &local,
                 [&](grpc::ClientContext* cc) { return client.GetUpdate(cc, req, &info); });
  // A server that does not implement this call counts as having no update, not as a failure.
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) return std::nullopt;
  if (!st.ok()) return core::Fail(StatusError(st, local));
  if (info.version().empty()) return std::nullopt;
  const auto offered = CanonicalVersion(info.version());
  const auto current = CanonicalVersion(request.current_version);
  if (!offered || !current) return core::Fail(std::string(kUpdateVersionInvalid));
  // Equal and older versions are no update: 1.9.0 offered to 1.10.0 compares 9 with 10 as numbers
  // and gives none. The link is checked only after this, so an unusable link matters only with a
  // newer version.
  if (CompareVersions(*offered, *current) <= 0) return std::nullopt;
  if (!ValidUpdateDownloadURL(info.download_url())) {
    return core::Fail(std::string(kUpdateInfoInvalid));
  }
  return info;
}

core::Result<std::string> FetchNpcapDownloadURL(const core::Context& ctx,
                                                pb::DesktopUpdate::StubInterface& client,
                                                std::chrono::milliseconds budget) {
  pb::NpcapDownloadRequest req;
  pb::NpcapDownloadInfo info;
  bool local = false;
  const grpc::Status st = CallWithin(ctx, budget, {}, &local, [&](grpc::ClientContext* cc) {
    return client.GetNpcapDownload(cc, req, &info);
  });
  // An ended context of the caller is reported as such; left to the status tests below, it would
  // look like a failed fetch.
  if (auto err = ctx.Err()) return core::Fail(*err);
  const auto code = st.error_code();
  if (code == grpc::StatusCode::UNIMPLEMENTED || code == grpc::StatusCode::FAILED_PRECONDITION ||
      (st.ok() && info.download_url().empty())) {
    return core::Fail(endpoint::NewOperationError(kNpcapDownloadUnavailable, kNpcapNotOffered));
  }
  if (!st.ok()) {
    return core::Fail(endpoint::NewOperationError(kNpcapDownloadUnavailable, kNpcapFetchFailed));
  }
  return info.download_url();
}

core::Status DownloadUpdate(const core::Context& ctx, http::Client& client,
                            const pb::DesktopUpdateInfo& info,
                            const std::function<core::Status(std::string_view)>& writer,
                            const DownloadLimits& limits) {
  auto [dl_ctx, cancel] = core::WithTimeout(ctx, limits.budget);
  struct CancelOnExit {
    core::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // A response other than 200 is never written: its head is kept and the transfer stopped.
  static const core::Error kStop = core::Error::New("update response is not the file");
  std::vector<std::string> made;
  std::string url = info.download_url();
  while (true) {
    uint64_t copied = 0;
    std::optional<http::Response> head;
    http::Request req;
    req.url = url;
    req.headers = {{"Accept", "application/octet-stream"}, {"Cache-Control", "no-cache"}};
    // One byte above the limit, so that with a limit of 100 a body of 101 bytes can still be
    // counted and told apart from one of exactly 100.
    req.max_body_bytes = limits.max_bytes + 1;
    req.body_writer = [&](const http::Response& h, std::string_view piece) -> core::Status {
      if (h.status != 200) {
        // Kept here because Do then gives the kStop error instead of the response; the code after
        // Do puts the head back in its place.
        head = h;
        return core::Fail(kStop);
      }
      // A declared length above the cap is refused before anything is written.
      if (copied == 0 && DeclaredAbove(h, limits.max_bytes)) {
        return core::Fail(std::string(kUpdateTooLarge));
      }
      copied += piece.size();
      return writer(piece);
    };
    made.push_back(url);
    auto resp = client.Do(dl_ctx, req);
    if (!resp) {
      if (!resp.error().Is(kStop)) return core::Fail(resp.error());
      resp = std::move(*head);
    }
    const int status = resp->status;
    if (status >= 300 && status < 400) {
      const auto location = http::FindHeader(resp->headers, "Location");
      std::optional<std::string> next;
      if (location) next = ResolveLocation(url, *location);
      // A redirect without a usable target, or one too many, is not followed and falls through to
      // the status test, which reports its 3xx code.
      if (next && FollowUpdateRedirect(made, *next)) {
        url = *next;
        continue;
      }
    }
    if (status != 200) return core::Fail(fmt::format(fmt::runtime(kUpdateHTTPFailed), status));
    if (DeclaredAbove(*resp, limits.max_bytes)) return core::Fail(std::string(kUpdateTooLarge));
    if (copied == 0) return core::Fail(std::string(kUpdateEmpty));
    if (copied > limits.max_bytes) return core::Fail(std::string(kUpdateTooLarge));
    return core::Ok();
  }
}

core::Result<ControlConnection> WorkspaceService::UpdateConnection(
    const core::Context& ctx, std::chrono::milliseconds* left) const {
  // The dial and handshake come out of the call's budget; the call gets what is left.
  const auto budget = options_.timings.update_call_budget;
  const auto started = std::chrono::steady_clock::now();
  auto connection = NewControlConnection(CallBudget(ctx, budget).ctx());
  // With a budget of 10 s and 3 s spent, 7 s are left. The floor of 1 ms keeps the timeout
  // positive when connecting used up everything.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  *left = std::max(budget - spent, std::chrono::milliseconds(1));
  return connection;
}

core::Result<std::string> WorkspaceService::NpcapDownloadURL(const core::Context& ctx) {
  std::chrono::milliseconds left{};
  auto connection = UpdateConnection(ctx, &left);
  if (!connection) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Fail(endpoint::NewOperationError(kNpcapDownloadUnavailable, kNpcapFetchFailed));
  }
  auto stub = pb::DesktopUpdate::NewStub(connection->channel);
  return FetchNpcapDownloadURL(ctx, *stub, left);
}

core::Result<std::optional<pb::DesktopUpdateInfo>> WorkspaceService::DesktopUpdateInfo(
    const core::Context& ctx) {
  std::chrono::milliseconds left{};
  auto connection = UpdateConnection(ctx, &left);
  if (!connection) return core::Fail(connection.error());
  auto stub = pb::DesktopUpdate::NewStub(connection->channel);
  const UpdateHooks& h = options_.updates;
  const std::string setting = GetSettings().language;
  const std::string language = h.effective_language ? h.effective_language(setting) : setting;
  UpdateRequest req;
  req.current_version = h.current_version.empty() ? MOVRA_VERSION : h.current_version;
  req.accept_language = UpdateAcceptLanguage(language);
  // This build runs on Linux: a request naming another system would be offered a package it
  // cannot run.
  req.os = h.os.empty() ? "linux" : h.os;
  req.arch = h.arch.empty() ? DefaultArch() : h.arch;
  req.budget = left;
  return FetchDesktopUpdate(ctx, *stub, req);
}

core::Result<UpdateStatus> WorkspaceService::CheckForUpdates(const core::Context& ctx) {
  auto info = DesktopUpdateInfo(ctx);
  if (!info) return core::Fail(info.error());
  if (!*info) return UpdateStatus{};
  return UpdateStatus{(*info)->version(), true};
}

// Gives the path of a downloaded and verified release, or an empty text when there is nothing
// newer. On success the file stays and is the caller's to remove; a failure after its creation
// removes it here.
core::Result<std::string> WorkspaceService::PrepareAutomaticUpdate(const core::Context& ctx) {
  auto info = DesktopUpdateInfo(ctx);
  if (!info) return core::Fail(info.error());
  if (!*info) return std::string();
  const pb::DesktopUpdateInfo& release = **info;
  // Tested before the download file exists, so this return has nothing to clean up.
  if (executable_.empty()) return core::Fail(std::string(kUpdateNoExecutable));
  const UpdateHooks& h = options_.updates;
  auto file = h.new_download ? h.new_download() : DefaultNewDownload();
  if (!file) return core::Fail(file.error());
  const auto remove = h.remove_download ? h.remove_download : RemovePrivateDownload;
  Log().Info("正在下载 Movra 更新", {{"version", release.version()}});

  auto client =
      http::NewClient({.tls = h.download_tls ? h.download_tls : DownloadTLS(controlTLSConfig_)});
  // From here on errors are gathered in st instead of returned, since the descriptor must be
  // closed and a failed download removed on each path. Each later step replaces st only while it
  // is good, so the first error is the one reported.
  core::Status st = client ? core::Ok() : core::Status(core::Fail(client.error()));
  if (st) {
    st = DownloadUpdate(
        ctx, **client, release, [&](std::string_view piece) { return WriteAll(file->fd, piece); },
        DownloadLimits{.budget = options_.timings.update_download_budget});
  }
  if (st && ::fsync(file->fd) != 0) {
    st = core::Fail(fmt::format("flush update download: {}", std::strerror(errno)));
  }
  // Closed whether or not the download worked, and before verify_release gets the path. A close
  // error counts only when nothing failed earlier.
  const int closed = ::close(file->fd);
  if (st && closed != 0) {
    st = core::Fail(fmt::format("close update download: {}", std::strerror(errno)));
  }
  if (st) {
    // Nothing downloaded runs without the release check; without one, nothing runs.
    st = h.verify_release ? h.verify_release(executable_, file->path, release.version())
                          : core::Status(core::Fail(std::string(kUpdateVerificationUnavailable)));
  }
  // A cancellation that came during the check also discards the file, so a caller that gave up is
  // not handed a path.
  if (st) {
    if (auto err = ctx.Err()) st = core::Fail(*err);
  }
  if (!st) {
    remove(file->path);
    return core::Fail(st.error());
  }
  return file->path;
}

}  // namespace movra::workspace
