// One side of the identity-creation race: waits until its standard input ends (the start signal
// shared with the other process), then loads the identity and prints its UUID and public key.
//   deviceidentity_race_helper <identity file> <key folder> <uid> <machine id> [no-hard-links]
// With "no-hard-links" it acts as on a file system without hard links.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "deviceidentity/deviceidentity.h"
#include "usersecret/secret_file.h"

int main(int argc, char** argv) {
  using namespace movra;
  const bool no_hard_links = argc == 6 && std::string_view(argv[5]) == "no-hard-links";
  if (argc != 5 && !no_hard_links) {
    std::fprintf(stderr,
                 "usage: %s <identity file> <key folder> <uid> <machine id> [no-hard-links]\n",
                 argv[0]);
    return 2;
  }
  if (no_hard_links) usersecret::SetLinkCallForTesting(&usersecret::RefuseHardLinkForTesting);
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
