#include "setup/internal/install_session.h"

#include "core/sync.h"

namespace vexa::setup::internal {

LineQueue::LineQueue(const std::vector<std::string>& backlog)
    : items_(backlog.begin(), backlog.end()), backlog_(backlog.size()) {}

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
  return core::internal::waitWithContext(
      ctx, mu_, cv_, [&] { return !items_.empty() || ended_; },
      [&]() -> std::optional<StreamItem> {
        if (!items_.empty()) {
          StreamItem item{.text = std::move(items_.front())};
          items_.pop_front();
          if (backlog_ > 0) --backlog_;
          return item;
        }
        if (ended_) return StreamItem{.done = true, .text = error_};
        return std::nullopt;
      });
}

void InstallSession::addLine(std::string line) {
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) w->offer(line);
  lines_.push_back(std::move(line));
}

void InstallSession::finish(const std::string& error) {
  std::lock_guard lock(mu_);
  done_ = true;
  err_ = error;
  for (auto& w : watchers_) w->end(error);
  watchers_.clear();
}

std::shared_ptr<LineQueue> InstallSession::subscribe() {
  std::lock_guard lock(mu_);
  auto q = std::make_shared<LineQueue>(lines_);
  if (done_) {
    q->end(err_);
  } else {
    watchers_.push_back(q);
  }
  return q;
}

}  // namespace vexa::setup::internal
