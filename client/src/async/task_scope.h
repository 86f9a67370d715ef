// Fire-and-forget work, owned. An object that starts tasks it does not await
// keeps a TaskScope as a member (declared last, so it goes first): when the
// object is destroyed, every task it spawned that is still suspended is
// destroyed with it, never resumed again, and whatever those tasks were
// waiting on is cancelled.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "async/task.h"

namespace tarnivex::client {

class TaskScope {
 public:
  TaskScope() = default;
  // Destroys the spawned tasks still suspended. Safe from inside one of the
  // scope's own tasks: that task runs on until its next suspension (it must
  // not touch its owner any more) and is then destroyed without resuming.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` at once; it runs synchronously until its first suspension
  // (and may finish right there). A failure is caught at the root and logged
  // as "<what> failed: <message>"; nothing reaches std::terminate. An empty
  // task, or one spawned while the scope is being destroyed, is dropped
  // unstarted.
  void Spawn(Task<void> task, std::string what);

  // Spawned tasks that have not finished yet.
  std::size_t size() const { return roots_.size(); }

 private:
  friend struct ScopeAccess;

  void Forget(const detail::RunState* run) noexcept;

  std::vector<std::shared_ptr<detail::RunState>> roots_;
  bool closing_ = false;
};

}  // namespace tarnivex::client
