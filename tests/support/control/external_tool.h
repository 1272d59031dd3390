// Child processes for tests: the independent checkers that results are compared against
// (Debian's /usr/bin/python3 with python3-cryptography, the openssl command line) and helper
// programs of multi-process tests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::testsupport {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kOpenSSL = "/usr/bin/openssl";

struct ToolResult {
  int exit_code = -1;  // -1 when the tool was ended by a signal
  std::string output;  // standard output and standard error, interleaved
};

// A started child whose standard output and standard error are collected by Wait. Wait must be
// called once; the destructor of an unwaited child kills and reaps it.
class RunningTool {
 public:
  RunningTool(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
  RunningTool(RunningTool&& other) noexcept;
  RunningTool& operator=(RunningTool&&) = delete;
  ~RunningTool();

  // Reads the output to its end and reaps the child.
  ToolResult Wait();

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
};

// Starts argv (argv[0] is the program's absolute path) with input_fd as its standard input (the
// caller keeps and closes its own descriptor). Fails only when the child cannot be started.
core::Result<RunningTool> StartTool(const std::vector<std::string>& argv, int input_fd);

// Runs argv with input on its standard input and waits for it.
core::Result<ToolResult> RunTool(const std::vector<std::string>& argv, std::string_view input = "");

// Why python3 with the cryptography package cannot be used here, or nothing when it can.
std::optional<std::string> PythonCryptographyMissing();
// Why the openssl command line cannot be used here, or nothing when it can.
std::optional<std::string> OpenSSLMissing();

}  // namespace movra::testsupport
