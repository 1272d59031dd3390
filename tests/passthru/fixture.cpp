/*
 * Prepares the environment of one PassThru test and loads library copies into it. SetUp makes the
 * folders and sets the environment variables first, because LoadCopy needs the library folder and
 * a loaded copy sees the process's environment. StartDefault puts the server on its socket before
 * it loads the copy, and OpenAndConnect relies on the api_ left by that call. TearDown unloads the
 * library before it stops the server and deletes the folders.
 */
#include "fixture.h"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace movra::passthru::testing {

std::unique_ptr<Api> Api::Load(const std::filesystem::path& path) {
  auto api = std::make_unique<Api>();
  // RTLD_NOW resolves every symbol here, so an unresolved one fails the load and not a later call.
  api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(api->handle, nullptr) << dlerror();
  if (api->handle == nullptr) return nullptr;
// The return leaves Load itself: on a missing export, api goes out of scope and its destructor
// closes the handle.
#define X(position, name, type)                                  \
  api->name = reinterpret_cast<type>(dlsym(api->handle, #name)); \
  EXPECT_NE(api->name, nullptr) << #name;                        \
  if (api->name == nullptr) return nullptr;
  PASSTHRU_FUNCTIONS(X)
#undef X
  return api;
}

Api::~Api() {
  if (handle != nullptr) dlclose(handle);
}

std::string Api::LastError() const {
  char text[PASSTHRU_TEXT_SIZE] = "?";
  PassThruGetLastError(text);
  return text;
}

void PassThruTest::SetUp() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/movra-passthru-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  std::filesystem::create_directories(run_dir());
  std::filesystem::create_directories(lib_dir());
  std::filesystem::create_directories(home());
  std::filesystem::permissions(home(), std::filesystem::perms::owner_all);
  setenv("MOVRA_RUN_DIR", run_dir().c_str(), 1);
  setenv("HOME", home().c_str(), 1);
  unsetenv("MOVRA_J2534_TRACE");
  for (const char* log : {"Movra-J2534-calls.log", "Movra-J2534-errors.log"})
    std::ofstream(lib_dir() / log).flush();
}

void PassThruTest::TearDown() {
  api_.reset();
  server_.reset();
  // With an error code, remove_all reports a failure here and does not throw out of TearDown.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::unique_ptr<Api> PassThruTest::LoadCopy(const std::string& name,
                                            const std::filesystem::path& build) {
  std::filesystem::path target = lib_dir() / name;
  std::filesystem::copy_file(build, target, std::filesystem::copy_options::overwrite_existing);
  return Api::Load(target);
}

void PassThruTest::StartDefault() {
  server_ = std::make_unique<ScriptedServer>(DefaultSocket());
  api_ = LoadCopy();
  ASSERT_NE(api_, nullptr);
}

void PassThruTest::OpenAndConnect(uint32_t& device, uint32_t& channel) {
  ASSERT_EQ(api_->PassThruOpen(nullptr, &device), STATUS_NOERROR) << api_->LastError();
  ASSERT_EQ(api_->PassThruConnect(device, ISO15765, 0, 500000, &channel), STATUS_NOERROR)
      << api_->LastError();
}

std::string PassThruTest::ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

PASSTHRU_MSG Msg(uint32_t protocol, std::initializer_list<uint8_t> data) {
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof m);
  m.ProtocolID = protocol;
  m.DataSize = static_cast<uint32_t>(data.size());
  std::copy(data.begin(), data.end(), m.Data);
  return m;
}

}  // namespace movra::passthru::testing
