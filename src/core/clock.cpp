/*
 * Implements real and simulated time behind one interface, and a periodic tick that runs on
 * either. Simulated waits share one mutex and one condition variable with the current time and the
 * waiter count; time moving and a thread starting to wait both notify it, so sleepers and
 * WaitForWaiters recheck.
 */
#include "core/clock.h"

#include <algorithm>
#include <cassert>

#include "core/sync.h"

namespace vexa::core {
namespace {

class RealClock final : public Clock {
 public:
  SteadyClock::time_point Now() const override { return SteadyClock::now(); }
  bool WaitUntil(const Context& ctx, SteadyClock::time_point t) override {
    return ctx.SleepFor(t - SteadyClock::now());
  }
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

// Starts far from the epoch so that code subtracting periods from Now() stays positive.
FakeClock::FakeClock() : now_(SteadyClock::time_point{} + std::chrono::hours(24 * 365)) {}

SteadyClock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(const Context& ctx, SteadyClock::time_point t) {
  {
    std::lock_guard lock(mu_);
    waits_.push_back(std::max<Duration>(Duration::zero(), t - now_));
    // A time already reached returns before ctx is looked at or the thread is counted as a waiter.
    if (now_ >= t) return true;
    ++waiters_;
    cv_.notify_all();
  }
  return waitWithContext(
      ctx, mu_, cv_, [&] { return now_ >= t; },
      [&] {
        --waiters_;
        return now_ >= t;
      });
}

void FakeClock::Advance(Duration d) {
  assert(d >= Duration::zero());
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

bool FakeClock::WaitForWaiters(std::size_t n, const Context& ctx) {
  auto enough = [&] { return waiters_ >= n; };
  return waitWithContext(ctx, mu_, cv_, enough);
}

std::vector<Duration> FakeClock::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {
  assert(period > Duration::zero());
}

bool Ticker::Next(const Context& ctx) {
  const auto now = clock_.Now();
  // Rounds the lag up to whole periods: with a 10 s period, next_ at 20 s and now at 45 s, 25 s
  // becomes 30 s and next_ 50 s.
  if (now > next_) {
    // Behind: skip to the first tick not yet past.
    next_ += ((now - next_ + period_ - Duration(1)) / period_) * period_;
  }
  // A wait cut short by ctx leaves next_ alone, so the same tick stays due.
  if (!clock_.WaitUntil(ctx, next_)) return false;
  next_ += period_;
  return true;
}

}  // namespace vexa::core
