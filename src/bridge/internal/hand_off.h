// A hand-off queue without a buffer: it holds one offered value at a time, and the next sender
// waits until a receiver has taken it, so senders are served strictly one at a time in the order
// the receiver takes them. The receiver answers through the value itself (a reply slot in it),
// so a sender is not woken just to hear that its value was taken.
//   HandOff<Job> jobs;
//   std::jthread worker([&] { while (auto job = jobs.receive()) run(*job); });
//   auto ticket = jobs.offer(job, ctx);  // nullopt: closed, or ctx ended, before the slot freed
//   ... wait for the answer; on giving up:
//   if (jobs.withdraw(*ticket)) ...      // it was never taken, and never will be
//   jobs.close();                        // ends the worker's loop
//   if (auto left = jobs.takeLeft()) ... // offered before close and never taken: answer it
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/sync.h"

namespace vexa::bridge::internal {

template <typename T>
class HandOff {
 public:
  // Blocks until the slot is free, then leaves value in it and returns its ticket without
  // waiting for a receiver; nullopt (the value dropped) when the queue is closed or ctx ends
  // first.
  std::optional<std::uint64_t> offer(T value, const core::Context& ctx = core::Context()) {
    return core::waitWithContext(
        ctx, mu_, cv_, [&] { return closed_ || !slot_; },
        [&]() -> std::optional<std::uint64_t> {
          if (closed_ || slot_) return std::nullopt;
          slot_ = std::move(value);
          cv_.notify_all();
          return ++offered_;
        });
  }

  // Takes the value with this ticket back if no receiver has taken it yet (true). A value
  // left by a closed queue counts as never taken.
  bool withdraw(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    if (taken_ >= ticket || !slot_ || offered_ != ticket) return false;
    slot_.reset();
    --offered_;
    cv_.notify_all();
    return true;
  }

  // The value offered before close() and never taken, once; nullopt if none (or not closed).
  std::optional<T> takeLeft() {
    std::lock_guard lock(mu_);
    if (!closed_ || !slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    return value;
  }

  // Blocks until a value is offered (and takes it) or the queue is closed (nullopt).
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    if (closed_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  // Wakes every sender and receiver; later offers fail at once. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace vexa::bridge::internal
