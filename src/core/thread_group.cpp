#include "core/thread_group.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace vexa::core {

ThreadGroup::ThreadGroup(const Context& parent, Spawner spawner)
    : ctx_(parent.WithCancel()), spawner_(std::move(spawner)) {
  if (!spawner_) {
    spawner_ = [](std::function<void()> fn) { return std::jthread(std::move(fn)); };
  }
}

ThreadGroup::~ThreadGroup() {
  Stop();
  JoinAll();
}

Result<void> ThreadGroup::Start(Task task) {
  Reap();
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  auto body = [this, id, task = std::move(task)] {
    try {
      task(ctx_);
    } catch (const std::exception& e) {
      logLine(std::string("thread ended by an exception: ") + e.what());
    } catch (...) {
      logLine("thread ended by an exception");
    }
    std::lock_guard done(mu_);
    finished_.push_back(id);
  };
  try {
    // Under the lock, so the new thread's last step waits until it is in the table.
    threads_.emplace(id, spawner_(std::move(body)));
  } catch (const std::system_error& e) {
    return fail(std::string("start thread: ") + e.code().message());
  }
  return {};
}

void ThreadGroup::Stop() { ctx_.Cancel(); }

void ThreadGroup::Reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t id : finished_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  // Joined outside the lock: a finishing thread takes it for its last step.
}

void ThreadGroup::JoinAll() {
  for (;;) {
    std::map<std::uint64_t, std::jthread> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) {
        finished_.clear();
        return;
      }
      all.swap(threads_);
    }
    all.clear();  // joins; a running task may have started more threads meanwhile
  }
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace vexa::core
