// The statuses of remote shares as the remote tab shows them: for a list of share IDs, whether
// each share is enabled and whether its PC is online, asked of the control server in batches.
//
// Pure helpers; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "controlpb/control.pb.h"
#include "core/error.h"
#include "workspace/page_records.h"

namespace movra::workspace {

// The largest number of share IDs asked in one call.
inline constexpr size_t kShareStatusBatch = 200;

// Nine decimal digits, the first not "0".
bool QueryableShareID(std::string_view id);

// Asks one batch of IDs.
using ShareStatusBatchFunc = std::function<core::Result<::movra::control::v1::RemoteShareStatuses>(
    const std::vector<std::string>& ids)>;

// Every distinct ID of ids gets enabled = false; the queryable ones are asked once each, in
// first-seen order, in batches of kShareStatusBatch, and fill enabled (false when the answer
// lacks an ID) and online (only where the answer has the ID). No queryable ID: no call. The first
// failing batch ends the exchange with its error; nothing answered before is kept.
core::Result<RemoteShareStatuses> CollectRemoteShareStatuses(const std::vector<std::string>& ids,
                                                             const ShareStatusBatchFunc& ask);

}  // namespace movra::workspace
