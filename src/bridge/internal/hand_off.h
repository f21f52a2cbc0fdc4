// A hand-off queue without a buffer: send() returns only once a receiver has taken the value,
// so senders are served strictly one at a time in the order the receiver takes them.
//   HandOff<Job> jobs;
//   std::jthread worker([&] { while (auto job = jobs.receive()) run(*job); });
//   if (!jobs.send(job, ctx)) ...  // closed, or ctx ended, before anyone took it
//   jobs.close();                   // ends the worker's loop
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace vexa::bridge::internal {

// Waits on cv (lock held on its mutex) until ready() holds or ctx ends, whichever comes first;
// true when ready() holds. Cancellation wakes the wait through ctx's callback, which takes the
// same mutex, so no wake-up is lost; the deadline bounds the wait itself.
template <typename Ready>
bool waitOrEnd(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const core::Context& ctx, Ready ready) {
  auto done = [&] { return ready() || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    cv.wait_until(lock, *deadline, done);
  } else {
    cv.wait(lock, done);
  }
  return ready();
}

template <typename T>
class HandOff {
 public:
  // Blocks until a receiver takes value (true), or the queue is closed or ctx ends first
  // (false; the value is dropped).
  bool send(T value, const core::Context& ctx = core::Context()) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!waitOrEnd(cv_, lock, ctx, [&] { return closed_ || !slot_; }) || closed_) return false;
    slot_ = std::move(value);
    const std::uint64_t ticket = ++offered_;
    cv_.notify_all();
    waitOrEnd(cv_, lock, ctx, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    // Still in the slot: this sender's value, the last one offered, since the slot holds one
    // value at a time. Withdrawing it takes its ticket back for the next sender.
    slot_.reset();
    --offered_;
    cv_.notify_all();
    return false;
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

  // Wakes every sender and receiver; later sends fail at once. Idempotent.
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
