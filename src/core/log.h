// The process-wide logger: one line to standard error with the local date and time in front
// ("2026/12/15 11:28:31 message"). Tests redirect it with setLogSink.
// The log format is the switch for every line the process prints: with LogFormat::Json each
// console and log line becomes one JSON object {"time","level","task","msg"} on the same stream
// (formatLogRecords). Console and log lines have registered secrets masked (core/redact.h) in
// both formats.
//   core::setLogFormat(core::LogFormat::Json);
//   core::ScopedLogTask task(42);   // lines this thread prints carry "task":42
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::core {

// Writes one line; a line feed is added unless the message ends with one. Thread-safe.
void logLine(std::string_view message);

// Replaces where lines go (they arrive with the time prefix and line feed); an empty
// function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

enum class LogFormat { Text, Json };
// "text" or "json" (any case, trimmed); nullopt for anything else.
[[nodiscard]] std::optional<LogFormat> parseLogFormat(std::string_view name);
// Process-wide; Text until set. Thread-safe.
void setLogFormat(LogFormat format);
[[nodiscard]] LogFormat logFormat();

// Marks the calling thread as working for a task until destroyed; nests.
class ScopedLogTask {
 public:
  explicit ScopedLogTask(std::int64_t taskID);
  ~ScopedLogTask();
  ScopedLogTask(const ScopedLogTask&) = delete;
  ScopedLogTask& operator=(const ScopedLogTask&) = delete;

 private:
  std::int64_t previous_;
};
// The calling thread's task, 0 for none.
[[nodiscard]] std::int64_t currentLogTask();

// One JSON object per non-blank line of text, each ending in "\n":
// {"time":"2026-12-18T09:49:17.123Z","level":level,"task":7,"msg":line}; "task" only when
// taskID > 0. Blank lines give nothing.
[[nodiscard]] std::string formatLogRecords(std::string_view text, std::string_view level,
                                           std::int64_t taskID,
                                           std::chrono::system_clock::time_point at);

}  // namespace vexa::core
