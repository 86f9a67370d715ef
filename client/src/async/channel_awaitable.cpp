/*
 * Turns a callback-style channel call into an awaitable: Begin sends it, the handler stores the
 * answer in state shared with the awaiter, and await_resume moves it out.
 */
#include "async/channel_awaitable.h"

#include <optional>
#include <utility>

namespace tarnivex::client {

namespace detail {

// Shared by the awaiter and the channel's answer handler.
struct ChannelCallState {
  std::coroutine_handle<> awaiting;
  std::shared_ptr<RunState> run;
  std::optional<engine::MethodResponse> response;
  // True while InvokeMethod is on the stack; an answer arriving then is only stored, since
  // await_suspend has not returned yet.
  bool starting = false;
  bool answered = false;
  bool abandoned = false;
};

ChannelCall::ChannelCall(engine::MethodChannelClient& channel, std::string method,
                         engine::Value arguments)
    : channel_(channel), method_(std::move(method)), arguments_(std::move(arguments)) {}

ChannelCall::~ChannelCall() {
  if (state_)
    state_->abandoned = true;
}

bool ChannelCall::Begin(std::coroutine_handle<> awaiting, std::shared_ptr<RunState> run) {
  state_ = std::make_shared<ChannelCallState>();
  state_->awaiting = awaiting;
  state_->run = std::move(run);
  state_->starting = true;
  // Captures the state, not `this`, so a late answer can still read `abandoned` once the awaiter
  // is gone.
  channel_.InvokeMethod(method_, arguments_, [state = state_](engine::MethodResponse response) {
    if (state->abandoned || state->answered)
      return;
    state->answered = true;
    state->response = std::move(response);
    if (!state->starting)
      Resume(state->awaiting, state->run);
  });
  state_->starting = false;
  // False if the answer came during InvokeMethod: the coroutine then continues without suspending.
  return !state_->answered;
}

engine::MethodResponse ChannelCall::await_resume() {
  auto response = std::move(*state_->response);
  state_->response.reset();
  return response;
}

}  // namespace detail

Task<engine::MethodResponse> InvokeMethod(engine::MethodChannelClient& channel, std::string method,
                                          engine::Value arguments) {
  // Lives in the coroutine frame, so destroying the suspended task marks the call abandoned.
  detail::ChannelCall call(channel, std::move(method), std::move(arguments));
  engine::MethodResponse response = co_await call;
  co_return response;
}

}  // namespace tarnivex::client
