// The sharing PC of the program road: the program's own start-up (startup::Run: the helper modes,
// the single instance, the facade, the registry sync and the workspace service), whose desktop
// step makes the calls that a user's clicks on the page make, through the page's method table:
// ListJ2534Devices, then StartShare with the device whose listing names PTSIM_DEVICE_MATCH. It
// opens no window; then it runs until a signal, as the program's default desktop does. The J2534
// host it starts for the share is the movra program named by J2534_HOST_PROGRAM (the program's
// host mode, which this start-up also serves).
//
// Its lines on standard output, one JSON object each:
//   {"event":"share","error":"..."}   the share's start: error empty once the share runs
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/json.h"
#include "desktop/bridge.h"
#include "desktop/page_methods.h"
#include "startup/run.h"

namespace {

using namespace movra;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Say(const core::Json& line) {
  std::fputs((core::DumpJson(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One page call through the bridge, as the page sends it; its answer.
core::Result<core::Json> Call(desktop::Bridge& bridge, int id, std::string_view method,
                              core::Json args) {
  const core::Json message = {
      {"type", "call"},
      {"id", id},
      {"method", std::string(desktop::kServicePrefix) + "." + std::string(method)},
      {"args", std::move(args)}};
  auto answer = std::make_shared<std::promise<core::Result<core::Json>>>();
  auto future = answer->get_future();
  bridge.Handle(core::DumpJson(message),
                [answer](core::Result<core::Json> got) { answer->set_value(std::move(got)); });
  if (future.wait_for(90s) != std::future_status::ready)
    return core::Fail(std::string(method) + ": no answer");
  return future.get();
}

// The page's share start: the device listed with the wanted text, then StartShare; both retried
// while the control connection is not up yet (bounded).
std::string StartShare(desktop::Bridge& bridge, const std::string& match) {
  std::string last = "not tried";
  int id = 0;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < until) {
    auto listed = Call(bridge, ++id, "ListJ2534Devices", core::Json::array());
    std::string device;
    if (listed && listed->is_array()) {
      for (const auto& d : *listed)
        if (core::DumpJson(d).find(match) != std::string::npos) device = d.value("id", "");
    }
    if (device.empty()) {
      last = "no listed device names " + match + ": " +
             (listed ? core::DumpJson(*listed) : listed.error().Text());
    } else {
      core::Json config = {{"networkAdapterId", ""},
                           {"j2534DeviceId", device},
                           {"password", ""},
                           {"maxConnections", 4},
                           {"manualAccept", false}};
      auto started = Call(bridge, ++id, "StartShare", core::Json::array({config}));
      if (started) return "";
      last = "StartShare: " + started.error().Text();
    }
    std::this_thread::sleep_for(300ms);
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  startup::RunOptions options;
  const std::string host = Env("J2534_HOST_PROGRAM");
  options.workspace = [host](workspace::Options& ws) {
    if (!host.empty()) ws.executable = host;
  };
  options.facade = [host](sessionfacade::Options& facade) {
    if (!host.empty()) facade.executable = host;
  };
  options.desktop = [](startup::Desktop& d) {
    desktop::Bridge bridge;
    if (auto bound = desktop::BindService(bridge, *d.service); !bound) {
      Say({{"event", "share"}, {"error", bound.error().Text()}});
      return 1;
    }
    std::thread share([&bridge] {
      Say({{"event", "share"}, {"error", StartShare(bridge, Env("PTSIM_DEVICE_MATCH"))}});
    });
    const int code = startup::RunUntilSignal(d);
    share.join();
    bridge.Close();
    return code;
  };
  return startup::Run(argc, argv, std::move(options));
}
