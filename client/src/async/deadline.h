// Time limits on tasks: the task races a timer on the given scheduler.
// Whichever finishes first wins; a timer that loses is dropped, a task that
// loses is destroyed, which cancels whatever it was waiting on.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "async/scheduler.h"
#include "async/task.h"

namespace tarnivex::client {

struct DeadlineExceeded : std::runtime_error {
  DeadlineExceeded() : std::runtime_error("deadline exceeded") {}
};

namespace detail {

// Runs the task with the awaiting coroutine as its continuation and a timer
// that, if it fires first, destroys the task and resumes the awaiter.
template <typename T>
class DeadlineRace {
 public:
  DeadlineRace(Scheduler& scheduler, TimePoint deadline, Task<T> task)
      : scheduler_(scheduler), deadline_(deadline), task_(std::move(task)) {}
  DeadlineRace(const DeadlineRace&) = delete;
  DeadlineRace& operator=(const DeadlineRace&) = delete;

  bool await_ready() const noexcept { return !task_.valid(); }

  template <typename P>
  bool await_suspend(std::coroutine_handle<P> awaiting) {
    auto run = RunOf(awaiting);
    // Rounded up, so the timer never fires before the deadline.
    const auto left = std::chrono::ceil<Duration>(deadline_ - scheduler_.Now());
    timer_ = scheduler_.After(left, [this, awaiting, run] {
      timed_out_ = true;
      task_ = Task<T>();
      Resume(awaiting, run);
      // `this` may be gone now: nothing more here.
    });
    return StartChild(TaskAccess::handle(task_), awaiting, std::move(run));
  }

  T await_resume() {
    timer_.reset();
    if (timed_out_)
      throw DeadlineExceeded();
    if (!task_.valid())
      throw std::logic_error("raced an empty task");
    return TaskAccess::handle(task_).promise().TakeResult();
  }

 private:
  Scheduler& scheduler_;
  const TimePoint deadline_;
  Task<T> task_;
  std::unique_ptr<TimerHandle> timer_;
  bool timed_out_ = false;
};

}  // namespace detail

// The task's result, or DeadlineExceeded once `deadline` passes. A deadline
// already reached when this starts throws at once and never starts `task`.
template <typename T>
Task<T> WithDeadline(Scheduler& scheduler, TimePoint deadline, Task<T> task) {
  if (scheduler.Now() >= deadline)
    throw DeadlineExceeded();
  detail::DeadlineRace<T> race(scheduler, deadline, std::move(task));
  if constexpr (std::is_void_v<T>) {
    co_await race;
  } else {
    T result = co_await race;
    co_return std::move(result);
  }
}

// WithDeadline with the deadline `timeout` after the moment this starts.
template <typename T>
Task<T> WithTimeout(Scheduler& scheduler, Duration timeout, Task<T> task) {
  if (timeout <= Duration::zero())
    throw DeadlineExceeded();
  detail::DeadlineRace<T> race(scheduler, scheduler.Now() + timeout, std::move(task));
  if constexpr (std::is_void_v<T>) {
    co_await race;
  } else {
    T result = co_await race;
    co_return std::move(result);
  }
}

}  // namespace tarnivex::client
