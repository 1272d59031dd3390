// Tests only: a fake adapter of the session tests as the platform adapter: its interface list
// and devices, capture and TAP always ready.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "netadapter/netadapter.h"
#include "tests/support/fakedevices/fakedevices.h"

namespace movra::workspace::testing {

class FakePlatform final : public netadapter::Adapter {
 public:
  explicit FakePlatform(std::shared_ptr<fakedevices::FakeAdapter> fake) : fake_(std::move(fake)) {}
  core::Result<std::vector<endpoint::Interface>> Interfaces(const core::Context& ctx) override {
    return fake_->Interfaces(ctx);
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenEthernet(const core::Context& ctx,
                                                               std::string_view guid) override {
    return fake_->OpenEthernet(ctx, guid);
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenTAP(const core::Context& ctx) override {
    return fake_->OpenTAP(ctx);
  }
  core::Status PrepareNpcap(const core::Context&) override { return core::Ok(); }
  core::Status PrepareTAP(const core::Context&) override { return core::Ok(); }

 private:
  std::shared_ptr<fakedevices::FakeAdapter> fake_;
};

}  // namespace movra::workspace::testing
