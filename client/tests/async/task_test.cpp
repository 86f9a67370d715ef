// Tasks and scopes: results and failures through chains of awaits, tasks
// that outlive whoever started them, and owners that go away while their
// work is suspended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/scheduler.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "async_test_support.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using testing::FrameSentinel;
using testing::LogCapture;
using testing::Outcome;
using testing::SpawnCapturing;

Task<int> Number(int n) {
  co_return n;
}

Task<int> Fails(std::string message) {
  throw std::runtime_error(message);
  co_return 0;
}

Task<std::unique_ptr<int>> Boxed(int n) {
  co_return std::make_unique<int>(n);
}

Task<std::string> Describe(VirtualClock& clock, bool fail_deep) {
  int a = co_await Number(20);
  co_await Sleep(clock, 1s);
  std::unique_ptr<int> b = co_await Boxed(22);
  if (fail_deep) {
    int never = co_await Fails("deep failure");
    a += never;
  }
  co_return std::to_string(a + *b);
}

TEST(TaskTest, ValuesAndExceptionsTravelThroughNestedAwaits) {
  struct Case {
    bool fail_deep;
    const char* value;
    const char* error;
  };
  for (const Case& c : {Case{false, "42", ""}, Case{true, "", "deep failure"}}) {
    SCOPED_TRACE(c.fail_deep);
    VirtualClock clock;
    TaskScope scope;
    Outcome<std::string> out;
    SpawnCapturing(scope, Describe(clock, c.fail_deep), out);
    EXPECT_FALSE(out.done);  // suspended on the sleep
    clock.Advance(1s);
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.value.value_or(""), c.value);
    EXPECT_EQ(out.error_message(), c.error);
    EXPECT_EQ(scope.size(), 0u);
  }
}

TEST(TaskTest, CaughtFailureLetsTheAwaiterCarryOn) {
  auto recover = [](Outcome<int>* seen) -> Task<void> {
    try {
      co_await Fails("first");
    } catch (const std::runtime_error&) {
      seen->error = std::current_exception();
    }
    int n = co_await Number(7);
    seen->value = n;
  };
  TaskScope scope;
  Outcome<int> seen;
  scope.Spawn(recover(&seen), "recover");
  EXPECT_EQ(seen.error_message(), "first");
  EXPECT_EQ(seen.value, 7);
}

TEST(TaskTest, TaskIsLazyAndDestroyingItUnstartedRunsNothing) {
  bool started = false;
  auto make = [](bool* flag) -> Task<void> {
    *flag = true;
    co_return;
  };
  { Task<void> task = make(&started); }
  EXPECT_FALSE(started);
}

// A long loop over tasks that finish at once must not grow the stack: each
// finished child hands control straight back to its parent.
TEST(TaskTest, ManyImmediateAwaitsDoNotGrowTheStack) {
  auto loop = [](long* sum) -> Task<void> {
    for (int i = 0; i < 200000; ++i) {
      int n = co_await Number(1);
      *sum += n;
    }
  };
  TaskScope scope;
  long sum = 0;
  scope.Spawn(loop(&sum), "loop");
  EXPECT_EQ(sum, 200000);
}

// The starter's locals are gone long before the task resumes; the task works
// on its own copies in its frame.
Task<std::string> Greeting(VirtualClock& clock, std::string name) {
  co_await Sleep(clock, 5s);
  co_return "hello " + name;
}

void StartGreeting(TaskScope& scope, VirtualClock& clock, Outcome<std::string>& out) {
  std::string name = "a name long enough to live on the heap, not in the string";
  SpawnCapturing(scope, Greeting(clock, name), out);
}

TEST(TaskTest, TaskOutlivesItsStarter) {
  VirtualClock clock;
  TaskScope scope;
  Outcome<std::string> out;
  StartGreeting(scope, clock, out);
  EXPECT_EQ(scope.size(), 1u);
  clock.Advance(5s);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(*out.value, "hello a name long enough to live on the heap, not in the string");
  EXPECT_EQ(scope.size(), 0u);
}

TEST(TaskScopeTest, FailingSpawnedTaskIsLoggedNotFatal) {
  auto fails_std = []() -> Task<void> {
    throw std::runtime_error("no route");
    co_return;
  };
  auto fails_other = []() -> Task<void> {
    throw 42;
    co_return;
  };
  LogCapture log;
  TaskScope scope;
  scope.Spawn(fails_std(), "refresh");
  scope.Spawn(fails_other(), "cleanup");
  EXPECT_THAT(log.warnings(), ::testing::ElementsAre("refresh failed: no route", "cleanup failed"));
  EXPECT_EQ(scope.size(), 0u);
}

// Spawn runs the task until its first suspension; a task that finishes there
// leaves nothing behind, and one may spawn others into its own scope.
TEST(TaskScopeTest, SpawnRunsSynchronouslyAndNestedSpawnsAreTracked) {
  VirtualClock clock;
  TaskScope scope;
  int finished = 0;
  auto quick = [](int* count) -> Task<void> {
    ++*count;
    co_return;
  };
  auto slow = [](VirtualClock* c, int* count) -> Task<void> {
    co_await Sleep(*c, 3s);
    ++*count;
  };
  auto parent = [](TaskScope* s, VirtualClock* c, int* count, decltype(quick) q,
                   decltype(slow) w) -> Task<void> {
    s->Spawn(q(count), "quick");  // finishes inside this Spawn
    s->Spawn(w(c, count), "slow");
    co_await Sleep(*c, 1s);
    ++*count;
  };
  scope.Spawn(parent(&scope, &clock, &finished, quick, slow), "parent");
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(scope.size(), 2u);  // parent and slow
  clock.Advance(1s);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(scope.size(), 1u);
  clock.Advance(2s);
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(scope.size(), 0u);
}

// An owner destroyed while its task sleeps: the frame goes at once, the timer
// is cancelled, and the task is never resumed.
TEST(TaskScopeTest, OwnerDestroyedWhileTaskSleepsIsNeverResumed) {
  struct Owner {
    int resumed = 0;
    TaskScope scope;
  };
  auto work = [](Owner* owner, VirtualClock* clock, int* alive) -> Task<void> {
    FrameSentinel sentinel(*alive);
    co_await Sleep(*clock, 10s);
    ++owner->resumed;
  };
  VirtualClock clock;
  int alive = 0;
  auto owner = std::make_unique<Owner>();
  owner->scope.Spawn(work(owner.get(), &clock, &alive), "work");
  ASSERT_EQ(alive, 1);
  ASSERT_EQ(clock.pending_timers(), 1u);
  owner.reset();
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.Advance(20s);  // ASan would see a resume touching the freed owner
  EXPECT_EQ(clock.fired(), 0u);
}

// A task may destroy its own owner (a page closing itself): it runs on to its
// next suspension and is then destroyed; its sibling goes at once.
TEST(TaskScopeTest, ScopeDestroyedFromInsideItsOwnTask) {
  struct Owner {
    TaskScope scope;
  };
  struct Trace {
    bool after_reset = false;
    bool resumed_again = false;
  };
  auto closer = [](std::unique_ptr<Owner>* owner, VirtualClock* clock, bool sleep_first,
                   Trace* trace, int* alive) -> Task<void> {
    FrameSentinel sentinel(*alive);
    if (sleep_first)
      co_await Sleep(*clock, 1s);
    owner->reset();
    trace->after_reset = true;
    co_await Sleep(*clock, 1s);
    trace->resumed_again = true;
  };
  auto sibling = [](VirtualClock* clock, int* alive) -> Task<void> {
    FrameSentinel sentinel(*alive);
    co_await Sleep(*clock, 1h);
  };
  for (bool sleep_first : {true, false}) {
    SCOPED_TRACE(sleep_first);
    VirtualClock clock;
    Trace trace;
    int alive = 0;
    auto owner = std::make_unique<Owner>();
    owner->scope.Spawn(sibling(&clock, &alive), "sibling");
    // Without a first sleep, the scope dies inside this very Spawn.
    owner->scope.Spawn(closer(&owner, &clock, sleep_first, &trace, &alive), "closer");
    if (sleep_first) {
      EXPECT_EQ(alive, 2);
      clock.Advance(1s);
    }
    EXPECT_FALSE(owner);
    EXPECT_TRUE(trace.after_reset);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(clock.pending_timers(), 0u);
    clock.Advance(2h);
    EXPECT_FALSE(trace.resumed_again);
  }
}

}  // namespace
}  // namespace tarnivex::client
