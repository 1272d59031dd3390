/*
 * Sets up a group of members, each with a device on the control server and a relayed stream, and
 * separately times a node's GetAppState call. Make creates the identities and control streams,
 * Connect takes a range of members through session, plan, dial, readiness and join, and Close
 * releases what they hold. Connect's threads share only an atomic index for handing out work; each
 * failure is kept in its member and read after the threads have joined.
 */
#include "members.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "managedtransport/managedtransport.h"
#include "net/io.h"

namespace movra::wse2e {

using namespace std::chrono_literals;
namespace pb = ::movra::control::v1;

// How many members dial at once.
constexpr int kDialers = 8;

// On failure the partly filled object is destroyed on return, and its destructor closes the
// members made so far.
core::Result<std::unique_ptr<Members>> Members::Make(Road& road, int n) {
  std::unique_ptr<Members> out(new Members(road));
  const auto dir = road.Net().Dir() / "members";
  const usersecret::Scope scope{dir / "keys", 0, "0123456789abcdef0123456789abcdef"};
  out->members_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Member& m = out->members_[static_cast<size_t>(i)];
    auto id = deviceidentity::Load(dir / std::to_string(i) / "id.json", scope);
    if (!id) return core::Fail(id.error());
    m.id.emplace(std::move(*id));
    m.device = std::make_unique<controlserver::testing::OpenDevice>(road.Server(), *m.id);
    if (m.device->Opened().connection_epoch() == 0) {
      return core::Fail(fmt::format("member {} has no control stream", i));
    }
  }
  return out;
}

// One failed call discards the samples already taken. The median is the upper middle one: with 4
// calls, index 2, the third smallest.
AppStateTimes TimeAppState(Node& node, int calls) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!node.Call("GetAppState", core::Json::array())) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {.ok = true, .median_ms = ms[ms.size() / 2], .max_ms = ms.back()};
}

Members::~Members() { Close(); }

// Handles the half-open range [begin, end), which must lie within the members Make created.
core::Status Members::Connect(size_t begin, size_t end) {
  controlserver::ControlServer& server = road_.Server();
  std::atomic<size_t> next = begin;
  // The threads start inside this callback because a new Linux thread inherits its creator's
  // network namespace. They are also joined there, before the locals they capture by reference go
  // away.
  auto dialled = InNetns(road_.Net().Ns(Role::kConn), [&] {
    std::vector<std::thread> dialers;
    for (int w = 0; w < kDialers; ++w) {
      dialers.emplace_back([&] {
        managedtransport::Options mo;
        mo.timings.relay_dial = 10s;
        mo.timings.secure = 10s;
        // Each fetch-and-increment claims a different member: for the range 0 to 3, workers get 0,
        // 1 and 2, and whoever draws 3 or more stops.
        for (size_t i = next++; i < end; i = next++) {
          Member& m = members_[i];
          // Opened only when the member can dial at once: the sharing side dials on the same
          // plan the moment it comes and waits for its peer no longer than the device TLS's
          // bound. A member whose plan waited behind others' dials came too late on a busy
          // machine.
          auto session = server.OpenSession(server.ShareIDOf(m.id->DeviceUUID()), road_.SharingID(),
                                            "relay_only");
          if (!session) {
            m.error = "open: " + session.error().Text();
            continue;
          }
          // Stored before the later steps can fail, so that Close can still end this session.
          m.session_id = session->session_id();
          m.channel_id = session->config().network_channel_id();
          auto plan = m.device->NextOf(pb::ControlEvent::kPlan, 30s);
          if (!plan) {
            m.error = "no plan";
            continue;
          }
          m.plan = plan->plan();
          auto cert = m.id->Certificate();
          if (!cert) {
            m.error = cert.error().Text();
            continue;
          }
          auto stream = managedtransport::Dial(core::Context::Background(), &m.plan, "network", "b",
                                               managedtransport::RelayTLSConfig(), *cert, mo);
          if (!stream) {
            m.error = "dial: " + stream.error().Text();
            continue;
          }
          m.stream = std::move(*stream);
          m.device->Result(m.session_id, m.plan.relay_epoch(), true, true);
          uint8_t ready = 0;
          // This absolute deadline also stays on the stream during the join exchange, until it is
          // replaced after the Joined answer.
          m.stream->SetDeadline(net::Clock::now() + 30s);
          if (auto st = net::ReadFull(*m.stream, std::span(&ready, 1)); !st || ready != 1) {
            m.error = "no readiness from the sharing side";
            continue;
          }
          // The connecting side's Ethernet client's first message, and the switchboard's answer.
          m.peer = std::make_unique<relay::testing::TestPeer>(m.stream);
          if (auto sent = m.peer->Send(relay::testing::Join(m.channel_id)); !sent) {
            m.error = "join: " + sent.error().Text();
            continue;
          }
          if (auto joined = m.peer->Expect(protocol::kKindJoined, {}, 30s); !joined) {
            m.error = "join: " + joined.error().Text();
            continue;
          }
          m.stream->SetDeadline({});
          m.device->Result(m.session_id, m.plan.relay_epoch(), true, false);
        }
      });
    }
    for (auto& t : dialers) t.join();
  });
  if (!dialled) return dialled;
  // Reports the failed member with the lowest index, whichever failed first in time.
  for (size_t i = begin; i < end; ++i) {
    if (!members_[i].error.empty()) {
      return core::Fail(fmt::format("member {}: {}", i, members_[i].error));
    }
  }
  // The waits run one after another, so the 30 seconds apply to each member, not to the whole
  // range.
  for (size_t i = begin; i < end; ++i) {
    auto connected = server.WaitForSessionStatus(members_[i].session_id, "Connected", 30s);
    if (!connected) return core::Fail(fmt::format("member {} not connected", i));
  }
  return core::Ok();
}

// Also handles members that stopped partway, as each step checks what was reached. Emptying the
// list makes a second call, such as the destructor's after an explicit Close, do nothing.
void Members::Close() {
  for (auto& m : members_) {
    if (!m.session_id.empty()) (void)road_.Server().CloseSession(m.session_id);
    m.session_id.clear();
    if (m.stream) (void)m.stream->Close();
    m.peer.reset();
    m.stream.reset();
  }
  members_.clear();
}

}  // namespace movra::wse2e
