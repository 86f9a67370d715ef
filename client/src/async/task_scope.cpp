#include "async/task_scope.h"

#include <glib.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace tarnivex::client {

// The root's final step needs to take it out of its scope.
struct ScopeAccess {
  static void Forget(TaskScope& scope, const detail::RunState* run) noexcept { scope.Forget(run); }
};

namespace {

// The coroutine at the bottom of every spawned chain: it awaits the task,
// logs its failure, and on finishing takes itself out of the scope and frees
// its own frame.
struct RootCoroutine {
  struct promise_type : detail::RunAware {
    RootCoroutine get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct Finish {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        // Resume() holds its own reference to the run, so it outlives the
        // frame freed here.
        detail::RunState& run = *self.promise().run_;
        run.root = {};
        if (run.scope != nullptr)
          ScopeAccess::Forget(*run.scope, &run);
        self.destroy();
      }
      void await_resume() noexcept {}
    };
    Finish final_suspend() noexcept { return {}; }

    void return_void() noexcept {}
    // The body catches everything; this only keeps a failed log call from
    // ending the process.
    void unhandled_exception() noexcept {}
  };

  std::coroutine_handle<promise_type> handle;
};

RootCoroutine RunRoot(Task<void> task, std::string what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    g_warning("%s failed: %s", what.c_str(), e.what());
  } catch (...) {
    g_warning("%s failed", what.c_str());
  }
}

}  // namespace

TaskScope::~TaskScope() {
  closing_ = true;
  // Frames being destroyed may run destructors that reach back into the
  // scope; work on a list of our own.
  auto roots = std::move(roots_);
  roots_.clear();
  for (auto& run : roots)
    run->scope = nullptr;
  for (auto& run : roots) {
    if (!run->root)
      continue;
    if (run->depth > 0) {
      // This chain is on the stack right now (we are inside it): Resume()
      // destroys it as soon as control is back in the callback.
      run->orphaned = true;
    } else {
      std::exchange(run->root, {}).destroy();
    }
  }
}

void TaskScope::Spawn(Task<void> task, std::string what) {
  if (!task.valid() || closing_)
    return;
  auto root = RunRoot(std::move(task), std::move(what)).handle;
  auto run = std::make_shared<detail::RunState>();
  run->root = root;
  run->scope = this;
  root.promise().run_ = run;
  roots_.push_back(run);
  // From here on `this` may be destroyed by the task itself.
  detail::Resume(root, std::move(run));
}

void TaskScope::Forget(const detail::RunState* run) noexcept {
  auto it = std::find_if(roots_.begin(), roots_.end(),
                         [run](const auto& entry) { return entry.get() == run; });
  if (it == roots_.end())
    return;
  if (it != roots_.end() - 1)
    std::swap(*it, roots_.back());
  roots_.pop_back();
}

}  // namespace tarnivex::client
