// Waiting for one event or one value with a Context: a one-shot Notification and a
// OneSlotQueue whose Post never blocks (a wake-up that is already pending absorbs the next).
// Every wait returns when the Context ends, by cancellation or deadline.
//   core::Notification ready;
//   std::jthread t([&] { prepare(); ready.Notify(); });
//   if (!ready.Wait(ctx)) return fail(ctx.Err());
//
//   core::OneSlotQueue<Reason> wake;         // a run loop's wake-up
//   wake.Post(Reason::NewTask);              // from any thread; dropped when one is pending
//   while (auto reason = wake.Wait(ctx)) handle(*reason);
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace vexa::core {

namespace internal {
// Blocks on cv under mu until ready() holds or ctx ends, then returns then(), still under mu.
// The caller must not hold mu (ctx's callback takes it to wake this wait).
template <typename Ready, typename Then>
auto waitWithContext(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Ready ready,
                     Then then) {
  // Registered before the lock is taken: on an ended context the callback runs at once here.
  auto wake = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ready() || ctx.Done(); });
  auto out = then();
  lock.unlock();  // before the handle goes: its running callback may be waiting for mu
  return out;
}
}  // namespace internal

// Set once, never reset. Thread-safe.
class Notification {
 public:
  // Wakes every waiter; later calls do nothing.
  // It is safe to destroy the Notification as soon as a Wait has returned true.
  void Notify() {
    // Signalled under the lock: a woken waiter may destroy this object right after.
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool HasBeenNotified() const {
    std::lock_guard lock(mu_);
    return notified_;
  }
  // Blocks until notified (true) or until ctx ends first (false).
  bool Wait(const Context& ctx) const {
    auto notified = [&] { return notified_; };
    return internal::waitWithContext(ctx, mu_, cv_, notified, notified);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

// Holds at most one value. Thread-safe; any number of posters and takers.
template <typename T>
class OneSlotQueue {
 public:
  // Stores value when the slot is empty and returns true; otherwise drops value and returns
  // false. Never blocks beyond a short lock.
  bool Post(T value) {
    // Signalled under the lock: a taker may destroy the queue once it has the value.
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_.emplace(std::move(value));
    cv_.notify_all();  // all: a waiter whose context ended may be the one woken
    return true;
  }
  // Takes the value if there is one, without waiting.
  [[nodiscard]] std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }
  // Blocks until a value is there and takes it, or returns nullopt once ctx has ended. A value
  // already posted is taken even when ctx has ended.
  [[nodiscard]] std::optional<T> Wait(const Context& ctx) {
    return internal::waitWithContext(
        ctx, mu_, cv_, [&] { return slot_.has_value(); }, [&] { return takeLocked(); });
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // guarded by mu_
};

}  // namespace vexa::core
