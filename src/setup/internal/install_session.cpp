/*
 * Keeps one installation's log and feeds it to any number of readers, each through its own queue.
 * The session copies the kept log into a queue when a reader subscribes, then offers it later
 * lines until finish ends it. Locks are taken in one order, the session's and then a queue's; take
 * holds only the queue's, so a waiting reader does not block logging.
 */
#include "setup/internal/install_session.h"

#include "core/sync.h"

namespace vexa::setup::internal {

LineQueue::LineQueue(std::deque<std::string> backlog)
    : items_(std::move(backlog)), backlog_(items_.size()) {}

void LineQueue::offer(const std::string& line) {
  std::lock_guard lock(mu_);
  // Only live lines count against the capacity: a backlog longer than the capacity must not
  // make the stream lose the lines that follow it.
  if (ended_ || items_.size() - backlog_ >= kWatcherCapacity) return;
  items_.push_back(line);
  cv_.notify_all();
}

void LineQueue::end(const std::string& error) {
  std::lock_guard lock(mu_);
  ended_ = true;
  error_ = error;
  cv_.notify_all();
}

std::optional<StreamItem> LineQueue::take(const core::Context& ctx) {
  return core::waitWithContext(
      ctx, mu_, cv_, [&] { return !items_.empty() || ended_; },
      [&]() -> std::optional<StreamItem> {
        if (!items_.empty()) {
          StreamItem item{.text = std::move(items_.front())};
          items_.pop_front();
          // Backlog lines sit at the front, so both counts shrink together until the backlog is
          // gone, and the subtraction in offer cannot go below zero.
          if (backlog_ > 0) --backlog_;
          return item;
        }
        // The end is not consumed: another take after it gives the same end again.
        if (ended_) return StreamItem{.done = true, .text = error_};
        return std::nullopt;
      });
}

InstallSession::InstallSession(SessionLimits limits) : limits_(limits) {}

void InstallSession::pruneWatchers() {
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
}

void InstallSession::addLine(std::string line) {
  std::lock_guard lock(mu_);
  pruneWatchers();
  for (auto& w : watchers_) {
    if (auto q = w.lock()) q->offer(line);
  }
  log_bytes_ += line.size() + kLineOverhead;
  lines_.push_back(std::move(line));
  // A line that alone exceeds the limit empties the log, itself included, though open streams were
  // already offered it.
  while (log_bytes_ > limits_.max_log_bytes && !lines_.empty()) {
    log_bytes_ -= lines_.front().size() + kLineOverhead;
    lines_.pop_front();
    ++dropped_;
  }
}

void InstallSession::finish(const std::string& error) {
  std::lock_guard lock(mu_);
  done_ = true;
  err_ = error;
  for (auto& w : watchers_) {
    if (auto q = w.lock()) q->end(error);
  }
  watchers_.clear();
}

std::shared_ptr<LineQueue> InstallSession::subscribe() {
  // Holding the lock across the copy and the registration means no line can fall between backlog
  // and live lines or appear in both.
  std::lock_guard lock(mu_);
  pruneWatchers();
  if (!done_ && watchers_.size() >= limits_.max_watchers) return nullptr;
  std::deque<std::string> backlog = lines_;
  if (dropped_ > 0) backlog.push_front("[" + std::to_string(dropped_) + " earlier lines not kept]");
  auto q = std::make_shared<LineQueue>(std::move(backlog));
  if (done_) {
    q->end(err_);
  } else {
    watchers_.push_back(q);
  }
  return q;
}

std::size_t InstallSession::watchers() {
  std::lock_guard lock(mu_);
  pruneWatchers();
  return watchers_.size();
}

}  // namespace vexa::setup::internal
