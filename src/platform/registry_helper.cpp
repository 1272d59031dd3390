// The second process of the registry's cross-process tests.
//
//   platform_registry_helper <machine root> <volatile root> <boot id> race <count> <tag> <out>
//
// Creates (or opens) SOFTWARE\Race\key-0 .. key-<count-1>, sets the DWORD value <tag> on each, and
// writes one line per key to <out>: "created <i>" or "opened <i>". Exits 0 when every call
// succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

using namespace movra::platform;

int main(int argc, char** argv) {
  if (argc != 8 || std::string(argv[4]) != "race") {
    std::fprintf(stderr, "usage: %s machine volatile boot race count tag out\n", argv[0]);
    return 2;
  }
  Registry registry(RegistryOptions{argv[1], argv[2], argv[3]});
  const int count = std::atoi(argv[5]);
  const std::string tag = argv[6];
  FILE* out = std::fopen(argv[7], "w");
  if (out == nullptr) return 2;
  int failures = 0;
  for (int i = 0; i < count && i < 10000; ++i) {
    auto created = registry.CreateKey(RegistryView::k64, "SOFTWARE\\Race\\key-" + std::to_string(i),
                                      kKeyAllAccess);
    if (!created) {
      std::fprintf(stderr, "create %d: %s\n", i, created.error().Text().c_str());
      ++failures;
      continue;
    }
    if (auto ok = created->key.SetDword(tag, static_cast<uint32_t>(i)); !ok) {
      std::fprintf(stderr, "set %d: %s\n", i, ok.error().Text().c_str());
      ++failures;
    }
    std::fprintf(out, "%s %d\n",
                 created->disposition == Disposition::kCreatedNew ? "created" : "opened", i);
  }
  std::fclose(out);
  return failures == 0 ? 0 : 1;
}
