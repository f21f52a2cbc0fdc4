// What wakes the cluster loop: a wake-up from the event stream, the poll ticker and the client
// heartbeat ticker. The wake-up holds at most one pending occurrence, so a burst of "created"
// events while the loop is busy causes one poll; each ticker keeps its own pending tick, so a
// heartbeat is never lost behind a poll. Thread-safe; posting never blocks beyond a short lock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace vexa::worker::internal {

class LoopInbox {
 public:
  enum class Signal { Wake, PollTick, HeartbeatTick };

  void postWake() { post(wake_); }
  void postPollTick() { post(poll_tick_); }
  void postHeartbeatTick() { post(heartbeat_tick_); }

  // The next signal (heartbeat first, then a wake-up, then a poll tick), or nullopt once ctx has
  // ended.
  std::optional<Signal> Wait(const core::Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.Done() || wake_ || poll_tick_ || heartbeat_tick_; });
    std::optional<Signal> out;
    if (ctx.Done()) {
      out = std::nullopt;
    } else if (heartbeat_tick_) {
      out = take(heartbeat_tick_, Signal::HeartbeatTick);
    } else if (wake_) {
      out = take(wake_, Signal::Wake);
    } else {
      out = take(poll_tick_, Signal::PollTick);
    }
    lock.unlock();  // before the handle goes: its running callback may be waiting for mu_
    return out;
  }

 private:
  void post(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }
  static Signal take(bool& flag, Signal s) {
    flag = false;
    return s;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;  // guarded by mu_, like the two below
  bool poll_tick_ = false;
  bool heartbeat_tick_ = false;
};

}  // namespace vexa::worker::internal
