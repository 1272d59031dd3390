// Test fixture for the PassThru library: a temporary root with a run folder (MOVRA_RUN_DIR), a
// home (HOME) and a library folder holding a fresh copy of Movra.so under a chosen name, with the
// two log files provisioned as the installer would. Every copy is loaded with RTLD_LOCAL, so each
// test starts with the library's state as a process first sees it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "j2534/passthru_api.h"
#include "scripted_server.h"

namespace movra::passthru::testing {

// The 14 exports of one loaded copy.
struct Api {
  void* handle = nullptr;
#define X(position, name, type) type name = nullptr;
  PASSTHRU_FUNCTIONS(X)
#undef X

  // Loads `path`; fails the test when a symbol is missing.
  static std::unique_ptr<Api> Load(const std::filesystem::path& path);
  ~Api();
  std::string LastError() const;
};

class PassThruTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path run_dir() const { return root_ / "run"; }
  std::filesystem::path lib_dir() const { return root_ / "lib"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path trace_dir() const { return home() / ".cache" / "movra"; }
  std::string DefaultSocket() const { return (run_dir() / "Movra.J2534.0404").string(); }

  // Copies a build of the library (the shipped one unless told otherwise) to lib_dir()/name and
  // loads it.
  std::unique_ptr<Api> LoadCopy(const std::string& name = "Movra.so",
                                const std::filesystem::path& build = MOVRA_PASSTHRU_LIBRARY);
  // Starts the default server and loads the primary copy (api_, server_).
  void StartDefault();
  // Opens a device and connects a channel through api_.
  void OpenAndConnect(uint32_t& device, uint32_t& channel);

  static std::string ReadFile(const std::filesystem::path& path);

  std::filesystem::path root_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Api> api_;
};

PASSTHRU_MSG Msg(uint32_t protocol, std::initializer_list<uint8_t> data);

}  // namespace movra::passthru::testing
