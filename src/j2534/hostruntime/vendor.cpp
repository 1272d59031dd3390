// Loading the vendor library, the vendor call itself and the message conversions.
#include <dlfcn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "j2534/hostruntime/vendor_host.h"
#include "j2534/trusted_file.h"

namespace movra::hostruntime {
namespace {

using j2534::Message;

// The sanitizer runtimes refuse RTLD_DEEPBIND (they must interpose on the library's calls), so
// their test builds load with RTLD_LOCAL alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
// RTLD_NOW makes an unresolved symbol fail the load instead of a later call. RTLD_DEEPBIND lets
// the library prefer its own symbols over equally named ones already loaded in the host.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// Indexed by operation number, with slot 0 empty. The macro ignores the position argument, so
// PASSTHRU_FUNCTIONS must stay listed in ascending order without gaps.
constexpr const char* kExportNames[PASSTHRU_FUNCTION_COUNT + 1] = {
    nullptr,
#define MOVRA_EXPORT_NAME(position, name, type) #name,
    PASSTHRU_FUNCTIONS(MOVRA_EXPORT_NAME)
#undef MOVRA_EXPORT_NAME
};

std::string SystemErrorText(int error) { return std::strerror(error); }

// The canonical path of a library nobody but root and this user can change (j2534/trusted_file.h).
// The host usually runs privileged: a library another user could replace would run that user's
// code with the host's rights.
std::expected<std::string, std::string> TrustedLibraryPath(const std::string& path) {
  auto trusted = j2534::TrustedPath(path);
  if (trusted) return *trusted;
  const j2534::TrustFailure& why = trusted.error();
  switch (why.kind) {
    case j2534::TrustFailure::Kind::kLookup:
      return std::unexpected("检查厂商 DLL 路径: " + SystemErrorText(why.err));
    case j2534::TrustFailure::Kind::kNotRegular:
      return std::unexpected("厂商 DLL 不是普通文件 (" + why.path + ")");
    case j2534::TrustFailure::Kind::kForeignOwner:
      return std::unexpected("厂商 DLL 或其文件夹属于其他用户 (" + why.path + ")");
    case j2534::TrustFailure::Kind::kWritableByOthers:
      // Shares the return after the switch, so every path yields an error.
      break;
  }
  return std::unexpected("厂商 DLL 或其文件夹可被其他用户写入 (" + why.path + ")");
}

std::expected<uint32_t, std::string> SecureRandom32() {
  uint32_t value = 0;
  auto* out = reinterpret_cast<uint8_t*>(&value);
  // getrandom may deliver fewer bytes than asked: after 3 of 4, the next round requests the last
  // one at offset 3.
  for (size_t got = 0; got < sizeof value;) {
    const ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("读取安全随机数: " + SystemErrorText(errno));
    got += static_cast<size_t>(n);
  }
  return value;
}

}  // namespace

std::expected<std::unique_ptr<VendorHost>, std::string> VendorHost::Open(const HostFlags& flags,
                                                                         const HostSystem& system) {
  // The empty test comes first because front() on an empty string is undefined.
  if (flags.dll.empty() || flags.dll.front() != '/')
    return std::unexpected(std::string("厂商 DLL 必须使用绝对路径"));
  // Trust and architecture are checked before dlopen, since loading already runs the library's
  // initialisers. Both later steps use the canonical path returned here, not the one from the
  // flags.
  auto path = TrustedLibraryPath(flags.dll);
  if (!path) return std::unexpected(path.error());
  auto arch = system.dll_architecture(*path);
  if (!arch) return std::unexpected(arch.error());
  if (*arch != kHostArchitecture) {
    return std::unexpected("厂商 DLL 位数 " + *arch + " 与 Host (" + std::string(kHostName) +
                           ") 不匹配");
  }
  std::optional<std::string> device_name;
  if (!flags.device_name.empty()) {
    device_name = system.from_utf8(flags.device_name);
    // A C string ends at its first NUL, so a name with one inside would reach the vendor
    // shortened.
    if (!device_name || device_name->find('\0') != std::string::npos)
      return std::unexpected(std::string("厂商设备名称无法用 Windows ANSI 编码表示"));
  }
  ::dlerror();
  void* library = ::dlopen(path->c_str(), kOpenFlags);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and kept.
    const char* why = ::dlerror();
    return std::unexpected("加载厂商 DLL: " + std::string(why ? why : "dlopen failed"));
  }
  auto start = SecureRandom32();
  // No VendorHost owns the library yet, so this path has to free it by hand.
  if (!start) {
    ::dlclose(library);
    return std::unexpected(start.error());
  }
  // From here the destructor frees the library on every return. The constructor is private, which
  // rules out std::make_unique.
  std::unique_ptr<VendorHost> host(new VendorHost(system, library, *start));
  for (uint32_t op = 1; op <= PASSTHRU_FUNCTION_COUNT; ++op) {
    // POSIX makes the object pointer that dlsym returns convertible to a function pointer.
    host->api_[op] = reinterpret_cast<Function>(::dlsym(library, kExportNames[op]));
    // One export may be absent, and Call answers for it with ERR_NOT_SUPPORTED.
    // PassThruGetLastError must be present because Call uses its slot without a null test.
    if (host->api_[op] == nullptr && op != j2534::kOpSetProgrammingVoltage) {
      return std::unexpected("厂商 DLL 缺少 " + std::string(kExportNames[op]));  // frees it
    }
  }
  host->device_name_ = std::move(device_name);
  host->compact_ioctl_arrays_ = flags.compact_ioctl_arrays;
  return host;
}

VendorHost::VendorHost(const HostSystem& system, void* library, uint32_t start)
    : system_(system), dll_(library), next_(start) {}

VendorHost::~VendorHost() {
  // The device is closed while the library is still mapped; after dlclose the pointers in api_
  // would lead nowhere.
  if (device_ && api_[j2534::kOpClose] != nullptr)
    reinterpret_cast<PTCLOSE>(api_[j2534::kOpClose])(device_->id);
  device_.reset();
  ::dlclose(dll_);
}

// Stops at the first NUL or at the end of the buffer, so a vendor text that fills all 80 bytes
// without a terminator is still read within bounds.
std::string VendorHost::VendorString(std::span<const uint8_t> buffer) const {
  size_t n = 0;
  while (n < buffer.size() && buffer[n] != 0) ++n;
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), n);
  if (j2534::ValidUTF8(bytes)) return std::string(bytes);
  return system_.to_utf8(bytes);
}

// Only sets status and text. VendorMS stays as it was, since a refusal involves no vendor call.
void VendorHost::Fail(j2534::Response& response, uint32_t status, std::string_view text) const {
  response.Status = status;
  response.Error = std::string(text);
}

std::expected<std::vector<PASSTHRU_MSG>, std::string> InputMessages(
    std::span<const Message> messages) {
  if (messages.size() > j2534::kMaxMessages)
    return std::unexpected(std::string("批量消息数量无效"));
  // An empty batch still gets one element, so data() points at a real message.
  std::vector<PASSTHRU_MSG> native(std::max<size_t>(1, messages.size()));
  std::memset(native.data(), 0, native.size() * sizeof(PASSTHRU_MSG));
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // Checked before the copy into the fixed array: 4128 bytes fill Data exactly, 4129 are
    // refused. One bad message rejects the whole batch.
    if (m.Data.size() > PASSTHRU_MSG_DATA_SIZE)
      return std::unexpected(std::string("消息 DataSize 超出缓冲区"));
    PASSTHRU_MSG& out = native[i];
    out.ProtocolID = m.ProtocolID;
    out.RxStatus = m.RxStatus;
    out.TxFlags = m.TxFlags;
    out.Timestamp = m.Timestamp;
    out.DataSize = static_cast<uint32_t>(m.Data.size());
    out.ExtraDataIndex = m.ExtraDataIndex;
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!m.Data.empty()) std::memcpy(out.Data, m.Data.data(), m.Data.size());
  }
  return native;
}

std::expected<std::vector<Message>, std::string> OutputMessages(const PASSTHRU_MSG* native,
                                                                uint32_t n) {
  std::vector<Message> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const PASSTHRU_MSG& m = native[i];
    // The vendor wrote this length and the copy below relies on it, so it is tested first. The
    // caller must make sure that n elements exist.
    if (m.DataSize > PASSTHRU_MSG_DATA_SIZE)
      return std::unexpected(std::string("厂商驱动返回的 DataSize 超出缓冲区"));
    // Copies only the used part: a DataSize of 12 gives a 12-byte vector, not the full 4128.
    out.push_back(Message{m.ProtocolID, m.RxStatus, m.TxFlags, m.Timestamp, m.ExtraDataIndex,
                          std::vector<uint8_t>(m.Data, m.Data + m.DataSize)});
  }
  return out;
}

}  // namespace movra::hostruntime
