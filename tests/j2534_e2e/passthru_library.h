// A PassThru library as the benchmarks call it in their own process: its functions, and an open
// device with an ISO 15765 channel (500 kbit/s) whose flow-control filter pairs one ECU's
// response ID with its request ID. The library stays loaded for the life of the process.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "j2534/passthru_api.h"
#include "tests/j2534_e2e/passthru_msg.h"

namespace movra::j2534_e2e {

struct PassThruLibrary {
#define X(position, name, type) type name = nullptr;
  PASSTHRU_FUNCTIONS(X)
#undef X
  uint32_t device = 0, channel = 0;
};

// Loads `path`, opens the device and the channel with the filter; null on any failure (the
// reason on standard error).
inline std::unique_ptr<PassThruLibrary> OpenPassThru(const std::string& path, uint32_t response_id,
                                                     uint32_t request_id) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
    return nullptr;
  }
  auto api = std::make_unique<PassThruLibrary>();
#define X(position, name, type)                                  \
  api->name = reinterpret_cast<type>(dlsym(handle, #name));      \
  if (api->name == nullptr) {                                    \
    std::fprintf(stderr, "%s has no %s\n", path.c_str(), #name); \
    return nullptr;                                              \
  }
  PASSTHRU_FUNCTIONS(X)
#undef X
  PASSTHRU_MSG mask = IdMsg(ISO15765, 0xFFFFFFFF), pattern = IdMsg(ISO15765, response_id),
               flow = IdMsg(ISO15765, request_id);
  uint32_t filter = 0;
  if (api->PassThruOpen(nullptr, &api->device) != STATUS_NOERROR ||
      api->PassThruConnect(api->device, ISO15765, 0, 500000, &api->channel) != STATUS_NOERROR ||
      api->PassThruStartMsgFilter(api->channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow,
                                  &filter) != STATUS_NOERROR) {
    char error[PASSTHRU_TEXT_SIZE] = "";
    api->PassThruGetLastError(error);
    std::fprintf(stderr, "setting up %s failed: %s\n", path.c_str(), error);
    return nullptr;
  }
  return api;
}

// Disconnects the channel and closes the device.
inline void ClosePassThru(PassThruLibrary& api) {
  api.PassThruDisconnect(api.channel);
  api.PassThruClose(api.device);
}

}  // namespace movra::j2534_e2e
