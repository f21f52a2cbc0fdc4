// Waiting with a Context: waitWithContext, the one wait on a condition variable that also ends
// with the Context, and two primitives built on it, a one-shot Notification and a OneSlotQueue
// whose Post never blocks (a wake-up that is already pending absorbs the next). Every wait
// returns when the Context ends, by cancellation or deadline.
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

// Blocks until ready() holds or ctx ends (cancelled, or past its deadline), then returns
// then(). Both run under mu, so then() acts on what ready() saw. The caller must not hold mu:
// ctx's cancellation callback takes it to wake the wait, so no wake-up is lost. Whoever makes
// ready() true changes the state under mu and then signals cv.
//   auto job = core::waitWithContext(ctx, mu_, cv_, [&] { return !jobs_.empty(); },
//                                    [&] { return popOrNothing(); });  // nullopt: ctx ended
template <typename Ready, typename Then>
auto waitWithContext(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Ready ready,
                     Then then) {
  Context::CallbackHandle wake;  // goes after the lock is released
  std::unique_lock lock(mu);
  if (!ready() && !ctx.Done()) {
    // Registered unlocked: on a context that has ended meanwhile it runs at once, here.
    lock.unlock();
    wake = ctx.OnCancel([&mu, &cv] {
      std::lock_guard woken(mu);
      cv.notify_all();
    });
    lock.lock();
    auto done = [&] { return ready() || ctx.Done(); };
    // The deadline bounds the wait itself, also when no timer thread could end the context.
    if (auto deadline = ctx.Deadline()) {
      cv.wait_until(lock, *deadline, done);
    } else {
      cv.wait(lock, done);
    }
  }
  auto out = then();
  lock.unlock();  // before the handle goes: a run of its callback may be waiting for mu
  return out;
}

// The same, returning whether ready() held.
template <typename Ready>
bool waitWithContext(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Ready ready) {
  return waitWithContext(ctx, mu, cv, ready, ready);
}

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
    return waitWithContext(ctx, mu_, cv_, [&] { return notified_; });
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
    return waitWithContext(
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
