// Time behind a seam: code that waits for a period takes a Clock, so that tests drive it with a
// FakeClock and a 10 s or 60 s period runs in microseconds while the sequence is still checked.
//   Ticker heartbeat(clock, 10s);
//   while (heartbeat.Next(ctx)) sendHeartbeat();     // ends when ctx does
// In a test:
//   FakeClock clock;  ...start the loop on a thread...
//   clock.WaitForWaiters(1, ctx);  clock.Advance(10s);   // exactly one heartbeat
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/context.h"

namespace vexa::core {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual SteadyClock::time_point Now() const = 0;
  // Blocks until Now() reaches t (true) or until ctx ends first (false). Thread-safe.
  virtual bool WaitUntil(const Context& ctx, SteadyClock::time_point t) = 0;
  bool SleepFor(const Context& ctx, Duration d) { return WaitUntil(ctx, Now() + d); }
};

// The steady clock; shared by the whole process.
[[nodiscard]] Clock& realClock();

// Time that moves only through Advance. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();

  [[nodiscard]] SteadyClock::time_point Now() const override;
  bool WaitUntil(const Context& ctx, SteadyClock::time_point t) override;

  // Moves time forward and wakes the waits whose time has come.
  void Advance(Duration d);
  // Blocks until at least n threads wait in WaitUntil (true) or ctx ends first (false), so a
  // test can advance knowing the code under test is waiting.
  bool WaitForWaiters(std::size_t n, const Context& ctx);
  // How long each WaitUntil call was asked to wait, in call order (zero for a time passed).
  [[nodiscard]] std::vector<Duration> Waits() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;   // time moved or the number of waiters changed
  SteadyClock::time_point now_;  // guarded by mu_
  std::size_t waiters_ = 0;      // guarded by mu_
  std::vector<Duration> waits_;  // guarded by mu_
};

// Fires every period on a clock, the first time one period after construction. A caller that
// falls behind gets the next tick still to come: missed ticks are skipped, not bunched up.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Blocks until the next tick (true) or until ctx ends first (false).
  bool Next(const Context& ctx);

 private:
  Clock& clock_;
  Duration period_;
  SteadyClock::time_point next_;
};

}  // namespace vexa::core
