#include "netadapter/helper_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace movra::netadapter {
namespace {

TEST(HelperProtocol, RequestsRoundTrip) {
  const char* cases[] = {
      "tap Movra-TAP new",
      "tap Movra-03 attach",
      "capture eth0",
      "link 7 up",
      "link 12 down",
      "addr-add 7 10.20.30.4/24",
      "addr-del 7 10.20.30.4/24",
      "route-add 7 10.1.0.0/16 5",
      "route-del 7 172.16.0.0/12 0",
  };
  for (const char* text : cases) {
    auto request = ParseHelperRequest(text);
    ASSERT_TRUE(request) << text << ": " << request.error().Text();
    EXPECT_EQ(FormatHelperRequest(*request), text);
  }
}

TEST(HelperProtocol, RefusesWhatIsNotARequest) {
  const char* cases[] = {
      "",                          // empty
      "format /dev/sda",           // unknown word
      "tap",                       // missing name
      "tap Movra-TAP",             // missing new/attach
      "tap Movra-TAP new extra",   // one word too many
      "tap Movra-TAP create",      // neither new nor attach
      "tap ../../etc new",         // not an interface name
      "tap abcdefghijklmnop new",  // 16 characters
      "capture eth0 ",             // trailing space
      "capture  eth0",             // two spaces
      "capture eth\t0",            // control character
      "capture .",                 // dot
      "link 0 up",                 // index 0
      "link -1 up",                // negative
      "link 07 up",                // leading zero
      "link 99999999999 up",       // too large
      "link 7 sideways",           // neither up nor down
      "addr-add 7 10.0.0.1",       // no prefix length
      "addr-add 7 10.0.0.1/33",    // prefix length too large
      "addr-add 7 010.0.0.1/24",   // leading zero
      "route-add 7 10.0.0.0/8",    // no metric
      "route-add 7 10.0.0.0/8 x",  // metric not a number
  };
  for (const char* text : cases) EXPECT_FALSE(ParseHelperRequest(text)) << text;
  EXPECT_FALSE(ParseHelperRequest(std::string(kMaxHelperMessage + 1, 'a')));
  EXPECT_FALSE(ParseHelperRequest(std::string_view("capture e\0th", 12)));
}

TEST(HelperProtocol, RepliesCarryTheirErrors) {
  auto ok = ParseHelperReply("ok 12");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, HelperReply::Kind::kOk);
  EXPECT_EQ(ok->value, 12);
  EXPECT_TRUE(HelperReplyStatus(*ok));

  // A system error keeps its number, so the program's EEXIST and ESRCH rules still work.
  auto exists = HelperErrorReply(platform::SysError("RTM_NEWROUTE", EEXIST));
  auto parsed = ParseHelperReply(FormatHelperReply(exists));
  ASSERT_TRUE(parsed);
  auto status = HelperReplyStatus(*parsed);
  ASSERT_FALSE(status);
  EXPECT_EQ(platform::ErrnoOf(status.error()), EEXIST);

  auto coded = HelperErrorReply(endpoint::NewError("route_conflict", "只可添加\n路由"));
  parsed = ParseHelperReply(FormatHelperReply(coded));
  ASSERT_TRUE(parsed);
  status = HelperReplyStatus(*parsed);
  ASSERT_FALSE(status);
  const auto* op = status.error().As<endpoint::OperationError>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Code, "route_conflict");
  EXPECT_EQ(op->Message, "只可添加 路由");

  // A long message is cut between characters, never inside one.
  std::string text(300, 'a');
  for (int i = 0; i < 100; ++i) text += "路";
  auto longer = HelperErrorReply(endpoint::NewError("x", text));
  EXPECT_TRUE(ParseHelperReply(FormatHelperReply(longer)));
  EXPECT_LE(longer.message.size(), 400u);
  EXPECT_EQ(longer.message.size() % 3, 300u % 3);

  for (const char* text :
       {"", "ok", "ok x", "errno", "errno 0 x", "errno x y", "error code", "maybe 1 2", "ok 1 2"})
    EXPECT_FALSE(ParseHelperReply(text)) << text;
}

}  // namespace
}  // namespace movra::netadapter
