/*
 * Formats log lines as stamped text or as JSON records and hands them to a replaceable sink or to
 * standard error. The format is one atomic for the process, the task id belongs to each thread,
 * and the sink is guarded by a mutex. Secrets are masked in logLine before formatting, so
 * formatLogRecords relies on its caller for that.
 */
#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"

namespace vexa::core {
namespace {
// A local static is built on first use, so logging also works while other static objects are still
// being constructed.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
LogSink& sinkRef() {  // guarded by logMutex()
  static LogSink sink;
  return sink;
}
std::atomic<LogFormat> g_format{LogFormat::Text};
// Each new thread starts at 0 and does not inherit the task of the thread that started it.
thread_local std::int64_t t_task = 0;

std::string utcStamp(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  time_t secs = static_cast<time_t>(ms.count() / 1000);
  struct tm utc;
  ::gmtime_r(&secs, &utc);
  char stamp[40];
  std::size_t n = ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  int frac = static_cast<int>(ms.count() % 1000);
  if (frac < 0) frac += 1000;
  // Adding 1000 and dropping the first digit pads to three places: 42 becomes 1042, then "042".
  return std::string(stamp, n) + "." + std::to_string(1000 + frac).substr(1) + "Z";
}
}  // namespace

void logLine(std::string_view message) {
  std::string line;
  if (logFormat() == LogFormat::Json) {
    line = formatLogRecords(redactSecrets(message), "info", currentLogTask(),
                            std::chrono::system_clock::now());
    // A blank message yields no record, so nothing is written.
    if (line.empty()) return;
  } else {
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    char stamp[32];
    size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    line.assign(stamp, n);
    line.append(redactSecrets(message));
    if (line.empty() || line.back() != '\n') line += '\n';
  }
  // Formatting is done by now, so the lock covers only the output. The sink runs with it held and
  // must not call logLine or setLogSink, which would lock the same mutex again.
  std::lock_guard lock(logMutex());
  if (auto& sink = sinkRef()) {
    sink(line);
    return;
  }
  (void)writeAll(STDERR_FILENO, line);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink old = std::move(sinkRef());
  sinkRef() = std::move(sink);
  return old;
}

std::optional<LogFormat> parseLogFormat(std::string_view name) {
  std::string n = asciiLower(trim(name));
  if (n == "text") return LogFormat::Text;
  if (n == "json") return LogFormat::Json;
  return std::nullopt;
}

void setLogFormat(LogFormat format) { g_format = format; }
LogFormat logFormat() { return g_format.load(); }

// The old id is saved before the body overwrites it, which is what lets scopes nest.
ScopedLogTask::ScopedLogTask(std::int64_t taskID) : previous_(t_task) { t_task = taskID; }
ScopedLogTask::~ScopedLogTask() { t_task = previous_; }
std::int64_t currentLogTask() { return t_task; }

std::string formatLogRecords(std::string_view text, std::string_view level, std::int64_t taskID,
                             std::chrono::system_clock::time_point at) {
  std::string out;
  const std::string time = utcStamp(at);
  for (const std::string& line : split(text, "\n")) {
    std::string_view msg = line;
    if (msg.ends_with('\r')) msg.remove_suffix(1);
    // Trimming only decides whether the line is blank; the record keeps the line's own spaces.
    if (trimView(msg).empty()) continue;
    OJson record{{"time", time}, {"level", level}};
    // Inserted before msg because the record keeps insertion order.
    if (taskID > 0) record["task"] = taskID;
    record["msg"] = msg;
    out += encode(record);
    out += '\n';
  }
  return out;
}

}  // namespace vexa::core
