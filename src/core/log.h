// Structured logging: one JSON record per line.
//
//   {"time":"2024-05-01T10:00:00.123456789+08:00","level":"info","msg":"共享已启动","code":"x"}
//
// time is RFC 3339 with nanoseconds in the local zone; then level, msg and the attributes in the
// order given (duplicates kept, never overwriting time/level/msg). Levels are debug < info < warn
// < error; records below the logger's level are dropped before any formatting.
//
// Thread safety: every Logger method may be called from any thread. The level lives in a LevelVar
// (atomic) that may be shared by several loggers and changed at run time. Each record reaches the
// sink in one call with the complete line (ending in "\n"); calls into one sink are serialised,
// so a sink needs no locking of its own. The standard-error sink writes each line with one
// write(2) (repeated only on a short write or EINTR).
//
// Never pass secrets as attributes.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace movra::core {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn", "error".
std::string_view LevelName(Level level);
// Accepts the four names in any case; anything else is an error.
Result<Level> ParseLevel(std::string_view name);

// A level that can be read and changed from any thread.
class LevelVar {
 public:
  explicit LevelVar(Level level = Level::kInfo) : level_(static_cast<int>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

// One key/value attribute. Values: texts, integers, bools, floating point numbers, errors (their
// text) and JSON values.
class Attr {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, bool, double, Json>;

  Attr(std::string_view key, std::string_view value) : key_(key), value_(std::string(value)) {}
  Attr(std::string_view key, const char* value)
      : key_(key), value_(std::string(value ? value : "")) {}
  Attr(std::string_view key, const std::string& value) : key_(key), value_(value) {}
  template <std::signed_integral T>
  Attr(std::string_view key, T value) : key_(key), value_(static_cast<int64_t>(value)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view key, T value)
      : key_(key), value_(static_cast<uint64_t>(value)) {}
  Attr(std::string_view key, bool value) : key_(key), value_(value) {}
  Attr(std::string_view key, double value) : key_(key), value_(value) {}
  Attr(std::string_view key, const Error& error) : key_(key), value_(error.Text()) {}
  Attr(std::string_view key, Json value) : key_(key), value_(std::move(value)) {}

  const std::string& Key() const { return key_; }
  const Value& GetValue() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

using Attrs = std::initializer_list<Attr>;

// Receives complete lines. Calls are serialised by the logger.
using LogSink = std::function<void(std::string_view line)>;

// A sink writing to standard error.
LogSink StderrSink();

struct LoggerOptions {
  LogSink sink;                                    // empty: standard error
  std::shared_ptr<LevelVar> level;                 // empty: a new LevelVar at info
  std::function<SysTime()> now;                    // empty: system_clock::now
  std::optional<std::chrono::seconds> utc_offset;  // empty: the local zone
};

class Logger {
 public:
  explicit Logger(LoggerOptions options = {});

  void SetLevel(Level level) { level_->Set(level); }
  Level GetLevel() const { return level_->Get(); }
  const std::shared_ptr<LevelVar>& GetLevelVar() const { return level_; }
  bool Enabled(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(level_->Get());
  }

  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }

  // A logger with the same sink and level that adds attrs to every record (after msg, before the
  // record's own attributes).
  Logger With(Attrs attrs) const;

 private:
  struct Shared;
  Logger(std::shared_ptr<Shared> shared, std::shared_ptr<LevelVar> level, std::string prefix);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<LevelVar> level_;
  std::string prefix_;  // pre-encoded ,"key":value pairs of With()
};

// The process-wide logger (initially: standard error, level info). The returned pointer stays
// valid while held even if the default is replaced.
std::shared_ptr<const Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<const Logger> logger);
// Sets the default logger's level.
void SetLogLevel(Level level);

void LogDebug(std::string_view msg, Attrs attrs = {});
void LogInfo(std::string_view msg, Attrs attrs = {});
void LogWarn(std::string_view msg, Attrs attrs = {});
void LogError(std::string_view msg, Attrs attrs = {});

}  // namespace movra::core
