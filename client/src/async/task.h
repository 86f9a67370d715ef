// The client's coroutine type. Everything runs on the GLib default main
// context, on one thread, so nothing here locks.
//
// A Task is lazy: its body starts when it is awaited (or spawned into a
// TaskScope) and runs until its first suspension. It is move-only and
// awaited once; the awaiter receives its result or the exception it threw.
// Destroying an unfinished Task destroys its coroutine frame, and with it
// every frame and awaiter it is suspended on, whose destructors cancel the
// pending operation (a timer, a GIO call, a channel call) so its late
// completion is ignored.
//
// A child that finishes later, resumed from a callback, hands control
// straight back to its awaiter (symmetric transfer); one that finishes at once
// simply lets the awaiter carry on, so a loop of tasks that complete at once
// never grows the stack.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarnivex::client {

class TaskScope;

template <typename T = void>
class Task;

namespace detail {

// One spawned root and the chain of frames below it. Resumptions from
// callbacks go through Resume(), which counts how deep inside the chain we
// are, so a scope destroyed from inside one of its own tasks can put off
// destroying that (running) chain until control has left it.
struct RunState {
  std::coroutine_handle<> root;  // null once the root has finished or was destroyed
  TaskScope* scope = nullptr;    // null once the scope is gone
  int depth = 0;                 // resumptions of this chain now on the stack
  bool orphaned = false;         // the scope went away while the chain was running
};

// Every promise of this runtime carries the run it belongs to, so awaiters
// can resume through Resume().
struct RunAware {
  std::shared_ptr<RunState> run_;
};

template <typename P>
std::shared_ptr<RunState> RunOf(std::coroutine_handle<P> handle) {
  if constexpr (std::is_base_of_v<RunAware, P>) {
    return handle.promise().run_;
  } else {
    return nullptr;
  }
}

// Resumes `handle` (a suspended frame of `run`'s chain) from a callback on
// the main context. Custom awaiters should resume through this too.
inline void Resume(std::coroutine_handle<> handle, std::shared_ptr<RunState> run) {
  if (!run) {
    handle.resume();
    return;
  }
  ++run->depth;
  handle.resume();
  --run->depth;
  if (run->depth == 0 && run->orphaned && run->root) {
    // The scope died while this chain ran; now that control is back in the
    // callback, the chain is suspended (or finished) and can go.
    std::exchange(run->root, {}).destroy();
  }
}

struct PromiseBase : RunAware {
  std::coroutine_handle<> continuation_ = std::noop_coroutine();
  std::exception_ptr exception_;
  // True while the awaiter runs this task's first stretch from inside its
  // await_suspend (see StartChild).
  bool running_inline_ = false;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      // Finished inside StartChild: control goes back there, and the awaiter
      // carries on without having suspended. Finished later (resumed from a
      // callback): hand over to the awaiter directly.
      if (self.promise().running_inline_)
        return std::noop_coroutine();
      return self.promise().continuation_;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }
};

// Runs `child` until its first suspension with `parent` as its continuation.
// True if it suspended (it resumes `parent` when it finishes), false if it
// already finished. Running the first stretch here rather than by symmetric
// transfer keeps the stack flat: g++ 12 does not turn the transfer into a
// tail call without optimization, so a loop over tasks that finish at once
// would otherwise grow the stack with every iteration.
template <typename P>
bool StartChild(std::coroutine_handle<P> child, std::coroutine_handle<> parent,
                std::shared_ptr<RunState> run) noexcept {
  auto& promise = child.promise();
  promise.continuation_ = parent;
  promise.run_ = std::move(run);
  promise.running_inline_ = true;
  child.resume();
  // Still alive: only its owner, suspended in `parent`, destroys it (and a
  // scope destroyed meanwhile defers that until the chain is off the stack).
  promise.running_inline_ = false;
  return !child.done();
}

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value_;

  Task<T> get_return_object() noexcept;

  template <typename U = T>
  requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) { value_.emplace(std::forward<U>(value)); }

  T TakeResult() {
    if (exception_)
      std::rethrow_exception(exception_);
    if (!value_)
      throw std::logic_error("task result taken twice");
    T value = std::move(*value_);
    value_.reset();
    return value;
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void TakeResult() {
    if (exception_)
      std::rethrow_exception(exception_);
  }
};

struct TaskAccess;

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
  static_assert(std::is_void_v<T> || (std::is_object_v<T> && std::is_move_constructible_v<T>),
                "Task<T> carries a movable value type (or void)");

 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  // An empty task; awaiting it throws std::logic_error.
  Task() noexcept = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }
  bool done() const noexcept { return handle_ && handle_.done(); }

  class Awaiter {
   public:
    explicit Awaiter(Handle handle) noexcept : handle_(handle) {}
    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      return detail::StartChild(handle_, awaiting, detail::RunOf(awaiting));
    }
    T await_resume() {
      if (!handle_)
        throw std::logic_error("awaited an empty task");
      return handle_.promise().TakeResult();
    }

   private:
    Handle handle_;
  };

  // The frame stays owned by this Task (a temporary in `co_await Make();`
  // lives across the suspension), so the awaiter only borrows the handle.
  Awaiter operator co_await() & noexcept { return Awaiter(handle_); }
  Awaiter operator co_await() && noexcept { return Awaiter(handle_); }

 private:
  friend struct detail::TaskAccess;

  void Reset() noexcept {
    if (handle_)
      std::exchange(handle_, {}).destroy();
  }

  Handle handle_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// For the runtime's own awaiters (deadline races, the scope's root).
struct TaskAccess {
  template <typename T>
  static typename Task<T>::Handle handle(Task<T>& task) noexcept {
    return task.handle_;
  }
};

}  // namespace detail

}  // namespace tarnivex::client
