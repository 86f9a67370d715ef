// Work the controller owns while others wait for its end: a public operation
// awaited by a screen, or the one session refresh that every request which
// got a 401 waits for. The work runs in the controller's TaskScope, so
// dispose() can end it; the waiters hold only this object, never the
// controller, so a waiter resumed after dispose() touches nothing that is
// gone.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <vector>

#include "async/task.h"

namespace tarnivex::client::controller_detail {

class SharedOutcome : public std::enable_shared_from_this<SharedOutcome> {
 public:
  SharedOutcome() = default;
  ~SharedOutcome();
  SharedOutcome(const SharedOutcome&) = delete;
  SharedOutcome& operator=(const SharedOutcome&) = delete;

  bool finished() const { return finished_; }

  // The work ended (with `error`, or none): every waiter resumes now, in the
  // order they came, and sees that end.
  void Settle(std::exception_ptr error);
  // The work was destroyed before it ended (the controller was disposed).
  // Waiters resume on the main loop's next turn, without error: resuming
  // them from inside the destruction would run their callers' code in the
  // middle of dispose(). That turn is an idle dispatch, not a timer: no
  // timer of the controller fires after dispose().
  void Abandon();

  class Waiter {
   public:
    explicit Waiter(std::shared_ptr<SharedOutcome> outcome) : outcome_(std::move(outcome)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // A waiting frame destroyed before the end leaves the queue.
    ~Waiter();

    bool await_ready() const noexcept { return outcome_->finished_; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
      handle_ = awaiting;
      run_ = detail::RunOf(awaiting);
      queued_ = true;
      outcome_->waiters_.push_back(this);
    }
    void await_resume() const;

   private:
    friend class SharedOutcome;
    std::shared_ptr<SharedOutcome> outcome_;
    std::coroutine_handle<> handle_;
    std::shared_ptr<detail::RunState> run_;
    bool queued_ = false;
  };

  // Keep the result in a named local and await that: it must live in the
  // frame for as long as the frame waits.
  Waiter Wait() { return Waiter(shared_from_this()); }

 private:
  void ResumeAll();

  bool finished_ = false;
  std::exception_ptr error_;
  std::vector<Waiter*> waiters_;
  unsigned int wakeSource_ = 0;
};

// Runs `work` to its end and settles `outcome` with it; when this frame is
// destroyed first, abandons it.
Task<void> SettleWhenDone(Task<void> work, std::shared_ptr<SharedOutcome> outcome);

}  // namespace tarnivex::client::controller_detail
