// The page bridge on arbitrary messages from the page: one message a line, an empty line for
// the page going away (a reload).
//
// Every method of the allow-list is bound to work that reads its arguments as the service's
// methods do (a wrong kind would throw out of the call's task), and that holds the call until
// every message of the input was handled, so that cancels, reused ids and a reload meet calls
// still in flight. Checked: work runs only with arguments of the method's kinds, and every
// message gets exactly one answer, never a second one (a crash when not; a message still
// unanswered 5 s after the input was handled counts as none).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/select.h"
#include "desktop/bridge.h"

namespace {

using movra::desktop::AllowedMethod;
using movra::desktop::ArgKind;

// Reads every argument the way a bound method does.
void ReadArguments(const AllowedMethod& allowed, const movra::core::Json& args) {
  if (!args.is_array() || args.size() != allowed.args.size()) std::abort();
  for (size_t i = 0; i < allowed.args.size(); ++i) {
    switch (allowed.args[i]) {
      case ArgKind::kString:
        (void)args[i].get<std::string>();
        break;
      case ArgKind::kBool:
        (void)args[i].get<bool>();
        break;
      case ArgKind::kStringList:
        (void)args[i].get<std::vector<std::string>>();
        break;
      case ArgKind::kObject:
        if (!args[i].is_object()) std::abort();
        for (const auto& [key, value] : args[i].items()) (void)value.is_string();
        break;
    }
  }
}

// The longest input handled: a call holds a worker thread until the end of the input.
constexpr size_t kMaxMessages = 64;

// One bridge for the whole run, so that its workers are reused from input to input as they are
// from call to call (a bridge per input would start a thread for each call); the page going
// away between inputs leaves nothing of one in the next.
struct Harness {
  movra::desktop::Bridge bridge;
  std::mutex mu;
  movra::core::Context gate;  // mu: done once every message of the input was handled

  Harness() {
    for (const AllowedMethod& allowed : movra::desktop::AllowedMethods()) {
      auto st = bridge.Bind(allowed.name, [this, &allowed](const auto& ctx, const auto& args) {
        return Work(allowed, ctx, args);
      });
      if (!st) std::abort();  // the allow-list's own names are bound
    }
  }

  // A bound method: reads its arguments, then waits for the end of the input or its cancel.
  movra::core::Result<movra::core::Json> Work(const AllowedMethod& allowed,
                                              const movra::core::Context& ctx,
                                              const movra::core::Json& args) {
    ReadArguments(allowed, args);
    movra::core::Context held;
    {
      std::lock_guard lock(mu);
      held = gate;
    }
    movra::core::Select().Done(ctx).Done(held).Run();
    if (ctx.Err()) return movra::core::Fail("cancelled");
    return movra::core::Json(std::string(allowed.name));
  }
};

// The answers of one input's messages.
struct Tally {
  std::mutex mu;
  std::condition_variable answered_all;
  size_t answered = 0;  // mu
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its idle workers may still be waiting when the run ends.
  static Harness* const harness = new Harness;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [gate, open] = movra::core::WithCancel(movra::core::Context::Background());
  {
    std::lock_guard lock(harness->mu);
    harness->gate = gate;
  }
  harness->bridge.PageGone();

  auto tally = std::make_shared<Tally>();
  size_t messages = 0;
  for (size_t n = 0; n < kMaxMessages && !input.empty(); ++n) {
    const size_t end = input.find('\n');
    const std::string_view message = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (message.empty()) {
      harness->bridge.PageGone();
      continue;
    }
    ++messages;
    auto count = std::make_shared<std::atomic<int>>(0);
    harness->bridge.Handle(message, [tally, count](movra::core::Result<movra::core::Json>) {
      if (count->fetch_add(1) != 0) std::abort();  // a second answer to one message
      std::lock_guard lock(tally->mu);
      ++tally->answered;
      tally->answered_all.notify_all();
    });
  }
  open();
  std::unique_lock lock(tally->mu);
  if (!tally->answered_all.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return tally->answered == messages; }))
    std::abort();  // a message left without an answer
  return 0;
}
