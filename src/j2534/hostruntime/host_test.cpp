// The host runtime's pieces that need no vendor library: flags, response texts, the counted IOCTL
// arrays, the handle counter and the message conversions. The whole host, over its pipes and
// against the simulated vendor library, is tested in tests/j2534host.
#include <cstring>

#include <gtest/gtest.h>

#include "j2534/hostruntime/hostruntime.h"
#include "j2534/hostruntime/vendor_host.h"

namespace movra::hostruntime {
namespace {

// The parser's result together with everything it printed, so a case can check both.
struct Parsed {
  std::expected<HostFlags, std::string> flags;
  std::string diagnostics;
};

// Joins the pieces the parser hands to the callback into one string. A refusal makes two calls,
// one for the error line and one for the usage.
Parsed Parse(std::vector<std::string> args) {
  std::string diagnostics;
  auto flags = ParseHostFlags(args, [&](std::string_view t) { diagnostics += t; });
  return {std::move(flags), std::move(diagnostics)};
}

TEST(HostFlags, AcceptedForms) {
  // Each case lists the arguments, then the expected library, device name, switch and help values.
  // Fields a case does not set are expected at their defaults.
  const struct {
    std::vector<std::string> args;
    std::string dll, device;
    bool compact, help;
  } cases[] = {
      {{}, "", "", false, false},
      {{"-dll", "/x.so"}, "/x.so", "", false, false},
      {{"--dll=/x.so", "-device-name", "Dev 1"}, "/x.so", "Dev 1", false, false},
      {{"-dll", "/x.so", "-compact-ioctl-arrays"}, "/x.so", "", true, false},
      {{"-compact-ioctl-arrays=false", "-dll=/a=b"}, "/a=b", "", false, false},
      {{"--compact-ioctl-arrays=T"}, "", "", true, false},
      {{"-device-name", "-dll"}, "", "-dll", false, false},  // a value may start with a dash
      {{"-dll", "/x.so", "--", "-bogus"}, "/x.so", "", false, false},
      {{"-dll", "/x.so", "rest", "-bogus"}, "/x.so", "", false, false},  // flags end at "rest"
      {{"-h"}, "", "", false, true},
      {{"-dll", "/x.so", "--help"}, "/x.so", "", false, true},
  };
  for (const auto& c : cases) {
    // The printed argument list goes into each failure message, since the loop gives no other hint
    // of which case failed.
    const std::string name = ::testing::PrintToString(c.args);
    Parsed p = Parse(c.args);
    ASSERT_TRUE(p.flags) << name << ": " << p.flags.error();
    EXPECT_EQ(p.flags->dll, c.dll) << name;
    EXPECT_EQ(p.flags->device_name, c.device) << name;
    EXPECT_EQ(p.flags->compact_ioctl_arrays, c.compact) << name;
    EXPECT_EQ(p.flags->help, c.help) << name;
    // Holds both ways: help must print something, and an ordinary parse must print nothing.
    EXPECT_EQ(!p.diagnostics.empty(), c.help) << name << ": usage only for help";
  }
}

TEST(HostFlags, RefusalsPrintTheErrorAndTheUsage) {
  // The expected error uses one dash even where the argument had two, because the parser rebuilds
  // it from the bare name. Syntax errors are the exception and repeat the argument as typed.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--j2534-host"}, "flag provided but not defined: -j2534-host"},
      {{"-dll"}, "flag needs an argument: -dll"},
      {{"-compact-ioctl-arrays=maybe"},
       "invalid boolean value \"maybe\" for -compact-ioctl-arrays: parse error"},
      {{"---dll"}, "bad flag syntax: ---dll"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    ASSERT_FALSE(p.flags) << c.error;
    EXPECT_EQ(p.flags.error(), c.error);
    // Checks the order as well as the text: error line first, usage directly after it.
    EXPECT_TRUE(p.diagnostics.starts_with(c.error + "\nUsage of j2534host:\n")) << p.diagnostics;
    EXPECT_NE(
        p.diagnostics.find("  -dll string\n    \tabsolute path to a vendor J2534-1 04.04 DLL"),
        std::string::npos)
        << p.diagnostics;
  }
}

TEST(ResponseText, CutsOnACharacterBoundaryAndRepairsBytes) {
  const HostSystem& system = ProgramHostSystem();
  EXPECT_EQ(ResponseText("short", system), "short");
  // Exactly at the limit, so nothing may be cut.
  const std::string exact(1024, 'a');
  EXPECT_EQ(ResponseText(exact, system), exact);
  // "厂" is three bytes: 1,023 ASCII bytes and then it would end at 1,026.
  std::string text = std::string(1023, 'a') + "厂" + "tail";
  // The character would end past 1,024, so all three of its bytes are dropped and the result is
  // one byte short of the limit.
  EXPECT_EQ(ResponseText(text, system), std::string(1023, 'a'));
  // Here 1,021 and 3 make exactly 1,024, so the character stays and the cut falls right behind it.
  text = std::string(1021, 'a') + "厂" + "tail";
  EXPECT_EQ(ResponseText(text, system), std::string(1021, 'a') + "厂");
  // Invalid bytes become U+FFFD before the cut; the result always encodes.
  const std::string fixed = ResponseText("bad \xff\xfe path", system);
  EXPECT_EQ(fixed, "bad \xEF\xBF\xBD\xEF\xBF\xBD path");
  // Each bad byte grows to three, 15,000 in all. The longest cut that fits is 1,023 bytes, or 341
  // whole characters, hence the test for a multiple of three below. A cut at 1,024 would leave a
  // remainder of one.
  const std::string long_bad(5000, '\xff');
  const std::string cut = ResponseText(long_bad, system);
  EXPECT_LE(cut.size(), 1024u);
  EXPECT_TRUE(j2534::ValidUTF8(cut));
  EXPECT_EQ(cut.size() % 3, 0u);
}

// The first element of each layout, and the pointer aimed at it.
TEST(NativeIoctlArray, LayoutsOfThisBuild) {
  // The expected offsets depend on the pointer size of the build. With 4-byte pointers both rows
  // describe the same layout, since the natural form has no padding there.
  const struct {
    bool compact;
    size_t pointer_offset, elements_offset;
  } cases[] = {
      {false, sizeof(void*) == 8 ? 8u : 4u, sizeof(void*) == 8 ? 16u : 8u},
      {true, 4, sizeof(void*) == 8 ? 12u : 8u},
  };
  for (const auto& c : cases) {
    const IoctlArrayLayout layout = HostIoctlArrayLayout(c.compact);
    EXPECT_EQ(layout.pointer_offset, c.pointer_offset);
    EXPECT_EQ(layout.elements_offset, c.elements_offset);
    NativeIoctlArray list(layout, 2, 2 * sizeof(SCONFIG));
    auto* header = static_cast<uint8_t*>(list.Header());
    uint32_t count = 0;
    // Fields are read with memcpy because the compact layout can put an 8-byte pointer at offset
    // 4, where a direct read would be misaligned.
    std::memcpy(&count, header, 4);
    EXPECT_EQ(count, 2u);
    uintptr_t pointer = 0;
    std::memcpy(&pointer, header + c.pointer_offset, sizeof(void*));
    EXPECT_EQ(pointer, reinterpret_cast<uintptr_t>(header + c.elements_offset));
    EXPECT_EQ(list.Elements(), header + c.elements_offset);
    // Only the natural 64-bit layout has a gap, the four bytes between the count and the pointer.
    if (!c.compact && sizeof(void*) == 8) {
      EXPECT_EQ(0, std::memcmp(header + 4, "\0\0\0\0", 4)) << "padding stays zero";
    }
    EXPECT_TRUE(list.PointerUnchanged());
    // Flips one bit of the stored address, as a driver that redirects the array would.
    header[c.pointer_offset] ^= 0x08;
    EXPECT_FALSE(list.PointerUnchanged());
    // Writes a larger count into the header the way a driver would. Count must report what is in
    // memory now, not the 2 given at construction.
    const uint32_t more = 3;
    std::memcpy(header, &more, 4);
    EXPECT_EQ(list.Count(), 3u);
  }
  // No elements: a null pointer.
  NativeIoctlArray empty(HostIoctlArrayLayout(false), 0, 0);
  // Starts at a nonzero value, so the check fails unless the copy really brings in a null pointer.
  uintptr_t pointer = 1;
  std::memcpy(&pointer,
              static_cast<uint8_t*>(empty.Header()) + HostIoctlArrayLayout(false).pointer_offset,
              sizeof(void*));
  EXPECT_EQ(pointer, 0u);
}

TEST(HandleCounter, AddsOneAndSkipsZero) {
  // Starts two below the wrap. The first draw gives the highest value, and the next would be 0 but
  // moves on to 1.
  HandleCounter counter(0xFFFFFFFEu);
  EXPECT_EQ(counter.Draw(), 0xFFFFFFFFu);
  EXPECT_EQ(counter.Draw(), 1u);
  EXPECT_EQ(counter.Draw(), 2u);
}

TEST(Messages, ConversionLimits) {
  std::vector<j2534::Message> none;
  auto native = InputMessages(none);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->size(), 1u) << "a valid pointer even for no messages";

  // The five numbers differ from each other so that a swapped field shows up when the message is
  // converted back and compared.
  std::vector<j2534::Message> one{{1, 2, 3, 4, 5, {0xAA, 0xBB}}};
  native = InputMessages(one);
  ASSERT_TRUE(native);
  // The length is not among the five numbers; the conversion takes it from the two data bytes.
  EXPECT_EQ((*native)[0].DataSize, 2u);
  EXPECT_EQ((*native)[0].ExtraDataIndex, 5u);
  auto back = OutputMessages(native->data(), 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);

  // 33 messages are past the batch limit, although each is empty.
  std::vector<j2534::Message> too_many(33);
  EXPECT_EQ(InputMessages(too_many).error(), "批量消息数量无效");
  // 4,129 bytes is one more than the data array of a J2534 message holds. The same length is then
  // written into a native message to check the other direction, where it would come from the
  // driver.
  std::vector<j2534::Message> too_big{{0, 0, 0, 0, 0, std::vector<uint8_t>(4129)}};
  EXPECT_EQ(InputMessages(too_big).error(), "消息 DataSize 超出缓冲区");
  (*native)[0].DataSize = 4129;
  EXPECT_EQ(OutputMessages(native->data(), 1).error(), "厂商驱动返回的 DataSize 超出缓冲区");
}

}  // namespace
}  // namespace movra::hostruntime
