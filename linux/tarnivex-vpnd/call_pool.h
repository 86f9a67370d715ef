// A fixed set of worker threads with a bounded queue. The service serves bus
// calls on these: a flood of calls gets a quick refusal instead of a thread
// each, so it can never exhaust the unit's task limit and break the `ip` and
// awg-quick runs of a tunnel change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnivex::vpnd {

class CallPool {
 public:
  CallPool(std::size_t workers, std::size_t queueLimit);
  // Stops taking work and joins the workers; call finish() first when the
  // tasks may still run for long.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues `task`; false, without running it, when the queue is full or the
  // pool has finished. A task must not throw.
  bool trySubmit(std::function<void()> task);

  // Stops taking work, lets queued and running tasks end and waits for them
  // at most `timeout`. True when all of them ended.
  bool finish(std::chrono::milliseconds timeout);

 private:
  void work();

  const std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tarnivex::vpnd
