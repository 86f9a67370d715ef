// Deadlines: the task or the timer wins, and the loser is cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "async/deadline.h"
#include "async/scheduler.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "async_test_support.h"
#include "support/main_loop_wait.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using tarnivex::testing::RunUntil;
using testing::FrameSentinel;
using testing::Outcome;
using testing::SpawnCapturing;

// Races a sleeping task against a deadline and checks both the winner's outcome and what remains
// of the loser. Slow records its progress in an Inner that the test owns, so the record can still
// be read once the task's frame is destroyed. The virtual clock tests get exact finishing times
// and timer counts without waiting, while the last test runs the same race on the real main loop.
struct Inner {
  bool started = false;
  bool finished = false;
  int alive = 0;
};

// Sleeps `take`, then answers (or fails).
Task<std::string> Slow(Scheduler& scheduler, Duration take, bool fail, Inner* inner) {
  // Counts this frame in alive for as long as it exists, whether it ends by returning, by throwing
  // or by being destroyed mid-sleep.
  FrameSentinel sentinel(inner->alive);
  // Set when the body first runs, so it stays false if the race is lost before the task is
  // started.
  inner->started = true;
  co_await Sleep(scheduler, take);
  inner->finished = true;
  if (fail)
    throw std::runtime_error("inner failed");
  co_return "answer";
}

TEST(WithDeadlineTest, OutcomesOnTheVirtualClock) {
  struct Case {
    const char* name;
    Duration take;
    Duration deadline;  // from the start
    bool fail;
    const char* value;
    const char* error;
    bool inner_started;
    Duration finished_at;
  };
  // In "deadline first" the deadline fires at 5s and cancels the 10s sleep, so the idle clock
  // stops at 5s. A sleep left behind would carry it on to 10s and fail the finished_at check.
  const Case cases[] = {
      {"task first", 1s, 5s, false, "answer", "", true, 1s},
      {"task fails first", 1s, 5s, true, "", "inner failed", true, 1s},
      {"deadline first", 10s, 5s, false, "", "deadline exceeded", true, 5s},
      {"deadline already passed", 1s, 0s, false, "", "deadline exceeded", false, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    TaskScope scope;
    Inner inner;
    Outcome<std::string> out;
    SpawnCapturing(
        scope, WithDeadline(clock, clock.Now() + c.deadline, Slow(clock, c.take, c.fail, &inner)),
        out);
    EXPECT_TRUE(clock.RunUntilIdle());
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.value.value_or(""), c.value);
    EXPECT_EQ(out.error_message(), c.error);
    EXPECT_EQ(inner.started, c.inner_started);
    EXPECT_EQ(clock.Now() - VirtualClock::kStart, c.finished_at);
    // The loser left nothing behind: no timer, no frame.
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_EQ(inner.alive, 0);
    EXPECT_EQ(scope.size(), 0u);
  }
}

// A task that won keeps no timer alive, even while the finished race is still
// held (here, by the awaiting frame across a later sleep).
TEST(WithDeadlineTest, WinnerLeavesNoTimerBehind) {
  auto holder = [](VirtualClock* clock, Inner* inner, std::string* got) -> Task<void> {
    Task<std::string> raced =
        WithDeadline(*clock, clock->Now() + 5s, Slow(*clock, 1s, false, inner));
    *got = co_await raced;
    co_await Sleep(*clock, 10s);
  };
  VirtualClock clock;
  TaskScope scope;
  Inner inner;
  std::string got;
  scope.Spawn(holder(&clock, &inner, &got), "holder");
  clock.Advance(1s);
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(clock.pending_timers(), 1u);  // the sleep only
  EXPECT_TRUE(clock.RunUntilIdle());
  // The two are the inner sleep at 1s and the holder's own sleep at 11s; a surviving 5s deadline
  // would have made it three.
  EXPECT_EQ(clock.fired(), 2u);
  EXPECT_EQ(scope.size(), 0u);
}

// The awaiting task destroyed mid-race takes both contenders with it.
TEST(WithDeadlineTest, DestroyingTheRaceCancelsTaskAndTimer) {
  VirtualClock clock;
  Inner inner;
  Outcome<std::string> out;
  {
    TaskScope scope;
    SpawnCapturing(scope, WithTimeout(clock, 5s, Slow(clock, 10s, false, &inner)), out);
    // One timer is the inner 10s sleep, the other the 5s deadline.
    EXPECT_EQ(clock.pending_timers(), 2u);
    EXPECT_EQ(inner.alive, 1);
  }
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(inner.alive, 0);
  // An hour passes both the 5s and the 10s mark, so a timer that outlived the scope would fire
  // here.
  clock.Advance(1h);
  EXPECT_FALSE(out.done);
}

TEST(WithDeadlineTest, OnTheGLibScheduler) {
  GLibScheduler scheduler;
  struct Case {
    Duration take;
    Duration deadline;
    const char* value;
    const char* error;
  };
  // Each case sets a few milliseconds against an hour, so a slow machine cannot change which side
  // wins.
  for (const Case& c : {Case{1h, 20ms, "", "deadline exceeded"}, Case{1ms, 1h, "answer", ""}}) {
    TaskScope scope;
    Inner inner;
    Outcome<std::string> out;
    SpawnCapturing(scope,
                   WithTimeout(scheduler, c.deadline, Slow(scheduler, c.take, false, &inner)), out);
    ASSERT_TRUE(RunUntil([&] { return out.done; }));
    EXPECT_EQ(out.value.value_or(""), c.value);
    EXPECT_EQ(out.error_message(), c.error);
    EXPECT_EQ(inner.alive, 0);
  }
}

}  // namespace
}  // namespace tarnivex::client
