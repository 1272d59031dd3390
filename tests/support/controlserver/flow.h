// Scripted device flows against the control server for tests: a device with an open Control
// stream (authenticated with the project's identity code), and two of them going from a share
// to transport plans on both sides.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/controlserver/test_device.h"

namespace movra::controlserver::testing {

// A device with its device token and an open Control stream. Events are read on their own
// thread; NextOf keeps the events it skips for later calls. Commands may be sent from any thread.
class OpenDevice {
 public:
  OpenDevice(const ControlServer& server, const deviceidentity::Identity& id)
      : OpenDevice(server.Address(), server.CAFile(), id) {}
  // A server in another process, by its address and CA file (empty: plain).
  OpenDevice(const std::string& address, const std::filesystem::path& ca_file,
             const deviceidentity::Identity& id)
      : device_(address, ca_file, id) {
    auto token = device_.Authenticate();
    if (auto* st = std::get_if<grpc::Status>(&token)) {
      ADD_FAILURE() << "authenticate: " << st->error_message();
      return;
    }
    token_ = std::get<std::string>(token);
    pb::ControlEvent first;
    stream_ = device_.Open(ctx_, token_, &first);
    if (!first.has_opened()) {
      ADD_FAILURE() << "stream not opened: " << first.ShortDebugString();
      return;
    }
    opened_ = first.opened();
    events_ = std::make_unique<EventReader>(stream_.get());
  }
  ~OpenDevice() {
    ctx_.TryCancel();
    events_.reset();
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  bool Send(const pb::DeviceCommand& command) {
    std::lock_guard lock(write_mu_);
    return stream_ && stream_->Write(command);
  }

  // The next event of this kind (within timeout); events of other kinds are kept.
  std::optional<pb::ControlEvent> NextOf(pb::ControlEvent::EventCase kind,
                                         std::chrono::milliseconds timeout = 5s) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (it->event_case() == kind) {
        auto ev = *it;
        backlog_.erase(it);
        return ev;
      }
    }
    if (!events_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto ev = events_->Next(left);
      if (!ev) return std::nullopt;
      if (ev->event_case() == kind) return ev;
      backlog_.push_back(*ev);
    }
  }
  // The next `session` event for this session whose status is `status`.
  std::optional<pb::Session> NextSession(const std::string& session_id, const std::string& status,
                                         std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::deque<pb::ControlEvent> other;
    std::optional<pb::Session> found;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto ev = NextOf(pb::ControlEvent::kSession, std::max(left, 0ms));
      if (!ev) break;
      if (ev->session().session_id() == session_id && ev->session().status() == status) {
        found = ev->session();
        break;
      }
      other.push_back(*ev);
    }
    backlog_.insert(backlog_.end(), other.begin(), other.end());
    return found;
  }

  grpc::Status Call(
      const std::string& bearer,
      const std::function<grpc::Status(grpc::ClientContext*, pb::Management::Stub*)>& body) {
    return device_.Call(token_, bearer, body);
  }

  bool Result(const std::string& session_id, uint64_t epoch, bool success, bool transport_ready,
              const std::string& reason = "") {
    pb::DeviceCommand c;
    auto* r = c.mutable_result();
    r->set_session_id(session_id);
    r->set_relay_epoch(epoch);
    r->set_success(success);
    r->set_transport_ready(transport_ready);
    r->set_reason(reason);
    return Send(c);
  }
  bool Decide(const std::string& session_id, bool accept, const std::string& reason = "") {
    pb::DeviceCommand c;
    c.mutable_decision()->set_session_id(session_id);
    c.mutable_decision()->set_accept(accept);
    c.mutable_decision()->set_reason(reason);
    return Send(c);
  }

  const pb::ControlOpened& Opened() const { return opened_; }
  const std::string& Token() const { return token_; }
  const deviceidentity::Identity& Identity() const { return device_.id_; }

 private:
  Device device_;
  std::string token_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::DeviceCommand, pb::ControlEvent>> stream_;
  std::unique_ptr<EventReader> events_;
  pb::ControlOpened opened_;
  std::mutex write_mu_;
  std::deque<pb::ControlEvent> backlog_;
};

// Device A shares (an Ethernet adapter, with a password when given), device B signs in and
// connects; the steps stop at the first that fails, with a test failure.
struct TwoDeviceFlow {
  std::unique_ptr<OpenDevice> a, b;
  std::string access_token;  // B's sign-in
  pb::Share share;
  pb::Session session;  // as ConnectRequest answered it
  std::optional<pb::ControlEvent> offer;

  static pb::EnableShareRequest EthernetShare(const std::string& password) {
    pb::EnableShareRequest req;
    auto* c = req.mutable_config();
    c->set_network_adapter_id("{5e1c0f3a-0000-4000-8000-00000000e001}");
    c->set_network_adapter_name("eth-test");
    c->set_network_channel_id("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    c->add_network_prefixes("192.0.2.0/24");
    c->add_network_addresses("192.0.2.1");
    req.set_password(password);
    req.set_max_connections(4);
    return req;
  }

  // Opens both devices, publishes A's share (the Ethernet share with the password, or the
  // request given) and signs B in.
  bool Start(ControlServer& server, const deviceidentity::Identity& ida,
             const deviceidentity::Identity& idb, const std::string& password = "",
             const pb::EnableShareRequest* request = nullptr) {
    a = std::make_unique<OpenDevice>(server, ida);
    b = std::make_unique<OpenDevice>(server, idb);
    const std::string email = "b-" + idb.DeviceUUID().substr(0, 8) + "@example.com";
    (void)server.AddUser("", email, "b-password");
    return ShareAndSignIn(request ? *request : EthernetShare(password), email, "b-password");
  }
  // The same against a server in another process, B signing in with an account it already has.
  bool Start(const std::string& address, const std::filesystem::path& ca_file,
             const deviceidentity::Identity& ida, const deviceidentity::Identity& idb,
             const std::string& email, const std::string& account_password,
             const std::string& password = "") {
    a = std::make_unique<OpenDevice>(address, ca_file, ida);
    b = std::make_unique<OpenDevice>(address, ca_file, idb);
    return ShareAndSignIn(EthernetShare(password), email, account_password);
  }

  bool ShareAndSignIn(const pb::EnableShareRequest& req, const std::string& email,
                      const std::string& account_password) {
    auto st = a->Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->EnableShare(ctx, req, &share);
    });
    if (!st.ok()) {
      ADD_FAILURE() << "EnableShare: " << st.error_message();
      return false;
    }
    pb::LoginRequest login;
    login.set_username(email);
    login.set_password(account_password);
    pb::LoginSession ls;
    st = b->Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->Login(ctx, login, &ls);
    });
    if (!st.ok()) {
      ADD_FAILURE() << "Login: " << st.error_message();
      return false;
    }
    access_token = ls.access_token();
    return true;
  }

  grpc::Status Connect(const std::string& share_id, const std::string& password, pb::Session* out,
                       const std::string& policy = "auto") {
    pb::ConnectRequest req;
    req.set_share_id(share_id);
    req.set_password(password);
    req.set_transport_policy(policy);
    return b->Call(access_token, [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->ConnectRequest(ctx, req, out);
    });
  }

  // B connects with the password, A gets the offer and accepts, both get plans.
  bool ToPlans(const std::string& password, pb::TransportPlan* plan_a, pb::TransportPlan* plan_b,
               const std::string& policy = "auto") {
    auto st = Connect(share.share_id(), password, &session, policy);
    if (!st.ok()) {
      ADD_FAILURE() << "ConnectRequest: " << st.error_message();
      return false;
    }
    offer = a->NextOf(pb::ControlEvent::kOffer);
    if (!offer || offer->offer().session_id() != session.session_id()) {
      ADD_FAILURE() << "no offer";
      return false;
    }
    a->Decide(session.session_id(), true);
    auto pa = a->NextOf(pb::ControlEvent::kPlan);
    auto pb_ = b->NextOf(pb::ControlEvent::kPlan);
    if (!pa || !pb_) {
      ADD_FAILURE() << "no plan for " << (pa ? "b" : "a");
      return false;
    }
    *plan_a = pa->plan();
    *plan_b = pb_->plan();
    return true;
  }
};

}  // namespace movra::controlserver::testing
