// Tests only: the share's and the J2534 client mappings' private state, read and set the way the
// service itself does it (under the service mutex or j2534Client).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "j2534/session/manager.h"
#include "workspace/path.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Static accessors to private members of WorkspaceService, which has to name this struct a friend.
// Field reads and writes take the owning mutex for that one step, so a returned value may be
// outdated at once and two calls are not atomic together. DeviceUUID, LocalCreator and Configure
// pass straight through without locking here.
struct ShareTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static std::shared_ptr<LocalShare> Share(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.share_;
  }
  // Swaps the pointer only: unlike ClearShare it neither closes the earlier share nor ends its
  // paths.
  static void SetShare(WorkspaceService& s, std::shared_ptr<LocalShare> share) {
    std::lock_guard lock(s.mu_);
    s.share_ = std::move(share);
  }
  // Puts a path into the service's table, as a plan would.
  static void AddPath(WorkspaceService& s, const std::string& id,
                      std::shared_ptr<WorkspacePath> path) {
    std::lock_guard lock(s.mu_);
    // Overwrites an entry with the same id without cancelling it. A path with provider set needs a
    // callable cancel and a done signal that arrives, because ClearShare calls the one and waits
    // for the other without a limit.
    s.paths_[id] = std::move(path);
  }
  static bool HasPath(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    return s.paths_.contains(id);
  }
  static ShareConfig LastShare(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.lastShare_;
  }
  // Both values are read under one lock, so they belong to the same moment.
  static std::pair<std::string, bool> ShareState(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return {s.shareID_, s.shareOnline_};
  }
  static void SetShareID(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    s.shareID_ = id;
  }
  static LocalOpenChannel LocalCreator(std::shared_ptr<relay::Server> relay, std::string id,
                                       std::string resource) {
    return WorkspaceService::LocalCreator(std::move(relay), std::move(id), std::move(resource));
  }
  static core::Result<std::function<void()>> Configure(WorkspaceService& s, session::Options& o,
                                                       const std::string& share) {
    return s.ConfigureJ2534Client(o, share);
  }
  static int64_t Mappings(WorkspaceService& s) {
    std::lock_guard lock(s.j2534Client_);
    return s.j2534Mappings_;
  }
  static bool Primary(WorkspaceService& s) {
    std::lock_guard lock(s.j2534Client_);
    return s.j2534Primary_;
  }
};

}  // namespace movra::workspace
