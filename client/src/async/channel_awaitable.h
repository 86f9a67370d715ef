// Awaiting a method call over the engine's channels. The answer arrives
// later, on the main context; a task destroyed before then ignores it.
#pragma once

#include <coroutine>
#include <memory>
#include <string>

#include "async/task.h"
#include "codec.h"
#include "method_channel.h"
#include "value.h"

namespace tarnivex::client {

namespace detail {

struct ChannelCallState;

class ChannelCall {
 public:
  ChannelCall(engine::MethodChannelClient& channel, std::string method, engine::Value arguments);
  ~ChannelCall();
  ChannelCall(const ChannelCall&) = delete;
  ChannelCall& operator=(const ChannelCall&) = delete;

  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> awaiting) {
    return Begin(awaiting, RunOf(awaiting));
  }
  engine::MethodResponse await_resume();

 private:
  bool Begin(std::coroutine_handle<> awaiting, std::shared_ptr<RunState> run);

  engine::MethodChannelClient& channel_;
  std::string method_;
  engine::Value arguments_;
  std::shared_ptr<ChannelCallState> state_;
};

}  // namespace detail

// The answer (success, error or "not implemented") as the channel gives it.
// `channel` must outlive the task. If the messenger goes away before it
// answers, the task stays suspended until it is destroyed.
Task<engine::MethodResponse> InvokeMethod(engine::MethodChannelClient& channel, std::string method,
                                          engine::Value arguments);

}  // namespace tarnivex::client
