// Cancellation and deadlines shared by every blocking call. A Context is cheap to copy; all
// copies observe the same cancellation, and a child made with WithCancel/WithTimeout is
// cancelled with its parent but never the other way round. A context ends when it is cancelled
// or when its deadline passes; either way its waiters wake and its callbacks run.
//   Context task = root.WithTimeout(30s);
//   auto stop = task.OnCancel([&] { conn.Abort(); });   // also runs when the 30 s are up
//   if (!task.SleepFor(2s)) return fail(task.Err());     // woke up because task ended
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace vexa::core {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // A fresh context with no deadline that is cancelled only through Cancel().
  Context();

  // A child ends with this context. A child's deadline is the earlier of its own and the
  // parent's; a deadline already passed gives a child that has ended.
  [[nodiscard]] Context WithCancel() const;
  [[nodiscard]] Context WithDeadline(SteadyClock::time_point deadline) const;
  [[nodiscard]] Context WithTimeout(Duration timeout) const;

  // Cancels this context and every child, and runs their callbacks on the calling thread
  // before it returns (unless another thread ended the context first). Thread-safe and
  // idempotent.
  void Cancel() const;
  // True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  [[nodiscard]] std::optional<SteadyClock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed), or nullopt without a deadline.
  [[nodiscard]] std::optional<Duration> Remaining() const;
  // "context canceled" (kind Cancelled) or "context deadline exceeded" (kind Timeout),
  // whichever ended the context first; an empty error while the context is still live.
  [[nodiscard]] Error Err() const;

  // Blocks for d. Returns true when the whole time passed, false when the context ended first.
  bool SleepFor(Duration d) const;
  // Blocks until the context is cancelled or its deadline passes.
  void Wait() const;

  // Runs fn once when the context ends, by Cancel() or by its deadline; at once on the calling
  // thread if it already has. The callback runs on the cancelling thread (for a deadline, on a
  // shared timer thread) and must not block for long. Destroying the handle removes a
  // callback that has not started and waits for a run of it in progress on another thread, so
  // whatever fn uses may be freed once the handle is gone. Destroying the handle from inside
  // fn itself does not wait.
  class CallbackHandle;
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] Context child(std::optional<SteadyClock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

class Context::CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::shared_ptr<State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CallbackHandle(CallbackHandle&& other) noexcept;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  ~CallbackHandle();

  // Removes the callback now, with the waiting described at OnCancel. Idempotent.
  void reset();

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// A sleeping function that tests replace to record waits without sleeping. Returns false when
// the context ended before the time passed.
using SleepFunc = std::function<bool(const Context&, Duration)>;
[[nodiscard]] SleepFunc realSleep();

}  // namespace vexa::core
