// One-shot timers on the thread-default GLib main context, owned by the
// object that schedules them: whatever has not fired when the set goes away
// never fires.
#pragma once

#include <chrono>
#include <functional>
#include <map>

namespace tarnivex::devstack {

class TimerSet {
 public:
  using Id = unsigned;  // 0 is never a timer

  TimerSet() = default;
  ~TimerSet();
  TimerSet(const TimerSet&) = delete;
  TimerSet& operator=(const TimerSet&) = delete;

  Id After(std::chrono::milliseconds delay, std::function<void()> run);
  // Does nothing for 0 or for a timer that already fired.
  void Cancel(Id id);

 private:
  struct Job;
  static int Fire(void* job);

  std::map<Id, Job*> pending_;
  Id nextId_ = 1;
};

}  // namespace tarnivex::devstack
