/*
 * Turns log calls into one-line JSON records and hands them to a sink. Log checks the level,
 * builds the whole line in a local string without a lock, then holds the mutex in Shared only for
 * the sink call. Loggers made by With keep their parent's Shared and LevelVar, so they use the
 * same mutex and follow the same level changes; only the encoded prefix differs. The free
 * functions copy the default logger's pointer under a separate mutex, which is released before the
 * record is built.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <type_traits>

#include "core/quote.h"

namespace movra::core {

// The first three members are set in the public constructor and only read afterwards, so they need
// no lock. now is called outside sink_mu and must bear calls from several threads at once.
struct Logger::Shared {
  LogSink sink;
  std::function<SysTime()> now;
  std::optional<std::chrono::seconds> utc_offset;
  std::mutex sink_mu;  // serialises calls into sink
};

namespace {

// Going through DumpJson adds the quotes and escapes line breaks, which keeps a record on one
// line.
void AppendJsonString(std::string& out, std::string_view text) {
  out += DumpJson(Json(std::string(text)));
}

void AppendAttr(std::string& out, const Attr& attr) {
  out += ',';
  AppendJsonString(out, attr.Key());
  out += ':';
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<V, Json>) {
          out += DumpJson(v);
        } else {
          out += DumpJson(Json(v));
        }
      },
      attr.GetValue());
}

struct DefaultState {
  std::mutex mu;
  std::shared_ptr<const Logger> logger = std::make_shared<const Logger>();
};

DefaultState& Default() {
  // Never destroyed, so that threads still logging during exit find a live logger.
  static auto* state = new DefaultState;
  return *state;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // Reached only by a Level cast from a number other than the four.
  return "info";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError})
    if (lower == LevelName(level)) return level;
  return Fail("unknown log level " + Quote(name));
}

LogSink StderrSink() {
  return [](std::string_view line) {
    // write may take only part of the line: if it takes 10 of 25 bytes, the next round sends the
    // other 15.
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard error
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

Logger::Logger(LoggerOptions options)
    : shared_(std::make_shared<Shared>()),
      level_(options.level ? std::move(options.level) : std::make_shared<LevelVar>()) {
  shared_->sink = options.sink ? std::move(options.sink) : StderrSink();
  shared_->now = std::move(options.now);
  shared_->utc_offset = options.utc_offset;
}

Logger::Logger(std::shared_ptr<Shared> shared, std::shared_ptr<LevelVar> level, std::string prefix)
    : shared_(std::move(shared)), level_(std::move(level)), prefix_(std::move(prefix)) {}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  const SysTime now = shared_->now ? shared_->now() : std::chrono::system_clock::now();
  std::string line;
  line.reserve(96 + msg.size() + prefix_.size() + attrs.size() * 24);
  line += "{\"time\":\"";
  line += shared_->utc_offset ? FormatRFC3339Nano(now, *shared_->utc_offset)
                              : FormatRFC3339NanoLocal(now);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJsonString(line, msg);
  line += prefix_;
  for (const Attr& attr : attrs) AppendAttr(line, attr);
  line += "}\n";
  // The mutex is not recursive, so a sink must not log through this logger or one derived from it.
  std::lock_guard lock(shared_->sink_mu);
  shared_->sink(line);
}

// Encodes the attributes once, now, instead of for each record. With a=1 and then b=2 the prefix
// is ,"a":1,"b":2 and Log copies it in after msg.
Logger Logger::With(Attrs attrs) const {
  std::string prefix = prefix_;
  for (const Attr& attr : attrs) AppendAttr(prefix, attr);
  return Logger(shared_, level_, std::move(prefix));
}

std::shared_ptr<const Logger> DefaultLogger() {
  DefaultState& state = Default();
  std::lock_guard lock(state.mu);
  return state.logger;
}

// Null installs a fresh logger with default options, so DefaultLogger never returns null.
void SetDefaultLogger(std::shared_ptr<const Logger> logger) {
  if (!logger) logger = std::make_shared<const Logger>();
  DefaultState& state = Default();
  std::lock_guard lock(state.mu);
  state.logger = std::move(logger);
}

// Changes the LevelVar of the current default logger, and so every logger sharing it; a logger
// installed later keeps its own level.
void SetLogLevel(Level level) { DefaultLogger()->GetLevelVar()->Set(level); }

void LogDebug(std::string_view msg, Attrs attrs) { DefaultLogger()->Debug(msg, attrs); }
void LogInfo(std::string_view msg, Attrs attrs) { DefaultLogger()->Info(msg, attrs); }
void LogWarn(std::string_view msg, Attrs attrs) { DefaultLogger()->Warn(msg, attrs); }
void LogError(std::string_view msg, Attrs attrs) { DefaultLogger()->Error(msg, attrs); }

}  // namespace movra::core
