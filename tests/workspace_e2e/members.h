// Many members of one share without a workspace each, for load on the sharing workspace of a
// road (road.h): each member is a device of its own with its control stream to the road's
// control server; its session to the share is opened by the server's hook, and it reaches the
// share through the managed relay from the connecting namespace, as a connecting workspace's
// data path does up to its readiness, joins the share's Ethernet session as the connecting
// side's Ethernet client does (the share's switchboard cuts off a member that never speaks),
// then holds its stream open.
//
// Thread safety: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "deviceidentity/deviceidentity.h"
#include "net/conn.h"
#include "relay/peer_for_test.h"
#include "road.h"
#include "tests/support/controlserver/flow.h"

namespace movra::wse2e {

// Round trips of GetAppState as the page makes them (through the node's bridge), in
// milliseconds; ok is false when a call failed.
struct AppStateTimes {
  bool ok = false;
  double median_ms = 0, max_ms = 0;
};
AppStateTimes TimeAppState(Node& node, int calls);

class Members {
 public:
  // n devices (identities under the road's folder), each with its control stream open.
  static core::Result<std::unique_ptr<Members>> Make(Road& road, int n);
  ~Members();
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  size_t Size() const { return members_.size(); }
  const std::string& SessionID(size_t i) const { return members_[i].session_id; }

  // Members [begin, end), a few at once, each open its session to the share ("relay_only"),
  // take its plan and dial the relay at once (as a connecting workspace does on its plan: the
  // sharing side, dialling on the same plan, waits for its peer only as long as the device TLS
  // may take), report the transport ready, take the sharing side's readiness, join the share's
  // Ethernet session and report ready again; then wait until the server has every session
  // "Connected".
  // The first failure.
  core::Status Connect(size_t begin, size_t end);
  // Closes every open session at the server and the members' streams.
  void Close();

 private:
  struct Member {
    std::optional<deviceidentity::Identity> id;
    std::unique_ptr<controlserver::testing::OpenDevice> device;
    std::string session_id;
    std::string channel_id;  // the share's Ethernet session
    control::v1::TransportPlan plan;
    net::ConnPtr stream;
    std::unique_ptr<relay::testing::TestPeer> peer;  // over stream, once it joins
    std::string error;
  };
  explicit Members(Road& road) : road_(road) {}

  Road& road_;
  std::vector<Member> members_;
};

}  // namespace movra::wse2e
