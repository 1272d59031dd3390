/*
 * Runs loggers against an in-memory sink with a fixed clock and zone, so that whole records can be
 * compared byte for byte. Further tests cover level changes, level names, concurrent writers, the
 * default logger and the real standard-error sink. The default logger and standard error belong to
 * the whole process, so the tests that replace them put them back.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace movra::core {
namespace {

using namespace std::chrono_literals;

// A sink that keeps every line; the logger serialises calls, the test reads after joining.
struct Capture {
  std::vector<std::string> lines;
  LogSink Sink() {
    // The view points into a string local to Log, so the line has to be copied. The sink holds
    // this, so the Capture must outlive the logger and stay where it is.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

LoggerOptions FixedOptions(Capture& capture) {
  LoggerOptions options;
  options.sink = capture.Sink();
  // The seconds are 15:04:05 UTC, which the offset of 8 hours turns into 23:04:05. The 123 ms
  // print as .123, without trailing zeros.
  options.now = [] { return SysTime(std::chrono::seconds(1136214245)) + 123ms; };
  options.utc_offset = std::chrono::hours(8);
  return options;
}

TEST(LogTest, RecordFormat) {
  Capture capture;
  Logger logger(FixedOptions(capture));
  logger.Info("共享已启动", {{"code", "adapter_unavailable"},
                             {"count", 3},
                             {"bytes", uint64_t{18446744073709551615u}},
                             {"ok", true},
                             {"error", Error::Wrap("open", ErrEOF())},
                             {"ratio", 0.5},
                             {"extra", Json::array({1, "a"})},
                             {"name", std::string("eth0")}});
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0],
            "{\"time\":\"2006-01-02T23:04:05.123+08:00\",\"level\":\"info\",\"msg\":\"共享已启动\","
            "\"code\":\"adapter_unavailable\",\"count\":3,\"bytes\":18446744073709551615,"
            "\"ok\":true,\"error\":\"open: EOF\",\"ratio\":0.5,\"extra\":[1,\"a\"],"
            "\"name\":\"eth0\"}\n");
}

TEST(LogTest, EscapingKeepsOneLineAndBuiltInFieldsFirst) {
  Capture capture;
  Logger logger(FixedOptions(capture));
  logger.Warn("a \"quoted\"\nline\x01", {{"msg", "not the message"}, {"k\n", "v\xff"}});
  ASSERT_EQ(capture.lines.size(), 1u);
  const std::string& line = capture.lines[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line,
            "{\"time\":\"2006-01-02T23:04:05.123+08:00\",\"level\":\"warn\","
            "\"msg\":\"a \\\"quoted\\\"\\nline\\u0001\",\"msg\":\"not the message\","
            "\"k\\n\":\"v\xef\xbf\xbd\"}\n");
}

TEST(LogTest, LevelFilteringAndRunTimeChange) {
  Capture capture;
  LoggerOptions options = FixedOptions(capture);
  auto level = std::make_shared<LevelVar>();
  options.level = level;
  Logger logger(options);
  Logger child = logger.With({{"component", "relay"}});

  struct Step {
    Level set;
    Level log;
    bool kept;
  };
  const Step steps[] = {
      {Level::kInfo, Level::kDebug, false}, {Level::kInfo, Level::kInfo, true},
      {Level::kDebug, Level::kDebug, true}, {Level::kError, Level::kWarn, false},
      {Level::kError, Level::kError, true}, {Level::kWarn, Level::kWarn, true},
  };
  for (const Step& s : steps) {
    level->Set(s.set);  // the shared variable reaches both loggers
    capture.lines.clear();
    logger.Log(s.log, "m");
    child.Log(s.log, "m");
    // Two lines mean one from each logger. A record at exactly the set level is kept.
    EXPECT_EQ(capture.lines.size(), s.kept ? 2u : 0u)
        << LevelName(s.set) << " / " << LevelName(s.log);
  }
  capture.lines.clear();
  child.Error("失败", {{"error", "x"}});
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].find(R"("msg":"失败","component":"relay","error":"x"})"),
            std::string::npos)
      << capture.lines[0];
}

TEST(LogTest, ParseLevel) {
  struct Case {
    std::string_view in;
    std::optional<Level> want;
  };
  // Only case is ignored: warning is no alias for warn, and the leading space in " info" is not
  // trimmed.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"INFO", Level::kInfo},    {"Warn", Level::kWarn},
      {"error", Level::kError}, {"warning", std::nullopt}, {"", std::nullopt},
      {" info", std::nullopt},  {"trace", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseLevel(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(ParseLevel("trace").error().Text(), "unknown log level \"trace\"");
}

TEST(LogTest, ConcurrentRecordsStayWhole) {
  Capture capture;
  Logger logger(FixedOptions(capture));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the thread may still be reading.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger.Warn("记录", {{"thread", t}, {"i", i}});
    });
  }
  // Level changes race with the writers; warn records pass either level.
  std::thread toggler([&] {
    for (int i = 0; i < 500; ++i) logger.SetLevel(i % 2 ? Level::kDebug : Level::kWarn);
  });
  // Capture has no lock of its own, so its lines may be read only after the writers are joined.
  for (auto& th : threads) th.join();
  toggler.join();
  ASSERT_EQ(capture.lines.size(), size_t{kThreads * kPerThread});
  for (const std::string& line : capture.lines) {
    ASSERT_TRUE(line.ends_with("}\n"));
    // Text from two records mixed into one line would not parse as a single JSON value.
    ASSERT_TRUE(ParseJson(line).has_value()) << line;
  }
}

TEST(LogTest, DefaultLoggerCanBeReplaced) {
  auto saved = DefaultLogger();
  Capture capture;
  SetDefaultLogger(std::make_shared<const Logger>(FixedOptions(capture)));
  // FixedOptions sets no level, so the new logger starts at info and drops this record.
  LogDebug("hidden");
  SetLogLevel(Level::kDebug);
  LogDebug("shown", {{"code", "x"}});
  LogError("bad");
  // Restored before the first ASSERT, which returns from the test on failure; otherwise the
  // default logger would keep a sink pointing to a destroyed Capture.
  SetDefaultLogger(saved);
  LogDebug("to the restored logger");  // below its level: must not reach the capture
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_NE(capture.lines[0].find(R"("level":"debug","msg":"shown","code":"x")"),
            std::string::npos);
  EXPECT_NE(capture.lines[1].find(R"("level":"error","msg":"bad")"), std::string::npos);
}

TEST(LogTest, StderrSinkWritesTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  // The line is far smaller than a pipe's buffer, so the write completes although nobody is
  // reading yet.
  StderrSink()("{\"msg\":\"x\"}\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The dup2 above closed the other copy of the write end. With both gone, read returns 0 if the
  // sink wrote nothing, instead of blocking forever.
  close(fds[1]);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  // read returns -1 on failure, which must not reach the string constructor as a length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\"msg\":\"x\"}\n");
}

}  // namespace
}  // namespace movra::core
