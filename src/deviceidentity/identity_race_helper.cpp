// One side of the identity-creation race: waits until its standard input ends (the start signal
// shared with the other process), then loads the identity and prints its UUID and public key.
//   deviceidentity_race_helper <identity file> <key folder> <uid> <machine id>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/encoding.h"
#include "deviceidentity/deviceidentity.h"

int main(int argc, char** argv) {
  using namespace movra;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <identity file> <key folder> <uid> <machine id>\n", argv[0]);
    return 2;
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  usersecret::Scope scope{argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                          argv[4]};
  auto identity = deviceidentity::Load(argv[1], scope);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().Text().c_str());
    return 1;
  }
  std::printf("%s %s\n", identity->DeviceUUID().c_str(),
              core::HexEncode(identity->PublicKey()).c_str());
  return 0;
}
