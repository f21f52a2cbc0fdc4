// The live log of one installation of the setup assistant and the queues of its progress
// streams. A stream first gets every kept line logged before it opened, then the lines logged
// later; logging never waits for a reader: a reader that leaves kWatcherCapacity later lines
// untaken misses the next ones until it catches up. What one installation holds is bounded: the
// kept log (the oldest lines give way, a note says how many) and the number of open streams.
//   auto session = std::make_shared<InstallSession>();
//   auto queue = session->subscribe();          // backlog so far, then live lines
//   session->addLine("Installing...");          // from the installation's thread
//   session->finish("");                        // ends every stream
//   while (auto item = queue->take(ctx); item && !item->done) send(item->text);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace vexa::setup::internal {

// Lines logged after a stream opened that it may hold untaken.
inline constexpr std::size_t kWatcherCapacity = 64;

// How much one installation holds; the setup server uses the defaults.
struct SessionLimits {
  // Open progress streams at a time.
  std::size_t max_watchers = 8;
  // The kept log, counting kLineOverhead more for each line.
  std::size_t max_log_bytes = 1024 * 1024;
};
inline constexpr std::size_t kLineOverhead = 32;

// One item of a progress stream: a log line, or the end with the installation's error.
struct StreamItem {
  bool done = false;
  std::string text;
};

// The lines one progress stream has not sent yet. Thread-safe.
class LineQueue {
 public:
  explicit LineQueue(std::deque<std::string> backlog);

  // Adds a live line; never waits. Dropped once the queue holds kWatcherCapacity live lines.
  void offer(const std::string& line);
  // Ends the queue after the lines it holds.
  void end(const std::string& error);
  // Blocks for the next item: a line, then the end once every line is taken; nullopt when ctx
  // ended first.
  [[nodiscard]] std::optional<StreamItem> take(const core::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;  // guarded by mu_: the backlog's untaken lines, then live ones
  std::size_t backlog_ = 0;        // guarded by mu_: how many of items_ are backlog
  bool ended_ = false;             // guarded by mu_
  std::string error_;              // guarded by mu_
};

// The log of one installation and its open streams. Thread-safe.
class InstallSession {
 public:
  explicit InstallSession(SessionLimits limits = {});

  // Records the line (the oldest kept lines give way past max_log_bytes) and offers it to
  // every open stream.
  void addLine(std::string line);
  // Marks the installation done with its error ("" for success) and ends every open stream.
  void finish(const std::string& error);
  // A queue holding the kept log (after a note "[N earlier lines not kept]" when lines gave
  // way), then the later lines; already ended when the installation is done. nullptr while
  // max_watchers streams are open. The session holds no reference to the queue: a stream ends
  // when its holder releases the queue, and stops counting at once.
  [[nodiscard]] std::shared_ptr<LineQueue> subscribe();
  // Streams open now.
  [[nodiscard]] std::size_t watchers();

 private:
  void pruneWatchers();  // needs mu_

  const SessionLimits limits_;
  std::mutex mu_;
  std::deque<std::string> lines_;                   // guarded by mu_
  std::size_t log_bytes_ = 0;                       // guarded by mu_: lines_ with overhead
  std::size_t dropped_ = 0;                         // guarded by mu_: lines that gave way
  bool done_ = false;                               // guarded by mu_
  std::string err_;                                 // guarded by mu_
  std::vector<std::weak_ptr<LineQueue>> watchers_;  // guarded by mu_
};

}  // namespace vexa::setup::internal
