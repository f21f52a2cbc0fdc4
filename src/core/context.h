// Cancellation and deadlines shared by every blocking call. A Context is cheap to copy; all
// copies observe the same cancellation, and a child made with WithCancel/WithTimeout is
// cancelled with its parent but never the other way round.
//   Context task = root.WithCancel();
//   if (!task.SleepFor(2s)) return fail(task.Err());   // woke up because task was cancelled
#pragma once

#include <chrono>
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

  [[nodiscard]] Context WithCancel() const;
  [[nodiscard]] Context WithDeadline(SteadyClock::time_point deadline) const;
  [[nodiscard]] Context WithTimeout(Duration timeout) const;

  // Cancels this context and every child. Thread-safe and idempotent.
  void Cancel() const;
  // True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  [[nodiscard]] std::optional<SteadyClock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed), or nullopt without a deadline.
  [[nodiscard]] std::optional<Duration> Remaining() const;
  // "context canceled" (kind Cancelled) or "context deadline exceeded" (kind Timeout);
  // an empty error while the context is still live.
  [[nodiscard]] Error Err() const;

  // Blocks for d. Returns true when the whole time passed, false when the context ended first.
  bool SleepFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context is cancelled (at once if it already is). The callback runs
  // on the cancelling thread and must not block; it is removed when the handle is destroyed.
  // Deadlines do not trigger callbacks: waiters check Done() themselves.
  class CallbackHandle;
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  CallbackHandle(CallbackHandle&& other) noexcept;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  ~CallbackHandle();

 private:
  void reset();
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// A sleeping function that tests replace to record waits without sleeping. Returns false when
// the context ended before the time passed.
using SleepFunc = std::function<bool(const Context&, Duration)>;
[[nodiscard]] SleepFunc realSleep();

}  // namespace vexa::core
