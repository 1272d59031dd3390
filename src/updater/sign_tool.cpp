// movra_sign: signs a program file for release, after the link.
//
//   movra_sign sign <cert.pem> <key.pem> <program> <output>
//       a detached CMS signature with that certificate and key, appended to the program;
//   movra_sign append <signature.der> <program> <output>
//       appends a detached CMS signature made elsewhere (for example by an HSM or the openssl
//       cms command) over exactly the program's bytes.
//
// The output is written whole to a temporary file and renamed into place, with the program's
// mode. A program that is already signed is refused: sign the unsigned build.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/files.h"
#include "updater/signature.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: movra_sign sign <cert.pem> <key.pem> <program> <output>\n"
               "       movra_sign append <signature.der> <program> <output>\n");
  return 2;
}

int Failed(const movra::core::Error& err) {
  std::fprintf(stderr, "movra_sign: %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace movra;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const bool sign = args[0] == "sign" && args.size() == 5;
  const bool append = args[0] == "append" && args.size() == 4;
  if (!sign && !append) return Usage();
  const std::string& program_path = args[args.size() - 2];
  const std::string& output = args.back();

  auto program = updater::ReadWholeFile(program_path);
  if (!program) return Failed(program.error());
  if (updater::SplitSigned(*program))
    return Failed(core::Error::New(program_path + ": already signed"));
  std::vector<uint8_t> signature;
  if (sign) {
    auto cert = updater::ReadWholeFile(args[1]);
    if (!cert) return Failed(cert.error());
    auto key = updater::ReadWholeFile(args[2]);
    if (!key) return Failed(key.error());
    auto made = updater::SignProgram(
        *program, std::string_view(reinterpret_cast<const char*>(cert->data()), cert->size()),
        std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
    if (!made) return Failed(made.error());
    signature = std::move(*made);
  } else {
    auto made = updater::ReadWholeFile(args[1]);
    if (!made) return Failed(made.error());
    signature = std::move(*made);
  }
  const std::vector<uint8_t> out = updater::AppendSignature(*program, signature);
  struct stat st {};
  const mode_t mode = ::stat(program_path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  if (auto st_write = core::WriteFileAtomic(output, out, mode); !st_write)
    return Failed(st_write.error());
  // A signature made elsewhere must verify here too, before anyone ships the file.
  if (auto key = updater::SigningKey(out); !key) return Failed(key.error());
  return 0;
}
