// A hand-off queue without a buffer: send() returns only once a receiver has taken the value,
// so senders are served strictly one at a time in the order the receiver takes them.
//   HandOff<Job> jobs;
//   std::jthread worker([&] { while (auto job = jobs.receive()) run(*job); });
//   if (!jobs.send(job)) ...  // closed before anyone took it
//   jobs.close();              // ends the worker's loop
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vexa::bridge::internal {

template <typename T>
class HandOff {
 public:
  // Blocks until a receiver takes value (true) or the queue is closed first (false; the value
  // is dropped).
  bool send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const std::uint64_t ticket = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    slot_.reset();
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
