#include "async/gio_awaitable.h"

#include <utility>

namespace tarnivex::client {

GioError::GioError(GQuark domain, int code, const std::string& message)
    : std::runtime_error(message), domain_(domain), code_(code) {}

void ThrowIfError(GError* error) {
  if (error == nullptr)
    return;
  GioError converted(error->domain, error->code, error->message != nullptr ? error->message : "");
  g_error_free(error);
  throw converted;
}

namespace detail {

// Shared by the awaiter and the C callback; whichever lets go last frees it.
struct GioCallState {
  GCancellable* cancellable = g_cancellable_new();
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  std::coroutine_handle<> awaiting;
  std::shared_ptr<RunState> run;
  bool starting = false;   // inside start(): a callback now must not resume
  bool completed = false;  // the callback ran
  bool abandoned = false;  // the awaiting task is gone

  ~GioCallState() {
    if (result != nullptr)
      g_object_unref(result);
    if (source != nullptr)
      g_object_unref(source);
    g_object_unref(cancellable);
  }
};

namespace {

void OnReady(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<GioCallState>> owned(
      static_cast<std::shared_ptr<GioCallState>*>(data));
  std::shared_ptr<GioCallState> state = *owned;
  if (state->abandoned || state->completed)
    return;
  state->completed = true;
  state->source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
  state->result = G_ASYNC_RESULT(g_object_ref(result));
  if (!state->starting)
    Resume(state->awaiting, state->run);
}

}  // namespace

GioCall::GioCall(Start start) : start_(std::move(start)) {}

GioCall::~GioCall() {
  if (state_ && !state_->completed) {
    state_->abandoned = true;
    g_cancellable_cancel(state_->cancellable);
  }
}

bool GioCall::Begin(std::coroutine_handle<> awaiting, std::shared_ptr<RunState> run) {
  state_ = std::make_shared<GioCallState>();
  state_->awaiting = awaiting;
  state_->run = std::move(run);
  auto* data = new std::shared_ptr<GioCallState>(state_);
  state_->starting = true;
  try {
    start_(state_->cancellable, &OnReady, data);
  } catch (...) {
    // A start that throws has not handed the callback to GIO.
    state_->starting = false;
    if (!state_->completed)
      delete data;
    state_.reset();
    throw;
  }
  state_->starting = false;
  // Completed inside start(): carry on without suspending.
  return !state_->completed;
}

GObject* GioCall::source() const {
  return state_ ? state_->source : nullptr;
}

GAsyncResult* GioCall::result() const {
  return state_ ? state_->result : nullptr;
}

}  // namespace detail

}  // namespace tarnivex::client
