// The registry store's file reader on arbitrary bytes: a store file either loads or is refused as
// corrupt, and a store that loads lists, reads and rewrites without failing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace movra::platform;

const fs::path& Root() {
  static const fs::path kRoot = [] {
    const char* base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/movra-registry-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return kRoot;
}

// Visits every key below key (bounded), reading each value.
void Walk(const RegistryKey& key, int& budget) {
  if (--budget < 0) return;
  auto values = key.Values();
  if (!values) std::abort();
  auto names = key.SubkeyNames();
  if (!names) std::abort();
  for (const std::string& name : *names) {
    auto sub = key.OpenSubkey(name, kKeyRead);
    if (!sub) std::abort();  // a listed name opens
    Walk(*sub, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path machine = Root() / "machine";
  fs::create_directories(machine);
  fs::remove(Root() / "run" / "registry.json");
  {
    std::ofstream out(machine / "registry.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Registry registry(RegistryOptions{machine, Root() / "run", "boot"});
  for (RegistryView view : {RegistryView::k64, RegistryView::k32}) {
    auto root = registry.OpenKey(view, "", kKeyRead);
    if (!root) {
      if (!root.error().Is(ErrCorrupt())) std::abort();
      return 0;
    }
    int budget = 2000;
    Walk(*root, budget);
  }
  // A store that loads can be changed and read back.
  auto created = registry.CreateKey(RegistryView::k64, "FUZZ\\Key", kKeyAllAccess);
  if (!created) std::abort();
  if (!created->key.SetDword("v", 1)) std::abort();
  auto again = registry.OpenKey(RegistryView::k64, "fuzz\\key", kKeyRead);
  if (!again || again->GetDword("v").value_or(0) != 1) std::abort();
  return 0;
}
