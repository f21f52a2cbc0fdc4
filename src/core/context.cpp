#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::core {
namespace {

// Set when the process-wide timer has been destroyed at exit, so that a context outliving it
// does not reach into a dead object.
std::atomic<bool> g_timer_gone{false};

// One thread for every deadline in the process: it ends each context when its deadline comes.
// Started on the first deadline, stopped and joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    g_timer_gone = true;
  }

  // Returns the key to remove the entry with, or 0 when no timer thread could be started (the
  // context still reads as done at its deadline; only its callbacks do not run then).
  std::uint64_t add(SteadyClock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (stop_) return 0;
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this] { run(); });
      } catch (const std::system_error&) {
        return 0;
      }
    }
    const std::uint64_t key = next_key_++;
    entries_.emplace(std::pair(when, key), std::move(state));
    // Woken only when it would otherwise sleep past this deadline. Most deadlines come after
    // the one it sleeps toward already (every kernel call adds one), and a wake-up per call
    // would cost a context switch on the call's path.
    if (when < armed_) cv_.notify_one();
    return key;
  }

  void remove(SteadyClock::time_point when, std::uint64_t key) {
    std::lock_guard lock(mu_);
    entries_.erase(std::pair(when, key));
  }

 private:
  DeadlineTimer() = default;

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        armed_ = SteadyClock::time_point::max();
        cv_.wait(lock);
        armed_ = SteadyClock::time_point::min();
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while this waits.
      const SteadyClock::time_point when = first->first.first;
      if (when > SteadyClock::now()) {
        armed_ = when;
        cv_.wait_until(lock, when);
        armed_ = SteadyClock::time_point::min();
        continue;
      }
      std::shared_ptr<Context::State> state = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (state) endByDeadline(*state);
      state.reset();  // may destroy the state, which takes mu_ to remove its (gone) entry
      lock.lock();
    }
  }

  static void endByDeadline(Context::State& state);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;           // guarded by mu_
  std::uint64_t next_key_ = 1;  // guarded by mu_
  // When the thread wakes by itself next; min() while it is awake and will look at entries_
  // before it sleeps again. Guarded by mu_.
  SteadyClock::time_point armed_ = SteadyClock::time_point::min();
  std::map<std::pair<SteadyClock::time_point, std::uint64_t>, std::weak_ptr<Context::State>>
      entries_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;                       // signalled when the context ends
  std::condition_variable ran_cv;                   // signalled when a callback run finishes
  std::atomic<bool> ended{false};                   // written under mu
  ErrorKind end_kind = ErrorKind::None;             // guarded by mu
  std::optional<SteadyClock::time_point> deadline;  // fixed before the state is shared
  // Kept alive by its children, so a child made through a temporary still hears its
  // grandparent's end: the parent holds its children weakly.
  std::shared_ptr<State> parent;
  std::uint64_t timer_key = 0;                               // set once, right after creation
  std::vector<std::weak_ptr<State>> children;                // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::uint64_t next_callback = 1;                           // guarded by mu
  std::uint64_t running = 0;  // id of the callback running now, guarded by mu
  std::thread::id runner;     // the thread running callbacks, guarded by mu

  ~State() {
    if (timer_key != 0 && !g_timer_gone) DeadlineTimer::instance().remove(*deadline, timer_key);
  }

  bool deadlinePassed() const { return deadline && SteadyClock::now() >= *deadline; }

  void end(ErrorKind kind) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      // A deadline that passed before the cancel (the timer may lag a little) ended it first.
      end_kind = deadlinePassed() ? ErrorKind::Timeout : kind;
      ended = true;
      kids.swap(children);
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    // One callback at a time, taken out of the table under the lock, so a handle being reset
    // finds its callback either still in the table (and removes it) or marked as running.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      fn = nullptr;  // what it captured goes before its handle is told the run is over
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      ran_cv.notify_all();
    }
    const ErrorKind kid_kind = end_kind;  // fixed since ended was set
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(kid_kind);
    }
  }

  ErrorKind endKind() {
    std::lock_guard lock(mu);
    return end_kind;
  }
};

void DeadlineTimer::endByDeadline(Context::State& state) { state.end(ErrorKind::Timeout); }

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child(std::optional<SteadyClock::time_point> deadline) const {
  auto kid = std::make_shared<State>();
  kid->parent = state_;
  kid->deadline = state_->deadline;
  if (deadline && (!kid->deadline || *deadline < *kid->deadline)) kid->deadline = deadline;
  // With the parent's deadline the parent's end reaches the child; an earlier one needs a timer.
  const bool own_deadline = kid->deadline != state_->deadline;
  bool parent_ended = false;
  {
    std::lock_guard lock(state_->mu);
    parent_ended = state_->ended;
    if (!parent_ended) {
      auto& kids = state_->children;
      // Drop children that are gone so long-lived parents do not grow without bound.
      if (kids.size() >= 16 && kids.size() == kids.capacity()) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      }
      kids.push_back(kid);
    }
  }
  if (parent_ended) {
    kid->end(state_->endKind());
  } else if (own_deadline) {
    if (kid->deadlinePassed()) {
      kid->end(ErrorKind::Timeout);
    } else {
      kid->timer_key = DeadlineTimer::instance().add(*kid->deadline, kid);
    }
  }
  return Context(std::move(kid));
}

Context Context::WithCancel() const { return child(std::nullopt); }

Context Context::WithDeadline(SteadyClock::time_point deadline) const { return child(deadline); }

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

void Context::Cancel() const { state_->end(ErrorKind::Cancelled); }

bool Context::Done() const { return state_->ended || state_->deadlinePassed(); }

std::optional<SteadyClock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - SteadyClock::now();
  return std::max<Duration>(Duration::zero(), std::chrono::duration_cast<Duration>(left));
}

Error Context::Err() const {
  ErrorKind kind = ErrorKind::None;
  if (state_->ended) {
    kind = state_->endKind();
  } else if (state_->deadlinePassed()) {
    kind = ErrorKind::Timeout;
  }
  switch (kind) {
    case ErrorKind::Cancelled:
      return Error("context canceled", ErrorKind::Cancelled);
    case ErrorKind::Timeout:
      return Error("context deadline exceeded", ErrorKind::Timeout);
    default:
      return Error();
  }
}

bool Context::SleepFor(Duration d) const {
  auto until = SteadyClock::now() + d;
  bool deadline_first = state_->deadline && *state_->deadline < until;
  auto wake = deadline_first ? *state_->deadline : until;
  std::unique_lock lock(state_->mu);
  bool ended = state_->cv.wait_until(lock, wake, [&] { return state_->ended.load(); });
  return !ended && !deadline_first;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->ended.load(); });
  } else {
    state_->cv.wait(lock, [&] { return state_->ended.load(); });
  }
}

Context::CallbackHandle Context::OnCancel(std::function<void()> fn) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      id = state_->next_callback++;
      state_->callbacks.emplace(id, std::move(fn));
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
  std::shared_ptr<State> state = std::move(state_);
  const std::uint64_t id = std::exchange(id_, 0);
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id) != 0) return;
  // Running on the cancelling thread: this is that callback resetting its own handle.
  if (state->running == id && state->runner != std::this_thread::get_id()) {
    state->ran_cv.wait(lock, [&] { return state->running != id; });
  }
}

SleepFunc realSleep() {
  return [](const Context& ctx, Duration d) { return ctx.SleepFor(d); };
}

}  // namespace vexa::core
