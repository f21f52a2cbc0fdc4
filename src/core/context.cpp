#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa::core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  std::optional<SteadyClock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;                    // guarded by mu
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;  // guarded by mu
  std::uint64_t next_callback = 1;                                 // guarded by mu

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> fns;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  bool parent_cancelled = false;
  {
    std::lock_guard lock(state_->mu);
    parent_cancelled = state_->cancelled;
    if (!parent_cancelled) {
      auto& kids = state_->children;
      // Drop children that are gone so long-lived parents do not grow without bound.
      if (kids.size() >= 16 && kids.size() == kids.capacity()) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      }
      kids.push_back(child);
    }
  }
  if (parent_cancelled) child->cancelled = true;
  return Context(child);
}

Context Context::WithDeadline(SteadyClock::time_point deadline) const {
  Context child = WithCancel();
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

void Context::Cancel() const { state_->cancel(); }

bool Context::Done() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return true;
  }
  return state_->deadline && SteadyClock::now() >= *state_->deadline;
}

std::optional<SteadyClock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - SteadyClock::now();
  return std::max<Duration>(Duration::zero(), std::chrono::duration_cast<Duration>(left));
}

Error Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return Error("context canceled", ErrorKind::Cancelled);
  }
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) {
    return Error("context deadline exceeded", ErrorKind::Timeout);
  }
  return Error();
}

bool Context::SleepFor(Duration d) const {
  auto until = SteadyClock::now() + d;
  bool deadline_first = state_->deadline && *state_->deadline < until;
  auto wake = deadline_first ? *state_->deadline : until;
  std::unique_lock lock(state_->mu);
  bool cancelled = state_->cv.wait_until(lock, wake, [&] { return state_->cancelled; });
  return !cancelled && !deadline_first;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
}

Context::CallbackHandle Context::OnCancel(std::function<void()> fn) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      id = state_->next_callback++;
      state_->callbacks.emplace_back(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return {};
  }
  return CallbackHandle(state_, id);
}

Context::CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::CallbackHandle& Context::CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::CallbackHandle::~CallbackHandle() { reset(); }

void Context::CallbackHandle::reset() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->callbacks, [&](const auto& entry) { return entry.first == id_; });
  state_.reset();
}

SleepFunc realSleep() {
  return [](const Context& ctx, Duration d) { return ctx.SleepFor(d); };
}

}  // namespace vexa::core
