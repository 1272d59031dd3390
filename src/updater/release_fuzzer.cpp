// A downloaded update on arbitrary bytes: the signed container, the CMS signature in it, the
// program's ELF section table and the records the updater reads from it.
//
// The running program is a small ELF image made here with the three records and a release key
// made at start, signed with that key. The first input byte picks what the rest is: the whole
// download as it came (the container's trailer and the CMS reader), a program that the fuzzer
// signs with the release key itself (so that the checks behind the signature see the bytes), or
// a program file read for its records alone. Checked: the container splits back into what it
// was made of, every section lies inside the image, and an accepted download carries the
// release key.
#include <elf.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/elf_sections.h"
#include "updater/signature.h"
#include "updater/updater.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// A 64-bit little-endian ELF file holding only the named sections (and their name table).
Bytes ElfWith(const std::vector<std::pair<std::string, Bytes>>& sections) {
  std::string names(1, '\0');
  std::vector<Elf64_Shdr> headers(1);  // the null section
  Bytes body;
  const size_t base = sizeof(Elf64_Ehdr);
  for (const auto& [name, data] : sections) {
    Elf64_Shdr h{};
    h.sh_name = static_cast<Elf64_Word>(names.size());
    h.sh_type = SHT_PROGBITS;
    h.sh_offset = base + body.size();
    h.sh_size = data.size();
    h.sh_addralign = 1;
    names += name + '\0';
    Append(body, data.data(), data.size());
    headers.push_back(h);
  }
  Elf64_Shdr strtab{};
  strtab.sh_name = static_cast<Elf64_Word>(names.size());
  names += ".shstrtab";
  names += '\0';
  strtab.sh_type = SHT_STRTAB;
  strtab.sh_offset = base + body.size();
  strtab.sh_size = names.size();
  strtab.sh_addralign = 1;
  Append(body, names.data(), names.size());
  headers.push_back(strtab);

  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = static_cast<Elf64_Half>(headers.size());
  eh.e_shstrndx = static_cast<Elf64_Half>(headers.size() - 1);
  eh.e_shoff = base + body.size();
  Bytes out;
  Append(out, &eh, sizeof eh);
  out.insert(out.end(), body.begin(), body.end());
  for (const auto& h : headers) Append(out, &h, sizeof h);
  return out;
}

// The release signer: a P-256 key and a self-signed code-signing certificate for it.
struct Signer {
  std::string cert_pem, key_pem;
  Bytes spki;
};

std::string Pem(int (*write)(BIO*, void*), void* what) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || write(bio, what) != 1) std::abort();
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  std::string out(text, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Signer MakeSigner() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) std::abort();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Movra fuzz signer"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_ext_key_usage, "codeSigning"},
                            std::pair{NID_key_usage, "digitalSignature"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(x, ext, -1) != 1) std::abort();
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key, EVP_sha256()) == 0) std::abort();
  Signer s;
  s.cert_pem = Pem([](BIO* b, void* p) { return PEM_write_bio_X509(b, static_cast<X509*>(p)); }, x);
  s.key_pem = Pem(
      [](BIO* b, void* p) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(p), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (len <= 0) std::abort();
  s.spki.assign(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return s;
}

Bytes Signed(std::span<const uint8_t> program, const Signer& signer) {
  auto sig = movra::updater::SignProgram(program, signer.cert_pem, signer.key_pem);
  if (!sig) std::abort();
  return movra::updater::AppendSignature(program, *sig);
}

// The running program: version 2.0.0 of this build, carrying the release key.
struct Running {
  Signer signer = MakeSigner();
  Bytes image;

  Running() {
    const Bytes version = {0xbd, 0x04, 0xef, 0xfe, 0x00, 0x00, 0x01, 0x00,
                           0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::string info = "path\tmovra\nmod\tmovra\nbuild\tarch=amd64\n";
    Bytes key = {static_cast<uint8_t>(signer.spki.size()),
                 static_cast<uint8_t>(signer.spki.size() >> 8), 0, 0};
    key.insert(key.end(), signer.spki.begin(), signer.spki.end());
    image = Signed(
        ElfWith({{".text", Bytes(16, 0xc3)},
                 {std::string(movra::updater::kVersionSection), version},
                 {std::string(movra::updater::kBuildInfoSection), Bytes(info.begin(), info.end())},
                 {std::string(movra::updater::kSignerSection), key}}),
        signer);
  }
};

// Every section the reader reports lies inside the image it read.
void CheckSections(std::span<const uint8_t> file) {
  auto elf = movra::updater::ElfImage::Parse(file);
  if (!elf) return;
  for (const auto& s : elf->Sections()) {
    auto bytes = elf->Contents(s.name);
    if (!bytes) std::abort();
    if (bytes->data() < file.data() || bytes->data() + bytes->size() > file.data() + file.size())
      std::abort();
  }
  (void)movra::updater::ExecutableVersion(file);
}

void CheckContainer(std::span<const uint8_t> file) {
  auto parts = movra::updater::SplitSigned(file);
  if (!parts) return;
  const Bytes again = movra::updater::AppendSignature(parts->program, parts->signature);
  if (again.size() != file.size() || !std::equal(again.begin(), again.end(), file.begin()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Running* const running = new Running;
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  Bytes download;
  switch (data[0] % 3) {
    case 0:
      download.assign(rest.begin(), rest.end());
      CheckContainer(download);
      break;
    case 1:
      download = Signed(rest, running->signer);
      break;
    default:
      CheckSections(rest);
      CheckContainer(rest);
      return 0;
  }
  CheckSections(download);
  for (auto release :
       {std::optional<std::string_view>("2.1.0"), std::optional<std::string_view>()}) {
    auto key = movra::updater::VerifyReleaseImage(running->image, download, release);
    if (key && *key != running->signer.spki) std::abort();
  }
  return 0;
}
