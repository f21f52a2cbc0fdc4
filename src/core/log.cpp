#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

#include "core/fd.h"

namespace vexa::core {
namespace {
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
LogSink& sinkRef() {  // guarded by logMutex()
  static LogSink sink;
  return sink;
}
}  // namespace

void logLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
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

}  // namespace vexa::core
