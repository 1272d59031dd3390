/*
 * Pins down the adapter helpers that need no device: how a coded error survives wrapping, which
 * prefix texts parse, and the exact JSON of an interface row. Each test builds its own values, so
 * they run in any order.
 */
#include "endpoint/adapter.h"

#include <gtest/gtest.h>

namespace movra::endpoint {
namespace {

TEST(OperationErrorTest, TextIsMessageAndCodeIsFoundThroughWrapping) {
  core::Error err = NewError("adapter_disconnected", "所选以太网适配器未连接");
  EXPECT_EQ(err.Text(), "所选以太网适配器未连接");
  core::Error wrapped = core::Error::Wrap("open", err);
  const OperationError* op = wrapped.As<OperationError>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Code, "adapter_disconnected");
  EXPECT_EQ(op->Message, "所选以太网适配器未连接");
  // An error without this payload gives null, so a caller must test the pointer before reading
  // Code.
  EXPECT_EQ(core::Error::New("plain").As<OperationError>(), nullptr);
}

TEST(IPv4PrefixTest, ParseAndFormat) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"169.254.100.7/16", true},   {"0.0.0.0/0", true},
      {"255.255.255.255/32", true}, {"10.0.0.1/33", false},
      {"10.0.0/8", false},          {"10.0.0.1.2/8", false},
      {"10.0.0.256/8", false},      {"010.0.0.1/8", false},
      {"10.0.0.1", false},          {"10.0.0.1/", false},
      {"::1/128", false},           {" 10.0.0.1/8", false},
      {"10.0.0.1/08", false},       {"", false},
      {"10.0.0.-20/8", false},      {"10.0.0.1/-8", false},
      {"-0.0.0.1/8", false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseIPv4Prefix(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      // Only one spelling of each prefix is accepted, so an accepted text must come back from
      // String byte for byte.
      EXPECT_EQ(parsed->String(), c.text);
    }
  }
}

TEST(InterfaceJsonTest, KeysInOrderAndIPv4AlwaysAList) {
  Interface row{.GUID = "{G}", .Name = "eth0", .MAC = "02:00:00:00:00:01", .Connected = true};
  row.Kind = "虚拟网卡";
  row.Status = "已连接";
  // Comparing the whole text also fixes the key order, which a comparison key by key would miss.
  EXPECT_EQ(core::DumpJson(InterfaceToJson(row)),
            R"({"guid":"{G}","name":"eth0","mac":"02:00:00:00:00:01","connected":true,)"
            R"("ipv4":[],"canBridge":false,"kind":"虚拟网卡","status":"已连接"})");
  row.IPv4 = {"10.0.0.5/8", "192.168.1.20/24"};
  EXPECT_EQ(InterfaceToJson(row)["ipv4"], core::Json::array({"10.0.0.5/8", "192.168.1.20/24"}));
}

}  // namespace
}  // namespace movra::endpoint
