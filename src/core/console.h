// The process's console: every line vexa prints for a person goes through printOut (standard
// output) or printErr (standard error). Each call is written with one write(2) under a lock, so
// lines from several threads never interleave, and tests redirect both streams with
// setConsoleSink instead of capturing the process's file descriptors. Registered secrets are
// masked on the way (core/redact.h), and with the JSON log format (core/log.h) each line becomes
// a JSON record.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vexa::core {

enum class ConsoleStream { Out, Err };

// Writes text as it stands (callers end their lines with '\n'). Thread-safe.
void printOut(std::string_view text);
void printErr(std::string_view text);
void printTo(ConsoleStream stream, std::string_view text);

// What printTo writes for text: secrets masked and, with the JSON log format, one record per
// line (level "info" on standard output; on standard error "warn" for a line that mentions a
// warning, else "error").
[[nodiscard]] std::string formatConsoleText(ConsoleStream stream, std::string_view text);

// Replaces where console text goes (it receives formatConsoleText's text); an empty function restores the real descriptors.
// Returns the previous sink.
using ConsoleSink = std::function<void(ConsoleStream, std::string_view)>;
ConsoleSink setConsoleSink(ConsoleSink sink);

// Streams for code written against std::ostream (the operator commands): each completed line,
// and whatever is pending when flushed, reaches printOut/printErr in one piece. The pending line
// belongs to the stream, so use one from a single thread at a time.
std::ostream& consoleOut();
std::ostream& consoleErr();

}  // namespace vexa::core
