// Tests only: protects a record for the user running this program, as another user's copy of the
// program would. Arguments: key folder, record file, output file (the blob in Base64).
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/encoding.h"
#include "core/files.h"
#include "usersecret/usersecret.h"

int main(int argc, char** argv) {
  using namespace movra;
  if (argc != 4) return 2;
  if (!core::MakePrivateDir(argv[1])) return 3;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const usersecret::Scope scope{argv[1], static_cast<uint32_t>(::getuid()),
                                "0123456789abcdef0123456789abcdef"};
  auto blob = usersecret::Protect(
      std::span(reinterpret_cast<const uint8_t*>(record.data()), record.size()), scope);
  if (!blob) return 4;
  std::ofstream(argv[3], std::ios::binary) << core::Base64Encode(*blob);
  return 0;
}
