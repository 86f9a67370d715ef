// Where a scripted call waits: an open gate lets it go on on the next turn
// of the main loop, a closed one holds it until the test opens it.
#pragma once

#include <glib.h>

#include <coroutine>
#include <memory>

#include "async/task.h"

namespace tarnivex::client::testing {

// Where a fake call waits for its answer. An open gate lets the call answer
// on the next turn of the main loop; a closed one holds it until Open().
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  static std::shared_ptr<Gate> Opened();
  static std::shared_ptr<Gate> Closed();

  void Open();
  bool isOpen() const { return open_; }
  // A call is suspended here right now.
  bool waiting() const { return static_cast<bool>(waiter_); }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    // The frame may be destroyed while suspended here (the controller went
    // away): the gate must then forget it instead of resuming it.
    ~Awaiter() {
      if (handle_ && gate_->waiter_ == handle_) {
        gate_->waiter_ = {};
        gate_->run_.reset();
      }
    }
    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
      handle_ = awaiting;
      gate_->waiter_ = awaiting;
      gate_->run_ = detail::RunOf(awaiting);
      if (gate_->open_)
        gate_->Schedule();
    }
    void await_resume() const noexcept {}

   private:
    std::shared_ptr<Gate> gate_;
    std::coroutine_handle<> handle_;
  };

 private:
  Gate() = default;
  void Schedule();

  bool open_ = false;
  bool scheduled_ = false;
  std::coroutine_handle<> waiter_;
  std::shared_ptr<detail::RunState> run_;
};

}  // namespace tarnivex::client::testing
