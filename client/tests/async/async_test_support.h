// Small helpers for driving tasks from a test: run one to its outcome and
// capture what the runtime logs.
#pragma once

#include <glib.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/task.h"
#include "async/task_scope.h"

namespace tarnivex::client::testing {

template <typename T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;

  // The task's end in words, for test failure messages.
  std::string Describe() const {
    if (!done)
      return "(not done)";
    if (!error)
      return "(success)";
    return error_message();
  }

  // The exception as E, or null when it is none or of another type.
  template <typename E>
  const E* ErrorAs() const {
    if (!error)
      return nullptr;
    try {
      std::rethrow_exception(error);
    } catch (const E& e) {
      // The exception object lives as long as `error` holds it.
      return &e;
    } catch (...) {
      return nullptr;
    }
  }

  // The message of the exception the task ended with, or "" if none.
  std::string error_message() const {
    if (!error)
      return "";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "(not a std::exception)";
    }
  }
};

template <typename T>
Task<void> CaptureInto(Task<T> task, Outcome<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      T value = co_await std::move(task);
      out->value.emplace(std::move(value));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Spawns `task` into `scope`, recording its outcome in `out`.
template <typename T>
void SpawnCapturing(TaskScope& scope, Task<T> task, Outcome<T>& out) {
  scope.Spawn(CaptureInto(std::move(task), &out), "test task");
}

// Collects the warnings and the messages logged through GLib's default
// handler while alive.
class LogCapture {
 public:
  LogCapture() { previous_ = g_log_set_default_handler(&LogCapture::Handle, this); }
  ~LogCapture() { g_log_set_default_handler(previous_, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void Handle(const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
    if ((level & G_LOG_LEVEL_WARNING) != 0)
      static_cast<LogCapture*>(data)->warnings_.emplace_back(message);
    if ((level & G_LOG_LEVEL_MESSAGE) != 0)
      static_cast<LogCapture*>(data)->messages_.emplace_back(message);
  }

  GLogFunc previous_ = nullptr;
  std::vector<std::string> warnings_;
  std::vector<std::string> messages_;
};

// Counts how many of its kind are alive, to see frames being destroyed.
struct FrameSentinel {
  explicit FrameSentinel(int& alive) : alive_(alive) { ++alive_; }
  ~FrameSentinel() { --alive_; }
  FrameSentinel(const FrameSentinel&) = delete;
  FrameSentinel& operator=(const FrameSentinel&) = delete;
  int& alive_;
};

}  // namespace tarnivex::client::testing
