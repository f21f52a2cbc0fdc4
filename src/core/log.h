// The process-wide logger: one line to standard error with the local date and time in front
// ("2026/12/15 11:28:31 message"). Tests redirect it with setLogSink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexa::core {

// Writes one line; a line feed is added unless the message ends with one. Thread-safe.
void logLine(std::string_view message);

// Replaces where lines go (they arrive with the time prefix and line feed); an empty
// function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace vexa::core
