// Time for the client: every timer and every "now" goes through a
// Scheduler, so production runs on GLib timeouts and tests on a virtual
// clock that moves only when told to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "async/task.h"

namespace tarnivex::client {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A pending timer. Destroying it before it fires cancels it; destroying it
// afterwards, or from inside its own callback, is harmless.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual TimePoint Now() const = 0;
  // Calls `fire` once, on the main context, `delay` from now (a negative
  // delay counts as zero). Never calls it from inside After. The function is
  // moved out of the handle before it runs, so `fire` may destroy its own
  // handle (and the object holding it).
  virtual std::unique_ptr<TimerHandle> After(Duration delay, std::function<void()> fire) = 0;
};

// The one timer an object keeps for one purpose (a retry, a poll tick).
class OneShotTimer {
 public:
  explicit OneShotTimer(Scheduler& scheduler) : scheduler_(scheduler) {}
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Replaces a pending timer: only the latest Start fires.
  void Start(Duration delay, std::function<void()> fire);
  void Cancel() { handle_.reset(); }
  // True from Start until it fires or is cancelled; false inside `fire`.
  bool pending() const { return handle_ != nullptr; }

 private:
  Scheduler& scheduler_;
  std::unique_ptr<TimerHandle> handle_;
};

// Suspends the awaiting task for `delay`; destroying the task meanwhile
// cancels the timer.
Task<void> Sleep(Scheduler& scheduler, Duration delay);

// Production: GLib timeout sources on the default main context, with
// millisecond precision; Now() is the steady clock.
class GLibScheduler final : public Scheduler {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<TimerHandle> After(Duration delay, std::function<void()> fire) override;
};

// Tests: time starts at kStart and moves only when advanced. Timers fire in
// deadline order (ties in the order they were started), and a timer started
// by a firing timer fires in the same advance if it falls due within it.
//
// Work that GLib has ready on the default main context (a fake answering
// from an idle source, a channel's reply) is dispatched before each timer and
// before an advance returns, so "everything that takes no time" has happened
// by the time the clock stops. Every loop here is bounded: past
// kMaxFiresPerAdvance timers in one call, it throws std::runtime_error.
//
// Don't advance the clock from inside a task; drive it from the test.
class VirtualClock final : public Scheduler {
 public:
  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(24));
  static constexpr std::size_t kMaxFiresPerAdvance = 100000;

  VirtualClock();
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TimePoint Now() const override;
  std::unique_ptr<TimerHandle> After(Duration delay, std::function<void()> fire) override;

  // Moves time forward by `by`, firing every timer that falls due.
  void Advance(Duration by);
  // Moves time to the earliest pending timer and fires everything due then.
  // False (time unchanged) when no timer is pending.
  bool AdvanceToNextTimer();
  // Advances to the next timer, again and again, until none is pending.
  // False when timers are still pending after `max_steps` such steps, or
  // when the next one lies more than `limit` beyond the starting Now() (a
  // task re-arming forever, say).
  bool RunUntilIdle(std::size_t max_steps = 10000);
  bool RunUntilIdle(Duration limit);

  std::size_t pending_timers() const;
  // Timers fired since construction.
  std::uint64_t fired() const;

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace tarnivex::client
