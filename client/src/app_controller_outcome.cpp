#include "app_controller_outcome.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace tarnivex::client::controller_detail {

namespace {

using WeakOutcome = std::weak_ptr<SharedOutcome>;

}  // namespace

SharedOutcome::~SharedOutcome() {
  if (wakeSource_ != 0)
    g_source_remove(wakeSource_);
}

SharedOutcome::Waiter::~Waiter() {
  if (!queued_)
    return;
  auto& waiters = outcome_->waiters_;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), this), waiters.end());
}

void SharedOutcome::Waiter::await_resume() const {
  if (outcome_->error_)
    std::rethrow_exception(outcome_->error_);
}

void SharedOutcome::Settle(std::exception_ptr error) {
  if (finished_)
    return;
  finished_ = true;
  error_ = std::move(error);
  ResumeAll();
}

void SharedOutcome::Abandon() {
  if (finished_)
    return;
  finished_ = true;
  if (waiters_.empty())
    return;
  wakeSource_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<WeakOutcome*>(data)->lock()) {
          self->wakeSource_ = 0;
          self->ResumeAll();
        }
        return G_SOURCE_REMOVE;
      },
      new WeakOutcome(weak_from_this()),
      [](gpointer data) { delete static_cast<WeakOutcome*>(data); });
}

void SharedOutcome::ResumeAll() {
  // A resumed waiter may let go of the last reference to us.
  auto self = shared_from_this();
  while (!waiters_.empty()) {
    Waiter* waiter = waiters_.front();
    waiters_.erase(waiters_.begin());
    waiter->queued_ = false;
    // The waiter lives in the frame we resume: take what we need first.
    std::coroutine_handle<> handle = waiter->handle_;
    std::shared_ptr<detail::RunState> run = waiter->run_;
    detail::Resume(handle, std::move(run));
  }
}

namespace {

// Abandons the outcome when the frame holding it goes before the work ends.
struct AbandonGuard {
  std::shared_ptr<SharedOutcome> outcome;
  ~AbandonGuard() {
    if (!outcome->finished())
      outcome->Abandon();
  }
};

}  // namespace

Task<void> SettleWhenDone(Task<void> work, std::shared_ptr<SharedOutcome> outcome) {
  AbandonGuard guard{outcome};
  std::exception_ptr error;
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
  outcome->Settle(std::move(error));
}

}  // namespace tarnivex::client::controller_detail
