/*
 * Runs one workspace node as a child process and turns its stream of JSON lines into blocking
 * calls. WaitFor is the single reader of that stream; starting, calling, polling and waiting for
 * events all go through it. It appends what it reads to seen_, so an event that arrives during an
 * unrelated call can still be found afterwards. Nothing reads in the background: output is taken
 * in only while one of these waits runs. Start comes first, because it sets the helper_ that the
 * calls and both ways of ending the node use.
 */
#include "workspace_node/node.h"

#include <signal.h>

#include <cstdlib>
#include <thread>
#include <tuple>

#include <fmt/format.h>

namespace movra::workspacenode {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

core::Result<std::unique_ptr<Node>> Node::Start(const std::string& executable,
                                                const std::string& root, const std::string& control,
                                                const std::string& ns,
                                                const std::vector<std::string>& extra,
                                                const punchnat::UnprivilegedUser* as) {
  std::vector<std::string> args = {"--root", root, "--control", control, "--plain"};
  // The service's debug log on the caller's standard error, for looking into a failure.
  if (std::getenv("MOVRA_WORKSPACE_NODE_DEBUG") != nullptr) args.push_back("--debug");
  // `as` counts only together with a namespace; given alone it is ignored. With both, the
  // namespace goes to Command instead of --netns.
  const bool unprivileged = as != nullptr && !ns.empty();
  if (!ns.empty() && !unprivileged) {
    args.push_back("--netns");
    args.push_back(ns);
  }
  // Added before the command is wrapped for another user, so these reach the node and not the
  // wrapper.
  args.insert(args.end(), extra.begin(), extra.end());
  std::string program = executable;
  if (unprivileged) {
    if (auto given = as->Give(root); !given) return core::Fail(given.error());
    std::tie(program, args) = as->Command(ns, executable, std::move(args));
  }
  auto helper = punchnat::Helper::Start(program, std::move(args), !unprivileged);
  if (!helper) return core::Fail(helper.error());
  auto node = std::make_unique<Node>();
  node->helper_ = std::move(*helper);
  // Lines before the awaited one, such as a "failed" event, are passed over but kept, so the error
  // below shows them through Dump.
  auto started =
      node->WaitFor([](const core::Json& j) { return Text(j, "event") == "started"; }, 20s);
  if (!started) return core::Fail("the workspace node did not start:" + node->Dump());
  if (const core::Json* pid = core::JsonFind(*started, "pid"); pid && pid->is_number_integer())
    node->pid_ = pid->get<int>();
  return node;
}

core::Result<core::Json> Node::WaitFor(const std::function<bool(const core::Json&)>& pred,
                                       std::chrono::milliseconds timeout) {
  // Fixed once, so a stream of unrelated lines cannot prolong the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = helper_->ReadLine(deadline);
    if (!line) return core::Fail(line.error());
    // Kept before it is tested: matches, mismatches and lines that are not JSON all stay in seen_.
    seen_.push_back(*line);
    auto parsed = core::ParseJson(*line);
    if (parsed && parsed->is_object() && pred(*parsed)) return *parsed;
  }
}

core::Result<core::Json> Node::Raw(const std::string& line,
                                   const std::function<bool(const core::Json&)>& pred,
                                   std::chrono::milliseconds timeout) {
  if (auto st = helper_->WriteLine(line); !st) return core::Fail(st.error());
  return WaitFor(pred, timeout);
}

core::Result<core::Json> Node::Call(const std::string& method, core::Json args,
                                    std::chrono::milliseconds timeout) {
  const int64_t id = next_id_++;
  const core::Json call{{"id", id}, {"method", method}, {"args", std::move(args)}};
  // Ids are not reused within a node. If call 3 times out and its answer arrives during call 4,
  // the id differs and the line is skipped.
  auto answer = Raw(
      call.dump(),
      [id](const core::Json& j) {
        const core::Json* v = core::JsonFind(j, "id");
        return v != nullptr && v->is_number_integer() && v->get<int64_t>() == id;
      },
      timeout);
  if (!answer) return core::Fail(fmt::format("{}: {}", method, answer.error().Text()));
  if (const core::Json* error = core::JsonFind(*answer, "error")) {
    return core::Fail(error->is_string() ? error->get<std::string>() : error->dump());
  }
  return (*answer)["result"];
}

core::Result<core::Json> Node::Until(const std::string& method,
                                     const std::function<bool(const core::Json&)>& pred,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A failed call counts as not yet and is retried. The deadline is checked only afterwards, so
    // even a zero timeout makes one call, which has Call's own default limit.
    auto result = Call(method, core::Json::array());
    if (result && pred(*result)) return result;
    if (Clock::now() >= deadline) {
      return core::Fail(fmt::format("{} never answered as awaited; last: {}", method,
                                    result ? result->dump() : result.error().Text()));
    }
    std::this_thread::sleep_for(100ms);
  }
}

platform::ExitStatus Node::Quit(std::chrono::milliseconds timeout) {
  (void)helper_->WriteLine("quit");
  return helper_->Finish(Clock::now() + timeout);
}

platform::ExitStatus Node::Kill() {
  // Zero means no pid was reported; kill with 0 would signal the caller's own process group.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  return helper_->Finish(Clock::now() + 10s);
}

std::string Node::Dump() const {
  std::string out;
  // With 30 lines this starts at 18; with 12 or fewer at 0, as the unsigned subtraction would
  // wrap.
  for (size_t i = seen_.size() > 12 ? seen_.size() - 12 : 0; i < seen_.size(); ++i)
    out += "\n  " + seen_[i].substr(0, 600);
  return out;
}

core::Result<core::Json> Node::EventSince(size_t mark, const std::string& name,
                                          const std::function<bool(const core::Json&)>& pred,
                                          std::chrono::milliseconds timeout) {
  const auto wanted = [&](const core::Json& j) {
    if (Text(j, "event") != name) return false;
    const core::Json* payload = core::JsonFind(j, "payload");
    return !pred || pred(payload != nullptr ? *payload : core::Json());
  };
  // WaitFor tests only new lines, so those already read since the mark are searched first. The
  // mark does not move: using it again finds the same event.
  for (size_t i = mark; i < seen_.size(); ++i) {
    auto parsed = core::ParseJson(seen_[i]);
    if (parsed && parsed->is_object() && wanted(*parsed)) return (*parsed)["payload"];
  }
  auto line = WaitFor(wanted, timeout);
  if (!line) return core::Fail(fmt::format("no {} event: {}", name, line.error().Text()));
  return (*line)["payload"];
}

std::string Text(const core::Json& j, const char* key) {
  const core::Json* value = core::JsonFind(j, key);
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

}  // namespace movra::workspacenode
