// What wakes the cluster loop: a wake-up from the event stream and the poll and client heartbeat
// periods on the cluster's clock. The wake-up is a one-slot queue, so a burst of "created" events
// while the loop is busy causes one poll; each period keeps its own deadline, so a heartbeat is
// never lost behind a poll and a loop that was busy past a deadline gets that tick at once (ticks
// missed meanwhile are not bunched up). Posting is thread-safe and never blocks beyond a short
// lock; Wait is for the loop thread alone.
//   LoopInbox inbox(clock, 10s, 60s);
//   std::jthread reader([&] { watch(ctx, [&] { inbox.postWake(); }); });
//   while (auto signal = inbox.Wait(ctx)) handle(*signal);
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "core/sync.h"

namespace vexa::worker::internal {

class LoopInbox {
 public:
  enum class Signal { Wake, PollTick, HeartbeatTick };

  // The first ticks come one period after construction.
  LoopInbox(core::Clock& clock, core::Duration pollPeriod, core::Duration heartbeatPeriod)
      : clock_(clock),
        poll_{pollPeriod, clock.Now() + pollPeriod},
        heartbeat_{heartbeatPeriod, clock.Now() + heartbeatPeriod} {}

  void postWake() {
    if (!wake_.Post(Signal::Wake)) return;
    std::lock_guard lock(mu_);
    if (waiting_) waiting_->Cancel();  // ends the clock wait in Wait, which then takes it
  }

  // The next signal (a heartbeat tick due first, then a wake-up, then a poll tick due), waiting
  // on the clock until one comes; nullopt once ctx has ended.
  std::optional<Signal> Wait(const core::Context& ctx) {
    while (!ctx.Done()) {
      const auto now = clock_.Now();
      if (heartbeat_.take(now)) return Signal::HeartbeatTick;
      if (auto wake = wake_.TryTake()) return wake;
      if (poll_.take(now)) return Signal::PollTick;

      const core::Context wait = ctx.WithCancel();
      {
        std::lock_guard lock(mu_);
        waiting_ = wait;
      }
      // Posted before waiting_ was set: its poster could not end this wait.
      std::optional<Signal> wake = wake_.TryTake();
      if (!wake) (void)clock_.WaitUntil(wait, std::min(poll_.next, heartbeat_.next));
      std::lock_guard lock(mu_);
      waiting_.reset();
      if (wake) return wake;
    }
    return std::nullopt;
  }

 private:
  struct Period {
    core::Duration every;
    core::SteadyClock::time_point next;
    // Whether the deadline has come; if so the next one is the first still ahead.
    bool take(core::SteadyClock::time_point now) {
      if (now < next) return false;
      next += ((now - next) / every + 1) * every;
      return true;
    }
  };

  core::Clock& clock_;
  core::OneSlotQueue<Signal> wake_;
  Period poll_;  // loop thread only, like heartbeat_
  Period heartbeat_;
  std::mutex mu_;
  std::optional<core::Context> waiting_;  // guarded by mu_: the clock wait a wake-up ends
};

}  // namespace vexa::worker::internal
