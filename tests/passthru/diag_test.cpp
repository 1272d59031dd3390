// The call and error logs beside the library and the trace file in the user's folder, as the
// loaded library writes them.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixture.h"

namespace movra::passthru::testing {
namespace {

// Splits on CR LF, and a final CR LF adds no empty entry. A tail without one gets a marker
// appended, so an unfinished last line can't pass as a complete one: "a\r\nb" gives "a" and "b<no
// CR LF>". Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// '#' in a pattern stands for one or more digits; everything else is literal.
bool Matches(std::string_view line, std::string_view pattern) {
  size_t i = 0;
  for (char p : pattern) {
    if (p != '#') {
      if (i >= line.size() || line[i] != p) return false;
      ++i;
      continue;
    }
    // Takes the whole run of digits and never gives one back, so a pattern with a literal digit
    // right after '#' can't match: "#1" fails on "21".
    size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == start) return false;
  }
  // The pattern has to use up the line; trailing text is a mismatch.
  return i == line.size();
}

// Each line: a "YYYY-MM-DD hh:mm:ss.mmm " stamp, then its pattern.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  // Keeps patterns[i] in range below. A fatal failure here leaves only this helper, and the
  // calling test goes on.
  ASSERT_EQ(lines.size(), patterns.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The stamp is 24 characters with its trailing space. As '#' accepts any number of digits, the
    // fixed positions 4, 7 and 19 hold the year to four digits, the month to two and the
    // milliseconds to three. The length test comes first because the indexing and substr(24) rely
    // on it.
    EXPECT_TRUE(line.size() > 24 && Matches(line.substr(0, 24), "#-#-# #:#:#.# ") &&
                line[4] == '-' && line[7] == '-' && line[19] == '.' &&
                Matches(line.substr(24), patterns[i]))
        << line << "\n  !~ " << patterns[i];
  }
}

TEST_F(PassThruTest, CallAndErrorLogs) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  PASSTHRU_MSG rx;
  uint32_t n = 1;
  EXPECT_EQ(api_->PassThruReadMsgs(channel, &rx, &n, 0), ERR_BUFFER_EMPTY);
  // Passes the device id where a channel id belongs, to get a failure that reaches both logs. The
  // empty read above is expected in the call log only, although its line there carries an error
  // text.
  EXPECT_EQ(api_->PassThruDisconnect(device), ERR_INVALID_CHANNEL_ID);
  const std::string pid = "pid=" + std::to_string(getpid()) + " tid=# ";
  ExpectLines(Lines(ReadFile(lib_dir() / "Movra-J2534-calls.log")),
              {pid + "PassThruOpen status=0x00000000", pid + "PassThruConnect status=0x00000000",
               pid + "PassThruReadMsgs status=0x00000010 error=Receive buffer is empty.",
               pid + "PassThruDisconnect status=0x00000002 error=Invalid or expired J2534 device "
                     "or channel handle."});
  ExpectLines(Lines(ReadFile(lib_dir() / "Movra-J2534-errors.log")),
              {pid + "PassThruDisconnect status=0x00000002 error=Invalid or expired J2534 device "
                     "or channel handle."});
}

TEST_F(PassThruTest, LogsAreNotCreatedAndLinksAreNotFollowed) {
  std::filesystem::remove(lib_dir() / "Movra-J2534-errors.log");
  std::filesystem::remove(lib_dir() / "Movra-J2534-calls.log");
  std::ofstream(root() / "elsewhere").flush();
  // The link's target already exists and is empty, so anything written through the link would show
  // up in it.
  std::filesystem::create_symlink(root() / "elsewhere", lib_dir() / "Movra-J2534-calls.log");
  api_ = LoadCopy();
  uint32_t device;
  // No server was started in this test, so Open fails: a call that would belong in both logs if
  // they could be written.
  EXPECT_EQ(api_->PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(std::filesystem::exists(lib_dir() / "Movra-J2534-errors.log"));
  EXPECT_EQ(ReadFile(root() / "elsewhere"), "");
}

TEST_F(PassThruTest, TraceByVariable) {
  // Set before the library is loaded, since each loaded copy decides for itself whether to trace.
  setenv("MOVRA_J2534_TRACE", "1", 1);
  StartDefault();
  uint32_t device = 0, channel = 0, filter = 0;
  OpenAndConnect(device, channel);
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 1, 2});
  ASSERT_EQ(api_->PassThruStartMsgFilter(channel, BLOCK_FILTER, &m, &m, nullptr, &filter), 0);
  uint32_t n = 1;
  EXPECT_EQ(api_->PassThruWriteMsgs(channel, &m, &n, 25), 0);
  // The null count is deliberate: the trace shows it as count=0 with status 0x4. Such fields tell
  // whether a pointer was given, not what it points to.
  EXPECT_EQ(api_->PassThruReadMsgs(channel, &m, nullptr, 30), ERR_NULL_PARAMETER);
  uint32_t v;
  EXPECT_EQ(api_->PassThruIoctl(channel, READ_VBATT, nullptr, &v), 0);
  unsetenv("MOVRA_J2534_TRACE");

  const auto file = trace_dir() / ("Movra-J2534-" + std::to_string(getpid()) + ".log");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string tid = "tid=# ";
  // The expected trace starts at PassThruConnect, with no line for the Open before it. Device,
  // channel and filter ids come from one sequence here: 1, 2, 3.
  ExpectLines(
      Lines(ReadFile(file)),
      {tid + "PassThruConnect enter device=1 protocol=0x6 flags=0x0 rate=500000 output=1",
       tid + "PassThruConnect write-channel channel=2", tid + "PassThruConnect return status=0x0",
       tid + "PassThruStartMsgFilter enter channel=2 flags=0x2 mask=1 pattern=1 flow=0 "
             "output=1",
       tid + "PassThruStartMsgFilter write-filter filter=3",
       tid + "PassThruStartMsgFilter return status=0x0",
       tid + "PassThruWriteMsgs enter channel=2 timeout=25 messages=1 count=1",
       tid + "PassThruWriteMsgs return status=0x0",
       tid + "PassThruReadMsgs enter channel=2 timeout=30 messages=1 count=0",
       tid + "PassThruReadMsgs return status=0x4",
       tid + "PassThruIoctl enter handle=2 id=0x3 input=0 output=1",
       tid + "PassThruIoctl return status=0x0"});
}

TEST_F(PassThruTest, TraceSwitch) {
  // One row per way of asking for a trace. "1 " with a trailing space doesn't count as "1", yet it
  // doesn't stop a marker that is a regular file from switching the trace on.
  struct Case {
    const char* name;
    const char* variable;  // nullptr: unset
    enum { kNone, kFile, kLink, kFolder } marker;
    bool on;
  } cases[] = {
      {"off", nullptr, Case::kNone, false},
      {"variable with a space", "1 ", Case::kNone, false},
      {"variable 0", "0", Case::kNone, false},
      {"marker file", "1 ", Case::kFile, true},
      {"marker link", nullptr, Case::kLink, false},
      {"marker folder", nullptr, Case::kFolder, false},
  };
  // Numbers the library copies, copy0.so to copy5.so, so that no case reuses one loaded earlier.
  int copy = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace file's name depends only on the pid, so the file left by the "marker file" case
    // would make the later cases look switched on.
    std::filesystem::remove_all(home() / ".cache");
    std::filesystem::create_directories(trace_dir());
    // A folder that others can write to is refused, which would make the "off" cases pass for the
    // wrong reason.
    std::filesystem::permissions(trace_dir(), std::filesystem::perms::owner_all);
    const auto marker = trace_dir() / "Movra-J2534.trace";
    if (c.marker == Case::kFile) std::ofstream(marker).flush();
    if (c.marker == Case::kLink) {
      // The target is a regular file, so the marker is refused for being a link and not for
      // dangling.
      std::ofstream(root() / "target").flush();
      std::filesystem::create_symlink(root() / "target", marker);
    }
    if (c.marker == Case::kFolder) std::filesystem::create_directory(marker);
    if (c.variable != nullptr)
      setenv("MOVRA_J2534_TRACE", c.variable, 1);
    else
      unsetenv("MOVRA_J2534_TRACE");
    // A fresh copy decides afresh.
    auto api = LoadCopy("copy" + std::to_string(copy++) + ".so");
    ASSERT_NE(api, nullptr);
    uint32_t device;
    // No device was opened and the status is ignored: the call is only there to give the trace
    // something to record.
    api->PassThruConnect(1, CAN, 0, 500000, &device);
    unsetenv("MOVRA_J2534_TRACE");
    const auto file = trace_dir() / ("Movra-J2534-" + std::to_string(getpid()) + ".log");
    EXPECT_EQ(std::filesystem::exists(file), c.on);
  }
}

TEST_F(PassThruTest, TraceFolderOfOthersOrOpenToOthersIsNotUsed) {
  std::filesystem::create_directories(trace_dir());
  // With the marker file in place a private folder would get a trace, so its absence below comes
  // down to the folder's write permission for others.
  std::filesystem::permissions(
      trace_dir(), std::filesystem::perms::owner_all | std::filesystem::perms::others_write);
  std::ofstream(trace_dir() / "Movra-J2534.trace").flush();
  api_ = LoadCopy();
  uint32_t device;
  api_->PassThruConnect(1, CAN, 0, 500000, &device);
  EXPECT_FALSE(
      std::filesystem::exists(trace_dir() / ("Movra-J2534-" + std::to_string(getpid()) + ".log")));
}

// A copy loaded by another user's program logs into that user's own folder, in files no other
// user can change; the installer's logs beside the library stay as they are.
TEST_F(PassThruTest, OtherUsersLogIntoTheirOwnFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the copy runs as another user";
  constexpr uid_t kUser = 65534;
  std::filesystem::permissions(root(), std::filesystem::perms(0755));
  std::filesystem::create_directories(home());
  ASSERT_EQ(chown(home().c_str(), kUser, kUser), 0);
  std::filesystem::permissions(home(), std::filesystem::perms(0700));
  api_ = LoadCopy();
  // This test's process has no other threads here: the effective ids change for all of it.
  ASSERT_EQ(setresgid(-1, kUser, -1), 0);
  ASSERT_EQ(setresuid(-1, kUser, -1), 0);
  uint32_t device;
  const long status = api_->PassThruOpen(nullptr, &device);
  ASSERT_EQ(setresuid(-1, 0, -1), 0);
  ASSERT_EQ(setresgid(-1, 0, -1), 0);
  EXPECT_EQ(status, ERR_DEVICE_NOT_CONNECTED);

  const std::string pid = "pid=" + std::to_string(getpid()) + " tid=# ";
  for (const char* name : {"Movra-J2534-calls.log", "Movra-J2534-errors.log"}) {
    SCOPED_TRACE(name);
    const auto own = trace_dir() / name;
    struct stat st {};
    // lstat looks at the entry itself, so a link would show its own mode and not its target's.
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto lines = Lines(ReadFile(own));
    // Fatal, because lines[0] is read next. The single failed Open puts one line in each log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("PassThruOpen status=0x00000008"), std::string::npos) << lines[0];
    EXPECT_EQ(ReadFile(lib_dir() / name), "");
  }
}

}  // namespace
}  // namespace movra::passthru::testing
