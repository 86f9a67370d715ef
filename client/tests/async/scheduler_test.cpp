// Timers on both schedulers: order, replacement, cancellation, and a long
// poll loop that the virtual clock runs at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/scheduler.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "async_test_support.h"
#include "support/main_loop_wait.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using tarnivex::testing::RunFor;
using tarnivex::testing::RunUntil;
using testing::Outcome;
using testing::SpawnCapturing;

// Checks timers on the virtual clock and the GLib scheduler, both through bare After handles and
// through OneShotTimer and Sleep. Virtual time moves only when a test advances it, so firing order
// and times can be compared exactly; Since turns the clock's position into milliseconds from its
// start for those traces. On the GLib scheduler the tests run the main loop and assert only a
// lower bound on elapsed time. Destroying a handle cancels its timer, so a test must hold on to
// the handle of each timer it expects to fire.
Duration Since(const VirtualClock& clock) {
  return std::chrono::duration_cast<Duration>(clock.Now() - VirtualClock::kStart);
}

TEST(VirtualClockTest, FiresInDeadlineOrderIncludingTimersStartedWhileFiring) {
  VirtualClock clock;
  std::vector<std::string> fired;
  std::vector<std::unique_ptr<TimerHandle>> handles;
  // The name is captured by value because the callback runs after this lambda has returned. An
  // entry reads name@milliseconds, such as a1@100.
  auto at = [&](Duration delay, std::string name) {
    handles.push_back(clock.After(delay, [&clock, &fired, name] {
      fired.push_back(name + "@" + std::to_string(Since(clock).count()));
    }));
  };
  at(300ms, "c");
  at(100ms, "a1");
  at(100ms, "a2");  // same deadline: start order
  handles.push_back(clock.After(200ms, [&] {
    fired.push_back("b@" + std::to_string(Since(clock).count()));
    at(50ms, "b+50");    // due within this advance
    at(0ms, "b+0");      // due at once, still after b
    at(500ms, "b+500");  // beyond this advance
  }));
  EXPECT_EQ(clock.Now(), VirtualClock::kStart);
  // b fires at 200, so b+50 falls due at 250 and still runs before c at 300, while b+500 falls due
  // at 700 and stays pending past 400.
  clock.Advance(400ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a1@100", "a2@100", "b@200", "b+0@200", "b+50@250",
                                             "c@300"}));
  // The clock ends at the full 400ms, not at the last timer fired at 300ms.
  EXPECT_EQ(Since(clock), 400ms);
  EXPECT_EQ(clock.pending_timers(), 1u);
  EXPECT_TRUE(clock.AdvanceToNextTimer());
  EXPECT_EQ(fired.back(), "b+500@700");
  EXPECT_FALSE(clock.AdvanceToNextTimer());
  EXPECT_EQ(Since(clock), 700ms);
}

TEST(VirtualClockTest, RunUntilIdleIsBoundedForTimersThatReArmForever) {
  VirtualClock clock;
  OneShotTimer timer(clock);
  int ticks = 0;
  // A named std::function lets the callback pass itself to Start again; it refers to tick and
  // timer, so both must outlive the ticking.
  std::function<void()> tick = [&] {
    ++ticks;
    timer.Start(1s, tick);
  };
  timer.Start(1s, tick);
  // The std::size_t argument limits the number of timers fired, while the duration below limits
  // virtual time: from 50s, another 10s gives the ticks at 51s to 60s, ten more.
  EXPECT_FALSE(clock.RunUntilIdle(std::size_t{50}));
  EXPECT_EQ(ticks, 50);
  EXPECT_FALSE(clock.RunUntilIdle(10s));
  EXPECT_EQ(ticks, 60);
  timer.Cancel();
  EXPECT_TRUE(clock.RunUntilIdle());
}

// The handle is destroyed inside its own callback or after the clock: both
// must be harmless.
TEST(VirtualClockTest, HandlesMayDieInsideTheirCallbackOrAfterTheClock) {
  // Declared outside the block so that this handle outlives the clock that made it.
  std::unique_ptr<TimerHandle> late;
  {
    VirtualClock clock;
    std::unique_ptr<TimerHandle> self;
    self = clock.After(1s, [&] { self.reset(); });
    late = clock.After(1h, [] {});
    clock.Advance(1s);
    EXPECT_FALSE(self);
  }
  late.reset();
}

TEST(OneShotTimerTest, StartReplacesAndCancelStops) {
  VirtualClock clock;
  OneShotTimer timer(clock);
  std::vector<std::string> fired;
  timer.Start(5s, [&] { fired.push_back("first"); });
  timer.Start(2s, [&] {
    fired.push_back("second");
    EXPECT_FALSE(timer.pending());  // a callback may start the next round
  });
  EXPECT_TRUE(timer.pending());
  // Ten seconds covers both deadlines, so the replaced 5s callback would show up here if it were
  // still armed.
  clock.Advance(10s);
  EXPECT_EQ(fired, std::vector<std::string>{"second"});
  EXPECT_FALSE(timer.pending());

  timer.Start(1s, [&] { fired.push_back("cancelled"); });
  timer.Cancel();
  EXPECT_FALSE(timer.pending());
  {
    OneShotTimer gone(clock);
    gone.Start(1s, [&] { fired.push_back("destroyed"); });
  }
  clock.Advance(10s);
  EXPECT_EQ(fired, std::vector<std::string>{"second"});
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// 60 attempts two seconds apart: no real waiting, the same trace every run.
Task<int> PollUntilReady(VirtualClock& clock, int ready_on_attempt, std::vector<Duration>* seen) {
  for (int attempt = 1; attempt <= 60; ++attempt) {
    seen->push_back(Since(clock));
    // Attempts count from 1, so a ready_on_attempt of 0 never matches and the loop runs out to -1.
    if (attempt == ready_on_attempt)
      co_return attempt;
    // The last attempt sleeps too, so 60 attempts take 120s although the last one is seen at 118s.
    co_await Sleep(clock, 2s);
  }
  co_return -1;
}

TEST(VirtualClockTest, SixtyAttemptPollRunsInstantlyAndDeterministically) {
  VirtualClock clock;
  TaskScope scope;
  Outcome<int> out;
  std::vector<Duration> seen;
  SpawnCapturing(scope, PollUntilReady(clock, /*ready_on_attempt=*/0, &seen), out);
  EXPECT_TRUE(clock.RunUntilIdle());
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.value, -1);
  EXPECT_EQ(clock.fired(), 60u);
  EXPECT_EQ(clock.Now(), VirtualClock::kStart + 120s);
  ASSERT_EQ(seen.size(), 60u);
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(seen[i], Duration(i * 2000)) << i;
}

TEST(GLibSchedulerTest, FiresOnTheMainLoopAndCancelsOnHandleDestruction) {
  GLibScheduler scheduler;
  int fired = 0;
  const TimePoint start = scheduler.Now();
  // Adds 100 rather than 1, so a cancelled timer that fired anyway could not pass for the kept
  // one.
  auto cancelled = scheduler.After(5ms, [&] { fired += 100; });
  auto kept = scheduler.After(10ms, [&] { ++fired; });
  EXPECT_EQ(fired, 0);  // never from inside After
  cancelled.reset();
  ASSERT_TRUE(RunUntil([&] { return fired != 0; }));
  EXPECT_GE(scheduler.Now() - start, 10ms);
  // Runs the loop well past both delays, so a cancelled timer or a second firing would have time
  // to show.
  RunFor(30ms);
  EXPECT_EQ(fired, 1);
  kept.reset();  // after it fired: harmless

  OneShotTimer timer(scheduler);
  timer.Start(1h, [&] { fired = -1; });
  timer.Start(1ms, [&] { fired = 2; });
  ASSERT_TRUE(RunUntil([&] { return !timer.pending(); }));
  EXPECT_EQ(fired, 2);
}

TEST(GLibSchedulerTest, SleepResumesFromTheMainLoop) {
  GLibScheduler scheduler;
  TaskScope scope;
  Outcome<void> out;
  SpawnCapturing(scope, Sleep(scheduler, 5ms), out);
  EXPECT_FALSE(out.done);
  ASSERT_TRUE(RunUntil([&] { return out.done; }));
  EXPECT_TRUE(out.value.has_value());
}

}  // namespace
}  // namespace tarnivex::client
