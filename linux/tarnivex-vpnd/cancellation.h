// A one-way cancellation flag that threads can also wait on with poll().
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace tarnivex::vpnd {

class Cancellation {
 public:
  Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Cancellation() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel() {
    cancelled_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  bool isCancelled() const { return cancelled_; }
  // Readable once cancelled.
  int fd() const { return fd_; }

  // Sleeps for `duration`; returns true early when cancelled.
  bool sleepFor(std::chrono::milliseconds duration) const {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!cancelled_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  int fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tarnivex::vpnd
