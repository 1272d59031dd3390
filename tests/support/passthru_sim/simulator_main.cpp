// movra-dev-simulator: puts the simulated vendor PassThru interface on this machine for trying
// J2534 sharing in development, the way a vendor's installer would: its library in a folder of
// its own that only root may change, and its vendor entry in the machine registry, written
// through the program's own registry (never by editing the store's files).
//
//   movra-dev-simulator install LIBRARY [--machine DIR] [--volatile DIR] [--lib-dir DIR]
//   movra-dev-simulator remove [--machine DIR] [--volatile DIR] [--lib-dir DIR]
//
// The defaults are the machine's: the registry under /var/lib/movra/registry (volatile keys
// under /run/movra/registry) and the library in /usr/local/lib/movra-simulator. Needs the right
// to write there (root). Prints the library's installed path and the entry's name; exit 0 on
// success, 1 on a failure, 2 for a usage error.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "platform/registry.h"
#include "tests/support/passthru_sim/seed.h"

namespace {

namespace fs = std::filesystem;
using movra::passthru_sim::VendorEntry;

constexpr std::string_view kVendorKey = "Movra Simulator";
constexpr std::string_view kDeviceName = "Movra Simulator";
constexpr std::string_view kLibraryName = "passthru_sim.so";
constexpr size_t kMaxLibraryBytes = 64 << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: movra-dev-simulator install LIBRARY [--machine DIR] [--volatile DIR] "
               "[--lib-dir DIR]\n"
               "       movra-dev-simulator remove [--machine DIR] [--volatile DIR] "
               "[--lib-dir DIR]\n");
  return 2;
}

int Failed(const std::string& what, const movra::core::Error& error) {
  std::fprintf(stderr, "movra-dev-simulator: %s: %s\n", what.c_str(), error.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view action = argv[1];
  if (action != "install" && action != "remove") return Usage();
  int i = 2;
  fs::path library;
  if (action == "install") {
    if (argc < 3 || argv[2][0] == '-') return Usage();
    library = argv[2];
    i = 3;
  }
  movra::platform::RegistryOptions roots;
  fs::path lib_dir = "/usr/local/lib/movra-simulator";
  for (; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const fs::path value = argv[++i];
    if (!value.is_absolute()) return Usage();
    if (flag == "--machine") {
      roots.machine_root = value;
    } else if (flag == "--volatile") {
      roots.volatile_root = value;
    } else if (flag == "--lib-dir") {
      lib_dir = value;
    } else {
      return Usage();
    }
  }
  const movra::platform::Registry registry(roots);
  const fs::path installed = lib_dir / kLibraryName;

  if (action == "remove") {
    if (auto st = movra::passthru_sim::RemoveVendor(registry, movra::platform::RegistryView::k64,
                                                    "04.04", kVendorKey);
        !st) {
      return Failed("removing the vendor entry", st.error());
    }
    std::error_code ec;
    fs::remove(installed, ec);
    if (ec) return Failed("removing " + installed.string(), movra::core::Error::New(ec.message()));
    fs::remove(lib_dir, ec);  // only when empty; anything else put there stays
    std::printf("removed %s and the entry \"%s\"\n", installed.c_str(), kDeviceName.data());
    return 0;
  }

  auto image = movra::core::ReadFileLimited(library, kMaxLibraryBytes);
  if (!image) return Failed("reading the library", image.error());
  // The J2534 host loads only a library that nobody but root (or its own user) can change, in
  // folders that nobody else may write: a folder of its own, 0755.
  std::error_code ec;
  fs::create_directories(lib_dir, ec);
  if (ec) return Failed("making " + lib_dir.string(), movra::core::Error::New(ec.message()));
  if (::chmod(lib_dir.c_str(), 0755) != 0) {
    return Failed("making " + lib_dir.string(), movra::core::Error::New("chmod failed"));
  }
  if (auto st = movra::core::WriteFileAtomic(installed, *image, 0755); !st) {
    return Failed("installing the library", st.error());
  }
  VendorEntry entry;
  entry.key = std::string(kVendorKey);
  entry.vendor = "Movra development";
  entry.name = std::string(kDeviceName);
  entry.function_library = installed.string();
  if (auto st = movra::passthru_sim::SeedVendor(registry, entry); !st) {
    return Failed("writing the vendor entry", st.error());
  }
  std::printf("installed %s as \"%s\"\n", installed.c_str(), kDeviceName.data());
  return 0;
}
