// The bridge between a Conn and a descriptor: bytes cross both ways, and the end of either side
// ends both.
#include "net/socket_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "net/io.h"
#include "net/pipe.h"
#include "net/socket_conn.h"

namespace movra::net {
namespace {

std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto st = ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  return st ? out : std::string("<read failed>");
}

core::Status Write(Conn& c, std::string_view text) {
  return WriteAll(c, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

struct Bridged {
  std::unique_ptr<SocketBridge> bridge;
  ConnPtr library;  // the descriptor's side, as the library would use it
  ConnPtr peer;     // the far end of the bridged connection
};

Bridged Open() {
  auto [mine, peer] = Pipe();
  int fd = -1;
  auto bridge = SocketBridge::Open(mine, &fd);
  EXPECT_TRUE(bridge.has_value());
  auto library = AdoptStreamSocket(fd, "unix");
  EXPECT_TRUE(library.has_value());
  return {std::move(*bridge), std::move(*library), peer};
}

TEST(SocketBridge, CarriesBothWays) {
  Bridged b = Open();
  // More than one copy buffer's worth, so the copy loops go round.
  const std::string big(100 * 1024, 'x');
  std::thread writer([&] { ASSERT_TRUE(Write(*b.library, big)); });
  EXPECT_EQ(ReadN(*b.peer, big.size()), big);
  writer.join();
  ASSERT_TRUE(Write(*b.peer, "answer"));
  EXPECT_EQ(ReadN(*b.library, 6), "answer");
}

TEST(SocketBridge, EitherEndEndsBoth) {
  {
    Bridged b = Open();
    ASSERT_TRUE(b.peer->Close());
    uint8_t byte;
    auto n = b.library->Read(std::span(&byte, 1));
    EXPECT_TRUE(!n || *n == 0);
  }
  {
    Bridged b = Open();
    ASSERT_TRUE(b.library->Close());
    uint8_t byte;
    auto n = b.peer->Read(std::span(&byte, 1));
    EXPECT_TRUE(!n || *n == 0);
  }
  {
    Bridged b = Open();
    b.bridge->Close();
    uint8_t byte;
    auto n = b.peer->Read(std::span(&byte, 1));
    EXPECT_TRUE(!n || *n == 0);
    b.bridge.reset();  // joins its threads
  }
}

}  // namespace
}  // namespace movra::net
