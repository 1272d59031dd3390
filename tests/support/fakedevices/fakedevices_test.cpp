/*
 * These cases script a fake device and a fake adapter and check what code using them would see:
 * injected frames and errors, queued open results, and the counts and lists kept for assertions.
 * Two of the three run a call on a second thread to show that its wait ends on Close or on
 * cancellation. State builds up within a case, so the expected counts depend on the order of the
 * calls.
 */
#include "fakedevices/fakedevices.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace movra::fakedevices {
namespace {

TEST(FakeDeviceTest, BlockedReadReturnsOnClose) {
  auto device = std::make_shared<FakeDevice>("dev", TestMAC(1));
  // std::launch::async forces a real thread. A deferred read would start only inside get(), after
  // Close, and could never be the one that waits.
  auto read = std::async(std::launch::async, [&] { return device->ReadFrame(); });
  // Whether the read has started or not, Close ends it with the closed error.
  ASSERT_TRUE(device->Close());
  auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::ErrClosed()));
  EXPECT_FALSE(device->WriteFrame(std::vector<uint8_t>(14)));
  EXPECT_TRUE(device->Close());
  // The repeated Close counts too, although the device was already closed.
  EXPECT_EQ(device->CloseCalls(), 2);
}

TEST(FakeDeviceTest, ScriptedFramesAndFailures) {
  auto device = std::make_shared<FakeDevice>("dev", TestMAC(1));
  device->Inject(std::vector<uint8_t>(20, 7));
  auto frame = device->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 20u);
  device->FailRead(core::Error::New("unplugged"));
  // The one injected frame has been read by now, so this read meets the scripted error.
  EXPECT_EQ(device->ReadFrame().error().Text(), "unplugged");

  ASSERT_TRUE(device->WriteFrame(std::vector<uint8_t>(14, 1)));
  EXPECT_EQ(device->Written().TryRecv()->size(), 14u);
  device->SetWriteError(core::Error::New("write broke"));
  EXPECT_FALSE(device->WriteFrame(std::vector<uint8_t>(14)));

  const auto prefix = *endpoint::ParseIPv4Prefix("169.254.100.100/16");
  ASSERT_TRUE(device->Configure(core::Context::Background(), prefix));
  device->SetConfigureError(endpoint::NewError("route_conflict", "冲突"));
  EXPECT_FALSE(device->Configure(core::Context::Background(), prefix));
  // Configure ran twice, but only the successful call left an entry.
  EXPECT_EQ(device->Configured().size(), 1u);

  device->SetCloseError(core::Error::New("close broke"));
  EXPECT_FALSE(device->Close());
  EXPECT_FALSE(device->Close());  // the first result again
}

TEST(FakeAdapterTest, OpensByGUIDAndFollowsTheScript) {
  FakeAdapter adapter;
  endpoint::Interface eth;
  eth.GUID = "{AB-CD}";
  eth.Name = "eth0";
  adapter.SetInterfaces({eth});
  // The GUID is listed in upper case and asked for in lower case, so the lookup has to ignore
  // case.
  auto opened = adapter.OpenEthernet(core::Context::Background(), "{ab-cd}");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->Name(), "eth0");
  auto missing = adapter.OpenEthernet(core::Context::Background(), "{EF}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<endpoint::OperationError>()->Code, "adapter_unavailable");

  adapter.QueueTAP(FakeAdapter::Fails(endpoint::NewError("tap_missing", "缺少 TAP")));
  EXPECT_FALSE(adapter.OpenTAP(core::Context::Background()));
  // The queued failure was used up by the first open, so this one gets the default success.
  EXPECT_TRUE(adapter.OpenTAP(core::Context::Background()));

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  adapter.QueueEthernet(FakeAdapter::BlocksUntilDone());
  auto blocked =
      std::async(std::launch::async, [&, c = ctx] { return adapter.OpenEthernet(c, "{AB-CD}"); });
  cancel();
  EXPECT_TRUE(blocked.get().error().Is(core::ErrCanceled()));
  // The three are the open of eth0, the unknown "{EF}" and the cancelled one: failed opens count.
  // Opened() below holds just the two successes, eth0 and the second TAP.
  EXPECT_EQ(adapter.EthernetOpens(), 3);
  EXPECT_EQ(adapter.TAPOpens(), 2);
  EXPECT_EQ(adapter.Opened().size(), 2u);

  adapter.SetInterfacesError(core::Error::New("listing broke"));
  EXPECT_FALSE(adapter.Interfaces(core::Context::Background()));
}

}  // namespace
}  // namespace movra::fakedevices
