/*
 * Workers take tasks from one queue in arrival order, with the queue, running count and closed
 * flag under one mutex. Closing refuses new tasks, but workers exit only once the queue is empty.
 */
#include "call_pool.h"

namespace tarnivex::vpnd {

CallPool::CallPool(std::size_t workers, std::size_t queueLimit) : queueLimit_(queueLimit) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back(&CallPool::work, this);
  }
}

CallPool::~CallPool() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

bool CallPool::trySubmit(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    if (closed_ || queue_.size() >= queueLimit_) {
      return false;
    }
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool CallPool::finish(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  wake_.notify_all();
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0; });
}

void CallPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // closed, and nothing left to run
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the lock is dropped, so finish() cannot mistake a task just popped for one
    // that has ended.
    ++running_;
    lock.unlock();
    task();
    // Destroys the task's captures outside the lock, yet before finish() can report the pool idle.
    task = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) {
      idle_.notify_all();
    }
  }
}

}  // namespace tarnivex::vpnd
