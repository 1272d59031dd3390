// A session's data path in the service: its start from a transport plan, the runner task, the
// set-up (dial, readiness, binding, the wait until usable), the supervision, the release, and the
// progress reports to the control server and the page.
#include <algorithm>
#include <cctype>
#include <thread>

#include "core/select.h"
#include "core/timer.h"
#include "endpoint/adapter.h"
#include "managedtransport/managedtransport.h"
#include "net/tls.h"
#include "workspace/local_share.h"
#include "workspace/page.h"
#include "workspace/path.h"
#include "workspace/path_bindings.h"
#include "workspace/routes.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// Code words that open the text of errors built here; RunPathTask passes the error of a failed run
// through PathError to get the code it reports.
constexpr std::string_view kInvalidNetworkAssignment = "InvalidNetworkAssignment";
constexpr std::string_view kTransportFailure = "TransportFailure";

// Drops white space from both ends, so " eu-1 " gives "eu-1" and a blank string gives "".
// StartPath relies on the latter to fall back to the node's id. The characters go through unsigned
// char because std::isspace is undefined for negative values.
std::string Trim(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Compares without regard to case, byte by byte: "P2P" equals "p2p", and strings of different
// lengths differ.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Wall-clock time, for comparison with the expiry times of the plan and the token, which are Unix
// milliseconds. Timeouts inside this process run on steady_clock instead.
int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one dial thread hands back: raw on success, err on failure, with kind telling which channel
// it was.
struct DialResult {
  std::string kind;
  net::ConnPtr raw;
  std::optional<core::Error> err;
};

// Runs a function when the scope is left, whichever way.
class Defer {
 public:
  // The function runs in the destructor, so anything it captures by reference has to be declared
  // before the Defer object; otherwise it would already be destroyed by then. Copying is deleted
  // so that the function cannot run twice.
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

// Compares the path object and not just the session id: after a newer plan has replaced a path,
// the old runner gets false here and so keeps its late results to itself. The caller holds the
// service lock.
bool WorkspaceService::CurrentPathLocked(const std::string& session_id,
                                         const std::shared_ptr<WorkspacePath>& path) const {
  auto it = paths_.find(session_id);
  return it != paths_.end() && it->second == path;
}

bool WorkspaceService::PathReadyLocked(const std::string& session_id) const {
  auto it = paths_.find(session_id);
  return it != paths_.end() && it->second->ready.load();
}

// Cancels the runner and drops the entry without waiting. The runner holds its own reference to
// the path, carries out its release, and reports nothing because its context has ended.
void WorkspaceService::EndPathLocked(const std::string& session_id) {
  auto it = paths_.find(session_id);
  if (it == paths_.end()) return;
  it->second->cancel();
  paths_.erase(it);
}

// Sends on the stream the caller picked under the lock, with the plan's epoch, so the result
// refers to that plan even if a newer one has arrived. A failed send is logged and otherwise
// ignored.
void WorkspaceService::ReportResult(const std::shared_ptr<ControlStream>& stream,
                                    const pb::TransportPlan& plan, bool success,
                                    bool transport_ready, std::string_view reason) {
  pb::DeviceCommand command;
  auto* result = command.mutable_result();
  result->set_session_id(plan.session_id());
  result->set_relay_epoch(plan.relay_epoch());
  result->set_success(success);
  result->set_transport_ready(transport_ready);
  result->set_reason(std::string(reason));
  if (auto sent = Send(stream, command); !sent) {
    Log().Debug("会话结果无法发送",
                {{"session", plan.session_id()}, {"error", sent.error().Text()}});
  }
}

void WorkspaceService::SetPathReady(const std::string& session_id,
                                    const std::shared_ptr<WorkspacePath>& path, bool ready) {
  // The exchange lets just a real change go on to the lock and the wake-up; setting the same value
  // again returns at once. The flag changes even on a replaced path, but the tray listeners are
  // woken only for the current one.
  const bool was = path->ready.exchange(ready);
  if (was == ready) return;
  MuLock lock(*this);
  if (CurrentPathLocked(session_id, path)) WakeTrayListenersLocked();
}

void WorkspaceService::MeasureLocked(WorkspacePath& path) {
  Measure(path, std::chrono::steady_clock::now(), managedtransport::DirectQuality);
}

// Fills in the hooks that the options leave empty, one by one, so a caller may replace a single
// hook and keep the others. The defaults read share_ when they are called, not when the path
// starts, so a share that has stopped meanwhile is noticed.
LocalShareHooks WorkspaceService::ShareHooks() {
  LocalShareHooks h = options_.paths.share;
  if (!h.ethernet_status) {
    h.ethernet_status = [this]() -> std::optional<std::string> {
      std::shared_ptr<endpoint::Manager> network;
      {
        // The lock covers the copy of the pointer alone. Snapshot runs after it is released, and
        // the copy keeps the manager alive even if the share is dropped in between.
        MuLock lock(*this);
        if (share_) network = share_->network;
      }
      if (!network) return std::nullopt;
      return std::string(network->Snapshot().Status);
    };
  }
  if (!h.j2534_device) {
    h.j2534_device = [this] {
      MuLock lock(*this);
      return share_ ? share_->config.j2534DeviceId : std::string();
    };
  }
  if (!h.attach) {
    h.attach = [this](net::ConnPtr conn,
                      relay::LocalChannel channel) -> core::Result<relay::EndSignal> {
      std::shared_ptr<relay::Server> board;
      {
        MuLock lock(*this);
        if (share_) board = share_->switchboard;
      }
      // The text has to begin with the code word, since errors of a binding are told apart by how
      // their text starts.
      if (!board)
        return core::Fail(std::string(kDeviceUnavailable) + ": the share has no switchboard");
      return board->AttachLocal(std::move(conn), std::move(channel));
    };
  }
  if (!h.local_creator) {
    h.local_creator = [](std::shared_ptr<relay::Server> relay, const std::string& session_id,
                         const std::string& resource) -> session::OpenChannelFunc {
      return LocalCreator(std::move(relay), session_id, resource);
    };
  }
  return h;
}

ConfigureJ2534ClientFunc WorkspaceService::J2534ClientHook() {
  if (options_.paths.configure_j2534_client) return options_.paths.configure_j2534_client;
  return [this](session::Options& o, const std::string& share_id) {
    return ConfigureJ2534Client(o, share_id);
  };
}

// Picks the path option first, then the share's staging function with its string result turned
// into a path. With neither, the returned function is empty, and callers must test it before
// calling.
std::function<core::Result<std::filesystem::path>()> WorkspaceService::HostX86Hook() {
  if (options_.paths.host_x86) return options_.paths.host_x86;
  if (!options_.share.prepare_j2534_host_x86) return {};
  return [stage = options_.share.prepare_j2534_host_x86]() -> core::Result<std::filesystem::path> {
    auto staged = stage();
    if (!staged) return core::Fail(staged.error());
    return std::filesystem::path(*staged);
  };
}

// Checks a plan against the known session and its token, registers a new path under the session
// id, and leaves the work to a thread of its own. It does not wait for a path it replaces;
// RunPathTask does that.
void WorkspaceService::StartPath(const pb::TransportPlan& plan) {
  const std::string id = plan.session_id();
  pb::Session session;
  std::shared_ptr<ControlStream> stream;
  {
    MuLock lock(*this);
    stream = stream_;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      // Unlocked by hand so that the report is sent without holding the service lock.
      lock.Unlock();
      ReportResult(stream, plan, false, false, kSessionExpired);
      return;
    }
    session = it->second;
  }
  // This device is the sharing side when the session names its UUID as the server. The token is
  // then validated for that side, session and epoch.
  const bool provider = session.server_uuid() == identity_->DeviceUUID();
  auto claims = ValidateSessionToken(plan.session_token(), id, plan.relay_epoch(), provider);
  if (!claims) {
    ReportResult(stream, plan, false, false, kInvalidSessionToken);
    return;
  }

  // Derived from the service's context, so ending that one ends the path as well.
  auto [ctx, cancel] = core::WithCancel(ctx_);
  auto path = std::make_shared<WorkspacePath>();
  path->epoch = plan.relay_epoch();
  path->nodeName = Trim(plan.node().name());
  if (path->nodeName.empty()) path->nodeName = Trim(plan.node().node_id());
  path->provider = provider;
  path->cancel = cancel;
  // Taken from the token's claims, not from the plan's own expires_at, which limits just the dial.
  // Supervision compares this value with the wall clock.
  path->expires =
      std::chrono::duration_cast<std::chrono::milliseconds>(claims->ExpiresAt.time_since_epoch())
          .count();

  std::shared_ptr<WorkspacePath> replaced;
  {
    MuLock lock(*this);
    // The token was validated without the lock, so the stream may have been replaced or the
    // session removed since the first look. Such a plan is dropped without a report.
    if (ctx.Err() || stream_ != stream || !sessions_.contains(id)) {
      lock.Unlock();
      cancel();
      return;
    }
    if (auto old = paths_.find(id); old != paths_.end()) {
      // Only a higher epoch replaces a path. With epoch 4 registered, a plan of epoch 4 (a repeat)
      // or 3 (a late one) is ignored, and one of epoch 5 takes over.
      if (old->second->epoch >= path->epoch) {
        lock.Unlock();
        cancel();
        return;
      }
      replaced = old->second;
      replaced->cancel();
    }
    // The traffic object belongs to the session, not the path, so the figures carry on when a new
    // path replaces the old one.
    auto& traffic = sessionTraffic_[id];
    if (!traffic) traffic = std::make_shared<WorkspaceTraffic>();
    path->traffic = traffic;
    paths_[id] = path;
    // Counted before the thread exists; if the thread counted itself, someone waiting on pathRuns_
    // could see zero while it was still starting. The matching Done is in RunPathTask.
    pathRuns_.Add(1);
    WakeTrayListenersLocked();
  }
  std::thread([this, id, path, replaced, ctx, plan] {
    RunPathTask(id, path, replaced, ctx, plan);
  }).detach();
}

// The life of one path: wait for the predecessor, run RunPath, and on failure report the code and,
// without a control connection, close the session locally. The arguments are the thread's own
// copies, so later changes to the service's maps do not touch them.
void WorkspaceService::RunPathTask(const std::string& id, std::shared_ptr<WorkspacePath> path,
                                   std::shared_ptr<WorkspacePath> replaced, core::Context ctx,
                                   pb::TransportPlan plan) {
  // Declared first so that the early returns below run it too. Closing done lets a successor
  // start, so it must come after RunPath has released its channels. pathRuns_.Done stands last
  // because the thread is detached and must not use the service once it is no longer counted.
  Defer finish([&] {
    path->cancel();
    path->done.Close();
    // The thread may still be ending when the process exits; give back the TLS library's
    // per-thread state before reporting done.
    net::ReleaseThreadState();
    pathRuns_.Done();
  });
  // The two never run side by side.
  if (replaced) (void)replaced->done.Recv();
  // Cancelled while waiting for the predecessor: nothing has been dialled, so there is nothing to
  // report or release.
  if (ctx.Err()) return;

  pb::Session session;
  bool shared = false;
  {
    MuLock lock(*this);
    // If the session vanished meanwhile, the empty default stays; it has no config, so RunPath
    // fails with kShareOffline before it dials.
    auto it = sessions_.find(id);
    if (it != sessions_.end()) session = it->second;
    shared = options_.paths.local_share ? options_.paths.local_share() : HasLocalShareLocked();
  }
  // RunPath calls this after the dials with (true, true) and once usable with (true, false); the
  // second form marks the path ready. Readiness is set before the report and the notification, so
  // whoever reacts to them finds it already in place. A cancelled or replaced path reports
  // nothing.
  const auto progress = [&](bool success, bool transport_ready, std::string_view reason) {
    if (ctx.Err()) return;
    if (success && !transport_ready) SetPathReady(id, path, true);
    std::shared_ptr<ControlStream> stream;
    {
      MuLock lock(*this);
      if (!CurrentPathLocked(id, path)) return;
      stream = stream_;
    }
    ReportResult(stream, plan, success, transport_ready, reason);
    Notify(kEventSessionUpdated, id);
  };
  core::Status run = RunPath(ctx, path, session, plan, shared, progress);
  // Ended from outside, by a replacement or the end of the session, a path stays silent even if
  // RunPath returned an error caused by that cancellation.
  if (run || ctx.Err()) return;

  // Supervision clears the flag of the failing channel alone, and a failed set-up may leave
  // another channel's flag set, so both are cleared here.
  path->networkReady = false;
  path->j2534Ready = false;
  // Points into run's error, so it is copied into the path; the history entry below reads it from
  // there.
  const RouteConflictInfo* conflict = run.error().As<RouteConflictInfo>();
  if (conflict) {
    MuLock lock(*this);
    path->routeConflict = *conflict;
  }
  const std::string code = PathError(run.error(), Log());
  if (!ctx.Err()) {
    std::shared_ptr<ControlStream> stream;
    bool current = false;
    {
      // The stream and the currentness are read together under the lock, and the report is sent
      // after it is released.
      MuLock lock(*this);
      current = CurrentPathLocked(id, path);
      stream = stream_;
    }
    if (current) ReportResult(stream, plan, false, false, code);
    Notify(kEventSessionUpdated, id);
  }
  // While the control connection is down no session update will end the entry: the path's
  // failure ends the session here, and the history keeps it.
  bool ended = false;
  {
    MuLock lock(*this);
    if (!stream_ && CurrentPathLocked(id, path)) {
      paths_.erase(id);
      ended = true;
      if (auto it = sessions_.find(id); it != sessions_.end()) {
        SessionInfo view = SessionViewLocked(it->second);
        // The entry in paths_ is already gone at this point, so the conflict is taken from the
        // path object held here. The view must be built before sessions_.erase, which destroys the
        // session it is made from.
        if (path->routeConflict) {
          view.status = "Failed";
          view.routeConflict = path->routeConflict;
        } else {
          view.status = "Closed";
        }
        view.reason = code;
        RecordHistoryLocked(std::move(view));
        sessions_.erase(it);
        sessionTraffic_.erase(id);
      }
    }
  }
  if (ended) Notify(kEventSessionUpdated, id);
}

// Runs the path from checks to supervision on the runner thread and blocks until it ends. It
// returns Ok just when ctx ended during supervision; a failure gives an error. From step 5 on,
// leaving by any return passes through the release below.
core::Status WorkspaceService::RunPath(const core::Context& ctx,
                                       const std::shared_ptr<WorkspacePath>& path,
                                       const pb::Session& session, const pb::TransportPlan& plan,
                                       bool local_share, const PathProgressFunc& progress) {
  const PathTimings& t = options_.paths.timings;
  // 1. The share's configuration.
  if (!session.has_config() || (path->provider && !local_share)) {
    return core::Fail(std::string(kShareOffline));
  }
  const pb::ShareConfig& config = session.config();

  // 2. The channels, "network" first.
  std::vector<std::string> kinds;
  endpoint::IPv4Prefix assigned;
  std::vector<IPv4> peers;
  if (!config.network_adapter_id().empty()) {
    auto prefix = endpoint::ParseIPv4Prefix(session.virtual_network_prefix());
    if (!prefix || config.network_channel_id().empty()) {
      return core::Fail(std::string(kInvalidNetworkAssignment));
    }
    assigned = *prefix;
    kinds.emplace_back(managedtransport::kResourceNetwork);
    // Only the connecting side opens a TAP on this address, so only there is it checked, and
    // before any dial.
    if (!path->provider) {
      const std::vector<std::string> texts(config.network_addresses().begin(),
                                           config.network_addresses().end());
      peers = WorkspacePeerIPv4(texts);
      auto checked = options_.paths.check_addresses
                         ? options_.paths.check_addresses(assigned.Addr, peers)
                         : CheckWorkspaceAddresses(assigned.Addr, peers);
      if (!checked) return checked;
    }
  }
  // Added second, which fixes the order used later: binding goes through kinds in sequence, and
  // kinds.front() is the network channel whenever there is one.
  if (!config.j2534_device_id().empty()) kinds.emplace_back(managedtransport::kResourceJ2534);
  if (kinds.empty()) return core::Fail(std::string(kDeviceUnavailable));

  // 3. A fresh device certificate.
  auto certificate = identity_->Certificate();
  if (!certificate) return core::Fail(certificate.error());
  const std::string role = path->provider ? "a" : "b";

  // 4. The dial deadline, kept clear of the token's expiry.
  auto dial_deadline = std::chrono::steady_clock::now() + t.dial;
  // Turns the wall-clock expiry into a steady_clock deadline. With the defaults, an expiry 10000
  // ms away gives 9700 ms, which replaces the 16000 ms limit; one 60000 ms away gives 59700 ms and
  // leaves the limit alone. An expiry already past gives a deadline already over, and 0 means no
  // clipping.
  if (plan.expires_at() != 0) {
    const auto until_expiry =
        std::chrono::milliseconds(plan.expires_at() - NowUnixMillis()) - t.expiry_margin;
    const auto clipped = std::chrono::steady_clock::now() + until_expiry;
    if (clipped < dial_deadline) dial_deadline = clipped;
  }
  auto [dial_ctx, dial_cancel] = core::WithDeadline(ctx, dial_deadline);

  // 5 and 6. One dial per channel; the first failure stops the others.
  std::map<std::string, net::ConnPtr> conns;
  // Index i here and in bound_kinds means the same channel, so the two are appended to together.
  std::vector<std::unique_ptr<BoundChannel>> bound;  // in channel order
  std::vector<std::string> bound_kinds;
  core::Context setup_ctx;
  // A no-op until step 8, so that the release can call it even when the dials failed.
  core::CancelFunc setup_cancel = [] {};
  bool became_ready = false;
  Defer release([&] {
    // The reverse of the set-up, within one bound that is not the path's.
    if (became_ready) SetPathReady(plan.session_id(), path, false);
    // Built on the background context because ctx has often been cancelled by now, which would
    // leave the channels no time to stop. The four calls share one limit, 6 s by default.
    auto [rel_ctx, rel_cancel] = core::WithTimeout(core::Context::Background(), t.release);
    // Gives null for a channel that was not bound, as when the set-up failed halfway.
    const auto find = [&](std::string_view kind) -> BoundChannel* {
      for (size_t i = 0; i < bound.size(); ++i) {
        if (bound_kinds[i] == kind) return bound[i].get();
      }
      return nullptr;
    };
    BoundChannel* network = find(managedtransport::kResourceNetwork);
    BoundChannel* j2534 = find(managedtransport::kResourceJ2534);
    if (j2534) j2534->Stop(rel_ctx);
    if (network) network->Stop(rel_ctx);
    if (j2534) j2534->Release(rel_ctx);
    if (network) network->Release(rel_ctx);
    // The bindings are destroyed before the connections they were given are closed.
    bound.clear();
    rel_cancel();
    setup_cancel();
    for (auto& [kind, conn] : conns) (void)conn->Close();
    dial_cancel();
  });

  const PathDialFunc dial =
      options_.paths.dial
          ? options_.paths.dial
          : PathDialFunc([](const core::Context& c, const pb::TransportPlan* p,
                            std::string_view resource, std::string_view r,
                            std::shared_ptr<const net::TLSConfig> tls,
                            const deviceidentity::TLSCertificate& cert) {
              return managedtransport::Dial(c, p, resource, r, std::move(tls), cert);
            });
  auto relay_tls = managedtransport::RelayTLSConfig();
  // Has room for one result per dial, so a thread can hand over its result and finish without
  // waiting for the reader.
  core::Chan<DialResult> results(kinds.size());
  std::vector<std::thread> dials;
  for (const auto& kind : kinds) {
    // Copies kind and the context but refers to RunPath's other locals, so no return may come
    // between here and the joins below.
    dials.emplace_back([&, kind, dctx = dial_ctx] {
      auto conn = dial(dctx, &plan, kind, role, relay_tls, *certificate);
      DialResult r{kind, nullptr, std::nullopt};
      if (conn) {
        r.raw = *conn;
      } else {
        r.err = conn.error();
      }
      (void)results.Send(std::move(r));
    });
  }
  std::optional<core::Error> dial_error;
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto r = results.Recv();
    if (!r) break;
    if (r->err) {
      // Keeps the first error, since later ones may merely result from the cancel on the next
      // line. The loop still collects the remaining results, so that a connection which succeeded
      // lands in conns and is closed by the release.
      if (!dial_error) dial_error = *r->err;
      dial_cancel();
      continue;
    }
    // Wrapped to count into the session's traffic. Step 14 casts an entry back to MeasuredConn
    // without a check, so nothing else may be stored in this map.
    conns[r->kind] = std::make_shared<MeasuredConn>(r->raw, path->traffic);
  }
  for (auto& d : dials) d.join();
  if (dial_error) return core::Fail(core::Error::Wrap(kTransportFailure, *dial_error));

  // 7. Every channel is dialled.
  progress(true, true, "");

  // 8. The set-up bound.
  std::tie(setup_ctx, setup_cancel) = core::WithTimeout(ctx, t.setup);

  // 9. The TAP plan, kept clear of the transport endpoints.
  const bool has_network = conns.contains(std::string(managedtransport::kResourceNetwork));
  WorkspaceTAPRoutes routes;
  if (!path->provider && has_network) {
    // The control server, the node and the remote end of the dialled channels. A TAP route
    // covering one of them could draw the path's own carrier traffic into the tunnel.
    std::vector<std::string> candidates = {controlAddress_, plan.node().endpoint()};
    for (const auto& kind : kinds) candidates.push_back(conns[kind]->RemoteAddr().address);
    const LookupIPv4Func lookup =
        options_.paths.lookup_ipv4
            ? options_.paths.lookup_ipv4
            : LookupIPv4Func([](const core::Context& c, const std::string& host) {
                return LookupIPv4(c, host);
              });
    const auto transports = TransportIPv4(setup_ctx, candidates, lookup);
    const std::vector<std::string> prefixes(config.network_prefixes().begin(),
                                            config.network_prefixes().end());
    auto planned = PlanWorkspaceTAPRoutes(assigned, prefixes, peers, transports);
    if (!planned) return core::Fail(planned.error());
    routes = std::move(*planned);
  }

  // 10 and 11. Bind each channel, "network" first.
  const BindChannelFunc bind =
      options_.paths.bind ? options_.paths.bind
                          : ProductBindings({t, options_.paths.adapter, ShareHooks(),
                                             J2534ClientHook(), HostX86Hook(), executable_});
  // Both sides take the channels in the same order. The connecting side waits for a channel's
  // readiness byte before binding it, so a different order on one side could leave the two waiting
  // for each other until the set-up limit.
  for (const auto& kind : kinds) {
    const net::ConnPtr& conn = conns[kind];
    ChannelBinding b;
    b.kind = kind;
    b.provider = path->provider;
    b.session = &session;
    b.plan = &plan;
    b.conn = conn;
    b.path = path;
    if (kind == managedtransport::kResourceNetwork) b.routes = routes;
    if (path->provider) {
      // Holds setup_ctx by reference, which is valid while RunPath runs, and its own copy of the
      // connection pointer. The binding decides when to call it.
      b.ready = [&setup_ctx, conn] { return ChannelReady(setup_ctx, conn, true); };
    } else {
      // The sharing side writes the byte once its resource can take the channel.
      if (auto st = ChannelReady(setup_ctx, conn, false); !st) return st;
      b.ready = [] { return core::Ok(); };
    }
    auto channel = bind(setup_ctx, b);
    if (!channel) return core::Fail(channel.error());
    // Recorded right after a successful bind, so that if the next channel fails, the release stops
    // this one.
    bound.push_back(std::move(*channel));
    bound_kinds.push_back(kind);
  }

  // 12. Wait until every channel is usable.
  const auto flag = [&](std::string_view kind) -> std::atomic<bool>& {
    return kind == managedtransport::kResourceNetwork ? path->networkReady : path->j2534Ready;
  };
  auto usable = WaitWorkspace(
      setup_ctx,
      [&]() -> core::Result<bool> {
        // Does not stop at the first channel that is not yet usable: the others are still polled,
        // so their flags stay up to date while the path waits.
        bool all = true;
        for (size_t i = 0; i < bound.size(); ++i) {
          auto ok = bound[i]->Usable();
          if (!ok) return core::Fail(ok.error());
          flag(bound_kinds[i]) = *ok;
          all = all && *ok;
        }
        return all;
      },
      t.wait_tick);
  if (!usable) return usable;

  // 13. Ready.
  progress(true, false, "");
  // From here on the release takes the readiness back before it stops the channels.
  became_ready = true;

  // 14. The direct link's figures of a peer-to-peer path.
  if (EqualFold(plan.transport(), managedtransport::kTransportP2P)) {
    // Held because MeasureLocked requires it. The figures come from the connection inside the
    // counting wrapper, and of two channels the network one is measured.
    MuLock lock(*this);
    auto* measured = static_cast<MeasuredConn*>(conns[kinds.front()].get());
    path->qualityConn = measured->Inner();
    MeasureLocked(*path);
  }

  // 15. Supervision.
  core::Ticker ticker(t.supervise);
  core::Select select;
  std::optional<core::Error> failure;
  bool stopped = false;
  select.Ticker(ticker, [&] {
    // The expiry is checked before the channels and read anew on each tick, so a healthy path also
    // ends once the token's time is reached.
    if (NowUnixMillis() >= path->expires.load()) {
      failure = core::Error::New(std::string(kSessionExpired));
      return;
    }
    for (size_t i = 0; i < bound.size(); ++i) {
      uint32_t rtt = 0;
      auto st = bound[i]->Check(&rtt);
      const bool network = bound_kinds[i] == managedtransport::kResourceNetwork;
      // A 0 means nothing measured and keeps the last figure. On the connecting side with both
      // channels, only the network channel's round trip counts; on the sharing side either may set
      // it, and the later one in the loop wins.
      if (rtt != 0 && (network || path->provider || !has_network)) path->rtt = rtt;
      if (!st) {
        flag(bound_kinds[i]) = false;
        // Wrapped so that the text begins with the transport code while the cause is kept. The
        // first failing channel ends the round, and with it the path.
        failure = core::Error::Wrap(kTransportFailure, st.error());
        return;
      }
    }
  });
  for (auto& channel : bound) {
    select.Recv(channel->Ended(), [&] {
      failure = core::Error::New(std::string(kTransportFailure) + ": relay channel ended");
    });
  }
  // Cancellation is not a failure: the loop ends with failure unset and RunPath returns Ok.
  select.Done(ctx, [&] { stopped = true; });
  while (!failure && !stopped) select.Run();
  ticker.Stop();
  if (failure) return core::Fail(*failure);
  return core::Ok();
}

}  // namespace movra::workspace
