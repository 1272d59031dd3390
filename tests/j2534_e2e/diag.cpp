// j2534_e2e_diag: a diagnostic program as the end-to-end tests run it. It finds its J2534 device
// the way diagnostic software does (the registry entry with that Name under
// SOFTWARE\PassThruSupport.04.04, 64-bit view, and its FunctionLibrary), loads the library and
// runs one scenario against it.
//
//   j2534_e2e_diag --registry DIR --volatile DIR [--device NAME] [--library FILE] <scenario>
//
// --library skips the registry and loads that file (the benchmark's straight calls).
// Scenarios:
//   road        Open, ReadVersion, READ_VBATT, Connect ISO 15765 at 500 kbit/s, SET_CONFIG and
//               GET_CONFIG, flow-control filters, WriteMsgs of an OBD VIN request and ReadMsgs
//               until the ECU's answer, a periodic message that the echo ECU answers, the
//               buffer-clearing IOCTLs, Disconnect, then Connect ISO 9141 with FIVE_BAUD_INIT and
//               Disconnect, and Close
//   open        Open (any answer), then Close when it succeeded
//   hold MS     Open, Connect, a flow-control filter, then "holding" and one ReadMsgs waiting up
//               to MS milliseconds on a silent bus; then Disconnect and Close
//
// Standard output: one JSON object per call, {"step":"PassThruOpen","status":0,"error":"",...}
// (error: the library's last-error text when the status is not 0), and "holding" before the
// long read. Exit 0 when every step answered as the scenario wants, 1 otherwise, 2 for a usage
// error.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "j2534/passthru_api.h"
#include "platform/registry.h"
#include "tests/j2534_e2e/passthru_msg.h"

namespace {

using namespace movra;
using j2534_e2e::CanId;
using j2534_e2e::IdMsg;

#define X(position, name, type) type p_##name = nullptr;
PASSTHRU_FUNCTIONS(X)
#undef X

bool Resolve(void* lib) {
#define X(position, name, type)                                        \
  p_##name = reinterpret_cast<type>(dlsym(lib, #name));                \
  if (p_##name == nullptr) {                                           \
    std::printf("{\"step\":\"resolve\",\"missing\":\"%s\"}\n", #name); \
    return false;                                                      \
  }
  PASSTHRU_FUNCTIONS(X)
#undef X
  return true;
}

void Print(const core::Json& line) {
  std::printf("%s\n", core::DumpJson(line).c_str());
  std::fflush(stdout);
}

// Prints the call's line; true when status is want.
bool Report(std::string_view step, int32_t status, int32_t want, core::Json detail = {}) {
  char error[PASSTHRU_TEXT_SIZE] = "";
  if (status != STATUS_NOERROR && p_PassThruGetLastError(error) != STATUS_NOERROR)
    std::strcpy(error, "?");
  core::Json line = {{"step", step}, {"status", status}, {"error", error}};
  if (detail.is_object())
    for (auto& [key, value] : detail.items()) line[key] = value;
  Print(line);
  return status == want;
}

constexpr uint8_t kVinRequest[] = {0x09, 0x02};  // mode 09, PID 02: the VIN
constexpr uint8_t kTesterPresent[] = {0x3E, 0x00};

bool FlowFilter(uint32_t channel, uint32_t response_id, uint32_t request_id) {
  PASSTHRU_MSG mask = IdMsg(ISO15765, 0xFFFFFFFF), pattern = IdMsg(ISO15765, response_id),
               flow = IdMsg(ISO15765, request_id);
  uint32_t filter = 0;
  const int32_t st =
      p_PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter);
  return Report("PassThruStartMsgFilter", st, STATUS_NOERROR,
                {{"filter", filter}, {"pattern", response_id}});
}

// Reads (at most `attempts` reads of 1 s) until `match` accepts a message; the matches seen.
template <typename Match>
int ReadUntil(uint32_t channel, int attempts, int wanted, Match match) {
  static PASSTHRU_MSG received[8];
  int found = 0;
  for (int i = 0; i < attempts && found < wanted; ++i) {
    uint32_t count = 8;
    const int32_t st = p_PassThruReadMsgs(channel, received, &count, 1000);
    if (st != STATUS_NOERROR && st != ERR_TIMEOUT && st != ERR_BUFFER_EMPTY) {
      Report("PassThruReadMsgs", st, STATUS_NOERROR);
      return found;
    }
    for (uint32_t k = 0; k < count && k < 8; ++k)
      if (match(received[k])) ++found;
  }
  return found;
}

bool Road() {
  uint32_t device = 0, channel = 0, vbatt = 0;
  // Each call runs before its line is built: the line shows what the call wrote.
  int32_t st = p_PassThruOpen(nullptr, &device);
  if (!Report("PassThruOpen", st, STATUS_NOERROR, {{"device", device}})) return false;

  char firmware[PASSTHRU_TEXT_SIZE] = "", dll[PASSTHRU_TEXT_SIZE] = "",
       api[PASSTHRU_TEXT_SIZE] = "";
  st = p_PassThruReadVersion(device, firmware, dll, api);
  if (!Report("PassThruReadVersion", st, STATUS_NOERROR,
              {{"firmware", firmware}, {"dll", dll}, {"api", api}}))
    return false;
  st = p_PassThruIoctl(device, READ_VBATT, nullptr, &vbatt);
  if (!Report("PassThruIoctl(READ_VBATT)", st, STATUS_NOERROR, {{"vbatt", vbatt}})) return false;

  st = p_PassThruConnect(device, ISO15765, 0, 500000, &channel);
  if (!Report("PassThruConnect", st, STATUS_NOERROR, {{"channel", channel}})) return false;
  SCONFIG set[2] = {{LOOPBACK, 0}, {ISO15765_STMIN, 0}};
  SCONFIG_LIST set_list = {2, set};
  if (!Report("PassThruIoctl(SET_CONFIG)", p_PassThruIoctl(channel, SET_CONFIG, &set_list, nullptr),
              STATUS_NOERROR))
    return false;
  SCONFIG get[2] = {{DATA_RATE, 0}, {LOOPBACK, 7}};
  SCONFIG_LIST get_list = {2, get};
  st = p_PassThruIoctl(channel, GET_CONFIG, &get_list, nullptr);
  if (!Report("PassThruIoctl(GET_CONFIG)", st, STATUS_NOERROR,
              {{"data_rate", get[0].Value}, {"loopback", get[1].Value}}) ||
      get[0].Value != 500000 || get[1].Value != 0)
    return false;

  // The OBD ECU answers 0x7E0 from 0x7E8, the echo ECU 0x7E1 from 0x7E9.
  if (!FlowFilter(channel, 0x7E8, 0x7E0) || !FlowFilter(channel, 0x7E9, 0x7E1)) return false;

  PASSTHRU_MSG request = IdMsg(ISO15765, 0x7E0, kVinRequest);
  uint32_t count = 1;
  st = p_PassThruWriteMsgs(channel, &request, &count, 1000);
  if (!Report("PassThruWriteMsgs", st, STATUS_NOERROR, {{"count", count}})) return false;
  std::string vin;
  const int answers = ReadUntil(channel, 5, 1, [&](const PASSTHRU_MSG& m) {
    if (CanId(m) != 0x7E8 || m.DataSize < 7 || m.Data[4] != 0x49 || m.Data[5] != 0x02) return false;
    vin.assign(reinterpret_cast<const char*>(m.Data) + 7, m.DataSize - 7);
    return true;
  });
  if (!Report("PassThruReadMsgs", answers == 1 ? STATUS_NOERROR : ERR_BUFFER_EMPTY, STATUS_NOERROR,
              {{"vin", vin}}))
    return false;

  PASSTHRU_MSG tester = IdMsg(ISO15765, 0x7E1, kTesterPresent);
  uint32_t periodic = 0;
  st = p_PassThruStartPeriodicMsg(channel, &tester, &periodic, 50);
  if (!Report("PassThruStartPeriodicMsg", st, STATUS_NOERROR, {{"periodic", periodic}}))
    return false;
  const int echoes = ReadUntil(channel, 4, 3, [](const PASSTHRU_MSG& m) {
    return CanId(m) == 0x7E9 && m.DataSize == 6 && m.Data[4] == 0x3E;
  });
  if (!Report("PassThruReadMsgs(periodic)", echoes >= 3 ? STATUS_NOERROR : ERR_BUFFER_EMPTY,
              STATUS_NOERROR, {{"echoes", echoes}}))
    return false;
  if (!Report("PassThruStopPeriodicMsg", p_PassThruStopPeriodicMsg(channel, periodic),
              STATUS_NOERROR))
    return false;
  for (auto [ioctl, name] : {std::pair{CLEAR_PERIODIC_MSGS, "CLEAR_PERIODIC_MSGS"},
                             std::pair{CLEAR_RX_BUFFER, "CLEAR_RX_BUFFER"},
                             std::pair{CLEAR_MSG_FILTERS, "CLEAR_MSG_FILTERS"}}) {
    if (!Report(std::string("PassThruIoctl(") + name + ")",
                p_PassThruIoctl(channel, ioctl, nullptr, nullptr), STATUS_NOERROR))
      return false;
  }
  if (!Report("PassThruDisconnect", p_PassThruDisconnect(channel), STATUS_NOERROR)) return false;

  uint32_t kline = 0;
  st = p_PassThruConnect(device, ISO9141, 0, 10400, &kline);
  if (!Report("PassThruConnect(ISO9141)", st, STATUS_NOERROR, {{"channel", kline}})) return false;
  uint8_t address = 0x33, keys[2] = {0, 0};
  SBYTE_ARRAY in = {1, &address}, out = {2, keys};
  st = p_PassThruIoctl(kline, FIVE_BAUD_INIT, &in, &out);
  if (!Report("PassThruIoctl(FIVE_BAUD_INIT)", st, STATUS_NOERROR,
              {{"key_bytes", out.NumOfBytes}, {"kb1", keys[0]}, {"kb2", keys[1]}}))
    return false;
  if (!Report("PassThruDisconnect(ISO9141)", p_PassThruDisconnect(kline), STATUS_NOERROR))
    return false;
  return Report("PassThruClose", p_PassThruClose(device), STATUS_NOERROR);
}

bool OpenOnce() {
  uint32_t device = 0;
  const int32_t st = p_PassThruOpen(nullptr, &device);
  Report("PassThruOpen", st, st, {{"device", device}});
  if (st == STATUS_NOERROR) return Report("PassThruClose", p_PassThruClose(device), STATUS_NOERROR);
  return true;
}

bool Hold(long ms) {
  uint32_t device = 0, channel = 0;
  if (!Report("PassThruOpen", p_PassThruOpen(nullptr, &device), STATUS_NOERROR) ||
      !Report("PassThruConnect", p_PassThruConnect(device, ISO15765, 0, 500000, &channel),
              STATUS_NOERROR) ||
      !FlowFilter(channel, 0x7E8, 0x7E0))
    return false;
  Print({{"step", "holding"}});
  PASSTHRU_MSG msg;
  uint32_t count = 1;
  const auto started = std::chrono::steady_clock::now();
  const int32_t st = p_PassThruReadMsgs(channel, &msg, &count, static_cast<uint32_t>(ms));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  Report("PassThruReadMsgs(hold)", st, st, {{"count", count}, {"waited_ms", waited}});
  return Report("PassThruDisconnect", p_PassThruDisconnect(channel), STATUS_NOERROR) &&
         Report("PassThruClose", p_PassThruClose(device), STATUS_NOERROR);
}

// True when a DiCE-compatible entry lists `device` as the Name of one of its device subkeys (as
// DiCE programs look for their vendor's device).
bool DiCEDevice(const platform::RegistryKey& key, std::string_view device) {
  auto dice = key.GetDword("DiCECompatible");
  if (!dice || *dice != 1) return false;
  auto subkeys = key.SubkeyNames();
  if (!subkeys) return false;
  for (const auto& name : *subkeys) {
    auto sub = key.OpenSubkey(name, platform::kKeyRead);
    if (!sub) continue;
    auto shown = sub->GetString("Name");
    if (shown && *shown == device) return true;
  }
  return false;
}

// The FunctionLibrary of the 04.04 entry whose Name is `device`, or of the DiCE entry with that
// device.
std::optional<std::string> FindLibrary(const platform::Registry& registry,
                                       std::string_view device) {
  auto root = registry.OpenKey(platform::RegistryView::k64, "SOFTWARE\\PassThruSupport.04.04",
                               platform::kKeyRead);
  if (!root) {
    Print({{"step", "find"}, {"error", root.error().Text()}});
    return std::nullopt;
  }
  auto names = root->SubkeyNames();
  if (!names) {
    Print({{"step", "find"}, {"error", names.error().Text()}});
    return std::nullopt;
  }
  for (const auto& name : *names) {
    auto key = root->OpenSubkey(name, platform::kKeyRead);
    if (!key) continue;
    auto shown = key->GetString("Name");
    if ((!shown || *shown != device) && !DiCEDevice(*key, device)) continue;
    auto library = key->GetString("FunctionLibrary");
    if (!library) continue;
    Print({{"step", "find"}, {"key", name}, {"library", *library}});
    return *library;
  }
  Print({{"step", "find"}, {"error", "no J2534 device named " + std::string(device)}});
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string registry_root, volatile_root, device = "Movra", library;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--registry") {
      registry_root = value();
    } else if (arg == "--volatile") {
      volatile_root = value();
    } else if (arg == "--device") {
      device = value();
    } else if (arg == "--library") {
      library = value();
    } else {
      rest.emplace_back(arg);
    }
  }
  if (rest.empty() || (library.empty() && registry_root.empty())) {
    std::fprintf(stderr,
                 "usage: j2534_e2e_diag --registry DIR --volatile DIR [--device NAME] "
                 "[--library FILE] road|open|hold MS\n");
    return 2;
  }
  if (library.empty()) {
    platform::Registry registry({registry_root, volatile_root, ""});
    auto found = FindLibrary(registry, device);
    if (!found) return 1;
    library = *found;
  }
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    Print({{"step", "dlopen"}, {"error", dlerror()}});
    return 1;
  }
  if (!Resolve(lib)) return 1;
  bool ok = false;
  if (rest[0] == "road") {
    ok = Road();
  } else if (rest[0] == "open") {
    ok = OpenOnce();
  } else if (rest[0] == "hold" && rest.size() == 2) {
    ok = Hold(std::strtol(rest[1].c_str(), nullptr, 10));
  } else {
    std::fprintf(stderr, "j2534_e2e_diag: unknown scenario %s\n", rest[0].c_str());
    return 2;
  }
  Print({{"step", ok ? "ok" : "failed"}});
  dlclose(lib);
  return ok ? 0 : 1;
}
