// Awaiting GIO-style asynchronous calls (`..._async` + `..._finish`) from a
// Task. The call gets a GCancellable that is cancelled when the awaiting task
// is destroyed; the callback then only cleans up. The callback runs on the
// main context where the call started, and resumes the task from there.
#pragma once

#include <gio/gio.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/task.h"

namespace tarnivex::client {

// A GError as an exception: its domain, code and message.
class GioError : public std::runtime_error {
 public:
  GioError(GQuark domain, int code, const std::string& message);

  GQuark domain() const { return domain_; }
  int code() const { return code_; }
  bool matches(GQuark domain, int code) const { return domain_ == domain && code_ == code; }
  bool cancelled() const { return matches(G_IO_ERROR, G_IO_ERROR_CANCELLED); }

 private:
  GQuark domain_;
  int code_;
};

// Throws GioError when `error` is set. Takes ownership of `error` (frees it
// either way), so a finish function can end with `ThrowIfError(error);`.
void ThrowIfError(GError* error);

namespace detail {

struct GioCallState;

// One pending GIO call. Destroying it before the callback ran cancels the
// call; the callback still comes (GIO always calls back) and only cleans up.
class GioCall {
 public:
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  explicit GioCall(Start start);
  ~GioCall();
  GioCall(const GioCall&) = delete;
  GioCall& operator=(const GioCall&) = delete;

  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> awaiting) {
    return Begin(awaiting, RunOf(awaiting));
  }
  void await_resume() const noexcept {}

  // After the await: what the callback received.
  GObject* source() const;
  GAsyncResult* result() const;

 private:
  bool Begin(std::coroutine_handle<> awaiting, std::shared_ptr<RunState> run);

  Start start_;
  std::shared_ptr<GioCallState> state_;
};

}  // namespace detail

// Starts the call with `start(cancellable, callback, user_data)` (pass all
// three on to the `..._async` function) and, once it completes, returns
// `finish(source_object, result)`, which may throw (use ThrowIfError).
// Destroying the awaiting task cancels the call.
template <typename R>
Task<R> AwaitGio(std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)> start,
                 std::function<R(GObject* source, GAsyncResult*)> finish) {
  detail::GioCall call(std::move(start));
  co_await call;
  co_return finish(call.source(), call.result());
}

}  // namespace tarnivex::client
