/*
 * Carries text meant for people to standard output and standard error. Text written to the streams
 * is gathered into lines and then joins the direct print calls in printTo, which formats it before
 * taking the process-wide lock and then hands it to the installed sink or the descriptor.
 */
#include "core/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <ostream>
#include <streambuf>

#include "core/fd.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"

namespace vexa::core {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

ConsoleSink& sinkRef() {  // guarded by consoleMutex()
  static ConsoleSink sink;
  return sink;
}

// Collects characters until a line feed (or a flush), then hands the whole piece on.
class LineBuf final : public std::streambuf {
 public:
  explicit LineBuf(ConsoleStream stream) : stream_(stream) {}

 protected:
  // No put area is ever set, so single characters arrive here one by one; eof carries no character
  // and is answered with a value that does not signal failure.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    pending_ += traits_type::to_char_type(ch);
    if (ch == '\n') emit();
    return ch;
  }
  // With "a" pending, writing "b\nc" emits "ab\n" and leaves "c" pending.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::string_view text(s, static_cast<std::size_t>(n));
    while (!text.empty()) {
      auto nl = text.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(text);
        break;
      }
      pending_.append(text.substr(0, nl + 1));
      emit();
      text.remove_prefix(nl + 1);
    }
    return n;
  }
  int sync() override {
    emit();
    return 0;
  }

 private:
  void emit() {
    if (pending_.empty()) return;
    printTo(stream_, pending_);
    pending_.clear();
  }
  ConsoleStream stream_;
  std::string pending_;
};

}  // namespace

std::string formatConsoleText(ConsoleStream stream, std::string_view text) {
  // Masked before the format is looked at, so plain text and JSON records both start from the
  // masked text.
  std::string safe = redactSecrets(text);
  if (logFormat() != LogFormat::Json) return safe;
  std::string_view level = "info";
  if (stream == ConsoleStream::Err) {
    // One level is chosen for the whole text, whatever the case: "WARNING: disk" gives warn.
    level = contains(asciiLower(safe), "warning") ? "warn" : "error";
  }
  return formatLogRecords(safe, level, currentLogTask(), std::chrono::system_clock::now());
}

void printTo(ConsoleStream stream, std::string_view raw) {
  if (raw.empty()) return;
  const std::string text = formatConsoleText(stream, raw);
  if (text.empty()) return;
  std::lock_guard lock(consoleMutex());
  // The sink runs with the lock held, so it must not print or call setConsoleSink itself: the
  // mutex is not recursive.
  if (auto& sink = sinkRef()) {
    sink(stream, text);
    return;
  }
  // A closed or broken terminal loses the text, never the process.
  (void)writeAll(stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO, text);
}

void printOut(std::string_view text) { printTo(ConsoleStream::Out, text); }
void printErr(std::string_view text) { printTo(ConsoleStream::Err, text); }

ConsoleSink setConsoleSink(ConsoleSink sink) {
  // Waits out a print in progress, so the old sink is not in use by printTo once it is returned.
  std::lock_guard lock(consoleMutex());
  ConsoleSink old = std::move(sinkRef());
  sinkRef() = std::move(sink);
  return old;
}

std::ostream& consoleOut() {
  // Declared before the stream, so at exit the buffer is destroyed after the stream that points to
  // it.
  static LineBuf buf(ConsoleStream::Out);
  static std::ostream stream(&buf);
  return stream;
}

std::ostream& consoleErr() {
  static LineBuf buf(ConsoleStream::Err);
  static std::ostream stream(&buf);
  return stream;
}

}  // namespace vexa::core
