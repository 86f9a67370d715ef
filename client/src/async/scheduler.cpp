#include "async/scheduler.h"

#include <glib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace tarnivex::client {

void OneShotTimer::Start(Duration delay, std::function<void()> fire) {
  handle_.reset();
  handle_ = scheduler_.After(delay, [this, fire = std::move(fire)] {
    // No longer pending while `fire` runs; it may Start again or destroy us.
    auto done = std::move(handle_);
    fire();
  });
}

namespace {

// Waits on a timer awaiting task; the handle lives in the suspended frame,
// so destroying the frame cancels the timer.
class TimerAwaiter {
 public:
  TimerAwaiter(Scheduler& scheduler, Duration delay) : scheduler_(scheduler), delay_(delay) {}

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> awaiting) {
    handle_ = scheduler_.After(
        delay_, [awaiting, run = detail::RunOf(awaiting)] { detail::Resume(awaiting, run); });
  }
  void await_resume() noexcept {}

 private:
  Scheduler& scheduler_;
  Duration delay_;
  std::unique_ptr<TimerHandle> handle_;
};

}  // namespace

Task<void> Sleep(Scheduler& scheduler, Duration delay) {
  TimerAwaiter timer(scheduler, delay);
  co_await timer;
}

// --- GLibScheduler ---------------------------------------------------------

namespace {

class GLibTimer final : public TimerHandle {
 public:
  GLibTimer(Duration delay, std::function<void()> fire) : fire_(std::move(fire)) {
    const auto ms = std::clamp<Duration::rep>(delay.count(), 0, std::numeric_limits<guint>::max());
    source_ = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(source_, &GLibTimer::Dispatch, this, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~GLibTimer() override {
    // Harmless on a source that already fired (and was destroyed by GLib).
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  GLibTimer(const GLibTimer&) = delete;
  GLibTimer& operator=(const GLibTimer&) = delete;

 private:
  static gboolean Dispatch(gpointer data) {
    auto* self = static_cast<GLibTimer*>(data);
    // Out of the handle first: `fire` may destroy it.
    auto fire = std::move(self->fire_);
    self->fire_ = nullptr;
    if (fire)
      fire();
    return G_SOURCE_REMOVE;
  }

  GSource* source_ = nullptr;
  std::function<void()> fire_;
};

}  // namespace

std::unique_ptr<TimerHandle> GLibScheduler::After(Duration delay, std::function<void()> fire) {
  return std::make_unique<GLibTimer>(delay, std::move(fire));
}

// --- VirtualClock ----------------------------------------------------------

struct VirtualClock::Queue {
  struct Key {
    TimePoint due;
    std::uint64_t sequence;
    bool operator<(const Key& other) const {
      return due != other.due ? due < other.due : sequence < other.sequence;
    }
  };

  TimePoint now = kStart;
  std::uint64_t next_sequence = 0;
  std::uint64_t fired = 0;
  std::map<Key, std::function<void()>> timers;

  // Fires the earliest timer if it is due by `limit`; false if none is.
  bool FireOneDueBy(TimePoint limit) {
    if (timers.empty() || timers.begin()->first.due > limit)
      return false;
    auto node = timers.extract(timers.begin());
    now = std::max(now, node.key().due);
    ++fired;
    // Out of the queue before it runs: it may start or cancel timers.
    node.mapped()();
    return true;
  }
};

namespace {

// Cancels by taking its entry out of the queue; a no-op once it fired.
class VirtualTimer final : public TimerHandle {
 public:
  explicit VirtualTimer(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~VirtualTimer() override { cancel_(); }

 private:
  std::function<void()> cancel_;
};

// Runs what GLib has ready on the default context, within a bound, so an
// idle source that re-arms forever cannot hang the test.
void DispatchReadyMainContextWork() {
  for (int i = 0; i < 1000; ++i) {
    if (!g_main_context_iteration(nullptr, FALSE))
      return;
  }
}

}  // namespace

VirtualClock::VirtualClock() : queue_(std::make_shared<Queue>()) {}
VirtualClock::~VirtualClock() = default;

TimePoint VirtualClock::Now() const {
  return queue_->now;
}

std::unique_ptr<TimerHandle> VirtualClock::After(Duration delay, std::function<void()> fire) {
  const Queue::Key key{queue_->now + std::max(delay, Duration::zero()), queue_->next_sequence++};
  queue_->timers.emplace(key, std::move(fire));
  // The handle may outlive the clock.
  return std::make_unique<VirtualTimer>([weak = std::weak_ptr<Queue>(queue_), key] {
    if (auto queue = weak.lock())
      queue->timers.erase(key);
  });
}

void VirtualClock::Advance(Duration by) {
  auto queue = queue_;
  const TimePoint target = queue->now + std::max(by, Duration::zero());
  for (std::size_t fires = 0;; ++fires) {
    DispatchReadyMainContextWork();
    if (fires == kMaxFiresPerAdvance)
      throw std::runtime_error("VirtualClock: too many timers in one advance");
    if (!queue->FireOneDueBy(target))
      break;
  }
  queue->now = std::max(queue->now, target);
  DispatchReadyMainContextWork();
}

bool VirtualClock::AdvanceToNextTimer() {
  auto queue = queue_;
  DispatchReadyMainContextWork();
  if (queue->timers.empty())
    return false;
  const TimePoint next = std::max(queue->now, queue->timers.begin()->first.due);
  Advance(std::chrono::ceil<Duration>(next - queue->now));
  return true;
}

bool VirtualClock::RunUntilIdle(std::size_t max_steps) {
  for (std::size_t i = 0; i < max_steps; ++i) {
    if (!AdvanceToNextTimer())
      return true;
  }
  DispatchReadyMainContextWork();
  return queue_->timers.empty();
}

bool VirtualClock::RunUntilIdle(Duration limit) {
  const TimePoint end = queue_->now + limit;
  for (std::size_t i = 0; i < kMaxFiresPerAdvance; ++i) {
    DispatchReadyMainContextWork();
    if (queue_->timers.empty())
      return true;
    if (queue_->timers.begin()->first.due > end)
      return false;
    AdvanceToNextTimer();
  }
  return queue_->timers.empty();
}

std::size_t VirtualClock::pending_timers() const {
  return queue_->timers.size();
}

std::uint64_t VirtualClock::fired() const {
  return queue_->fired;
}

}  // namespace tarnivex::client
