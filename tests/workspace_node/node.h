// The test side of movra_workspace_node (main.cpp): starts one node and calls its page methods
// over its JSON lines.
//
// Thread safety: one thread at a time per Node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "harness.h"  // Helper (tests/punch_nat)
#include "unprivileged.h"

namespace movra::workspacenode {

class Node {
 public:
  // Starts the node with its files under root and the plain control connection to control, in
  // the network namespace ns when not empty, and waits for its "started" line. With
  // MOVRA_WORKSPACE_NODE_DEBUG set in the environment the node logs from the debug level on.
  // `extra` goes to the node's command line after the rest (for example its machine folders).
  // With `as` (and ns), the node runs as that user, started inside ns, and its adapter has the
  // network helper do the privileged acts.
  static core::Result<std::unique_ptr<Node>> Start(const std::string& executable,
                                                   const std::string& root,
                                                   const std::string& control,
                                                   const std::string& ns = "",
                                                   const std::vector<std::string>& extra = {},
                                                   const punchnat::UnprivilegedUser* as = nullptr);
  // Calls the page method; its result, or the error it answered (or the node's end or the
  // deadline). Lines before the answer are kept in the lines Dump shows.
  core::Result<core::Json> Call(const std::string& method, core::Json args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends one raw input line (for tests of the node's own answers) and waits for the next line
  // that satisfies pred.
  core::Result<core::Json> Raw(const std::string& line,
                               const std::function<bool(const core::Json&)>& pred,
                               std::chrono::milliseconds timeout);
  // Calls method (without arguments) until pred holds for its result, at most timeout; the
  // result then.
  core::Result<core::Json> Until(const std::string& method,
                                 const std::function<bool(const core::Json&)>& pred,
                                 std::chrono::milliseconds timeout);
  // Sends "quit" and waits at most timeout for the exit (then kills it); how it ended.
  platform::ExitStatus Quit(std::chrono::milliseconds timeout);
  // Ends the node abruptly (SIGKILL), as a crash or a killed program would, and reaps it.
  platform::ExitStatus Kill();
  // The last lines seen, for failure messages.
  std::string Dump() const;

  // Where the lines seen so far end, for EventSince.
  size_t Mark() const { return seen_.size(); }
  // The payload of the first page event `name` seen after the mark (lines that earlier calls
  // read count too) whose payload satisfies pred (null: any), waiting at most timeout for it.
  core::Result<core::Json> EventSince(size_t mark, const std::string& name,
                                      const std::function<bool(const core::Json&)>& pred,
                                      std::chrono::milliseconds timeout);

  // The node's process id as its "started" line gave it (0 when it gave none).
  int Pid() const { return pid_; }

 private:
  core::Result<core::Json> WaitFor(const std::function<bool(const core::Json&)>& pred,
                                   std::chrono::milliseconds timeout);

  std::unique_ptr<punchnat::Helper> helper_;
  std::vector<std::string> seen_;
  int64_t next_id_ = 1;
  int pid_ = 0;
};

// One field of a JSON object as text: a string as it is, anything else as JSON ("" when
// missing).
std::string Text(const core::Json& j, const char* key);

}  // namespace movra::workspacenode
