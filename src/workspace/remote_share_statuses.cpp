// GetRemoteShareStatuses: the enabled and online states of the saved connections' shares.
#include "workspace/remote_share_statuses.h"

#include <set>

#include "workspace/control_client.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// Splits the work in two: CollectRemoteShareStatuses filters, batches and merges without knowing
// the server, and GetRemoteShareStatuses hands it a callback that makes the real call. The
// callback keeps its client between batches.
constexpr std::chrono::seconds kShareStatusBudget{5};

}  // namespace

bool QueryableShareID(std::string_view id) {
  // The size is tested first, so front() is not reached for an empty ID. It counts bytes: a
  // full-width digit followed by eight plain ones is 11 bytes and fails.
  if (id.size() != 9 || id.front() == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::Result<RemoteShareStatuses> CollectRemoteShareStatuses(const std::vector<std::string>& ids,
                                                             const ShareStatusBatchFunc& ask) {
  RemoteShareStatuses out;
  std::vector<std::string> queried;
  for (const auto& id : ids) {
    // emplace both stores the default answer and, by returning false, reveals a repeat.
    if (!out.enabled.emplace(id, false).second) continue;
    if (QueryableShareID(id)) queried.push_back(id);
  }
  for (size_t at = 0; at < queried.size(); at += kShareStatusBatch) {
    // 450 IDs give the ranges 0 to 200, 200 to 400 and 400 to 450.
    const size_t end = std::min(queried.size(), at + kShareStatusBatch);
    const std::vector<std::string> batch(queried.begin() + at, queried.begin() + end);
    auto answer = ask(batch);
    if (!answer) return core::Fail(answer.error());
    // Walking the batch, not the answer, ignores entries for IDs that were not asked.
    for (const auto& id : batch) {
      auto e = answer->enabled().find(id);
      out.enabled[id] = e != answer->enabled().end() && e->second;
      if (auto o = answer->online().find(id); o != answer->online().end()) {
        out.online[id] = o->second;
      }
    }
  }
  return out;
}

core::Result<RemoteShareStatuses> WorkspaceService::GetRemoteShareStatuses(
    const core::Context& ctx, const std::vector<std::string>& ids) {
  // The five seconds cover all batches together, since each call runs under this one context.
  auto [call_ctx, cancel] = core::WithTimeout(ctx, kShareStatusBudget);
  std::optional<ManagementCall> call;
  auto ask = [&](const std::vector<std::string>& batch) -> core::Result<pb::RemoteShareStatuses> {
    // The Management client is taken only once there is something to ask.
    if (!call) {
      auto c = Management(true);
      if (!c) return core::Fail(c.error());
      call = std::move(*c);
    }
    pb::RemoteShareStatusRequest req;
    for (const auto& id : batch) req.add_share_ids(id);
    pb::RemoteShareStatuses resp;
    if (auto st = call->rpc->Call(call_ctx, call->metadata,
                                  &ControlClient::Stub::GetRemoteShareStatuses, req, &resp);
        !st) {
      return core::Fail(RpcError(st.error()));
    }
    return resp;
  };
  auto out = CollectRemoteShareStatuses(ids, ask);
  cancel();
  return out;
}

}  // namespace movra::workspace
