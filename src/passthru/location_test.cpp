/*
 * Checks the socket name chosen for a library path and the folders derived from the environment.
 * The name cases are plain text and need no such file on disk, while the folder test changes the
 * process's own environment variables as it goes.
 */
#include "passthru/location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace movra::passthru {
namespace {

// Each rejected name breaks one condition of the match: letter case, digit count, suffix or a
// non-hexadecimal letter. The last case puts a matching name in the folder part, which must not
// count.
TEST(PipeName, MappingOnlyForTheExactLibraryName) {
  const std::string mapping = "Movra.J2534.0404.0123456789abcdef";
  struct Case {
    std::string library, pipe;
  } cases[] = {
      {"/var/lib/movra/J2534/Movra.so", "Movra.J2534.0404"},
      {"/var/lib/movra/J2534/Movra-0123456789abcdef.so", mapping},
      {"Movra-0123456789abcdef.so", mapping},
      // However long the folder's path is, the name decides.
      {"/" + std::string(5000, 'd') + "/Movra-0123456789abcdef.so", mapping},
      {"/x/Movra-0123456789ABCDEF.so", "Movra.J2534.0404"},  // upper-case digits
      {"/x/movra-0123456789abcdef.so", "Movra.J2534.0404"},  // lower-case first letter
      {"/x/Movra-0123456789abcde.so", "Movra.J2534.0404"},   // 15 digits
      {"/x/Movra-0123456789abcdef0.so", "Movra.J2534.0404"},
      {"/x/Movra-0123456789abcdef.dll", "Movra.J2534.0404"},
      {"/x/Movra-0123456789abcdeg.so", "Movra.J2534.0404"},
      {"/Movra-0123456789abcdef.so/Movra.so", "Movra.J2534.0404"},
  };
  for (const Case& c : cases) EXPECT_EQ(PipeNameFor(c.library), c.pipe) << c.library;
}

TEST(Folders, RunRootAndTraceFolderFollowTheEnvironment) {
  unsetenv("MOVRA_RUN_DIR");
  EXPECT_EQ(RunRoot(), "/run/movra");
  setenv("MOVRA_RUN_DIR", "/tmp/run-x", 1);
  EXPECT_EQ(RunRoot(), "/tmp/run-x");
  unsetenv("MOVRA_RUN_DIR");

  const char* home = getenv("HOME");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = home != nullptr ? home : "";
  // The trailing slash checks that it is trimmed before "/.cache/movra" is added.
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(UserTraceFolder().value_or(""), "/home/u/.cache/movra");
  if (home != nullptr) setenv("HOME", saved.c_str(), 1);

  EXPECT_EQ(FolderOf("/a/b/Movra.so"), "/a/b");
  EXPECT_EQ(FolderOf("/Movra.so"), "/");
}

}  // namespace
}  // namespace movra::passthru
