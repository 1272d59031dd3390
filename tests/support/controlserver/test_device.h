// Test helpers for the control server's tests: the device side of the control connection as
// the device does it, over the generated stubs and the project's device identity.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "controlpb/control.grpc.pb.h"
#include "deviceidentity/deviceidentity.h"
#include "tests/support/controlserver/controlserver.h"

namespace movra::controlserver::testing {

namespace pb = ::movra::control::v1;
using namespace std::chrono_literals;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads a Control stream on its own thread so that tests can wait for events with a bound.
class EventReader {
 public:
  explicit EventReader(grpc::ClientReaderWriter<pb::DeviceCommand, pb::ControlEvent>* stream)
      : thread_([this, stream] {
          pb::ControlEvent ev;
          while (stream->Read(&ev)) {
            std::lock_guard lock(mu_);
            events_.push_back(ev);
            cv_.notify_all();
          }
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {}
  ~EventReader() { thread_.join(); }

  std::optional<pb::ControlEvent> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; });
    if (events_.empty()) return std::nullopt;
    auto ev = events_.front();
    events_.pop_front();
    return ev;
  }
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb::ControlEvent> events_;
  bool ended_ = false;
  std::thread thread_;
};

// The device side as the control connection does it: challenge (registering first when the
// server does not know the device), signed answer, device token, then the Control stream.
class Device {
 public:
  // ca_file empty: plain transport; otherwise TLS trusting the CA in that file, the way the
  // device takes MOVRA_CA_FILE.
  Device(const std::string& address, const std::filesystem::path& ca_file,
         const deviceidentity::Identity& id)
      : id_(id) {
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (!ca_file.empty()) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = ReadFile(ca_file);
      creds = grpc::SslCredentials(ssl);
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
    channel_ = grpc::CreateCustomChannel(address, creds, args);
    identity_ = pb::Identity::NewStub(channel_);
    management_ = pb::Management::NewStub(channel_);
  }
  Device(const ControlServer& server, const deviceidentity::Identity& id)
      : Device(server.Address(), server.CAFile(), id) {}

  static void Deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d = 6s) {
    ctx.set_deadline(std::chrono::system_clock::now() + d);
  }

  grpc::Status Challenge(pb::Challenge* out) {
    pb::AuthChallengeRequest req;
    req.set_device_uuid(id_.DeviceUUID());
    req.set_instance_id(id_.InstanceID());
    grpc::ClientContext ctx;
    Deadline(ctx);
    return identity_->AuthChallenge(&ctx, req, out);
  }

  grpc::Status Register() {
    pb::RegisterDeviceRequest req;
    req.set_device_uuid(id_.DeviceUUID());
    auto key = id_.PublicKey();
    req.set_public_key(std::string(key.begin(), key.end()));
    req.set_device_name("test-host");
    pb::Empty out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    return identity_->RegisterDevice(&ctx, req, &out);
  }

  grpc::Status Answer(const pb::Challenge& c, const deviceidentity::Identity& signer,
                      std::string* token) {
    pb::AuthenticateDeviceRequest req;
    req.set_device_uuid(id_.DeviceUUID());
    req.set_instance_id(id_.InstanceID());
    req.set_challenge_id(c.id());
    auto sig = signer.SignChallenge(
        c.id(), std::span(reinterpret_cast<const uint8_t*>(c.nonce().data()), c.nonce().size()));
    req.set_signature(std::string(sig.begin(), sig.end()));
    pb::DeviceCredential out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = identity_->AuthenticateDevice(&ctx, req, &out);
    *token = out.device_token();
    return st;
  }

  // The whole authentication; the device token, or the failing status.
  std::variant<std::string, grpc::Status> Authenticate() {
    pb::Challenge c;
    auto st = Challenge(&c);
    if (st.error_code() == grpc::StatusCode::NOT_FOUND || st.error_message() == "DeviceNotFound") {
      if (auto r = Register(); !r.ok()) return r;
      st = Challenge(&c);
    }
    if (!st.ok()) return st;
    std::string token;
    st = Answer(c, id_, &token);
    if (!st.ok()) return st;
    return token;
  }

  // Opens the Control stream with the token and reads the first event.
  std::unique_ptr<grpc::ClientReaderWriter<pb::DeviceCommand, pb::ControlEvent>> Open(
      grpc::ClientContext& ctx, const std::string& token, pb::ControlEvent* first) {
    auto stream = identity_->Control(&ctx);
    pb::DeviceCommand open;
    open.mutable_open()->set_device_token(token);
    // A stream the server refuses at once may fail the write already; the read tells.
    stream->Write(open);
    if (!stream->Read(first)) first->Clear();
    return stream;
  }

  grpc::Status Call(
      const std::string& device_token, const std::string& bearer,
      const std::function<grpc::Status(grpc::ClientContext*, pb::Management::Stub*)>& body) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    if (!device_token.empty()) ctx.AddMetadata("device-token", device_token);
    if (!bearer.empty()) ctx.AddMetadata("authorization", "Bearer " + bearer);
    return body(&ctx, management_.get());
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Identity::Stub> identity_;
  std::unique_ptr<pb::Management::Stub> management_;
  const deviceidentity::Identity& id_;
};

}  // namespace movra::controlserver::testing
