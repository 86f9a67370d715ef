// What the bridge tests share: the sandbox the whole program runs in (set up
// by main before any GLib call, since GLib caches HOME, the XDG folders and
// the bus addresses), running a task to its end on the main context, and
// catching what the client logs.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/task.h"
#include "async/task_scope.h"
#include "main_loop_pump.h"
#include "support/private_keyring.h"

namespace tarnivex::client::testing {

struct Sandbox {
  std::string root;
  // XDG_CONFIG_HOME of this program.
  std::string config_home;
};

// Valid while the tests run.
const Sandbox& TestSandbox();
tarnivex::testing::PrivateKeyring& TestKeyring();

// How a task ended: its value (true for void) or its exception.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;

  std::string Describe() const {
    if (!done)
      return "(not done)";
    if (!error)
      return "(success)";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "(not a std::exception)";
    }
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

// Runs `task` on the main context until it ends (ten seconds at most: a
// task still pending then fails the test and is destroyed).
template <typename T>
Outcome<T> Await(Task<T> task) {
  Outcome<T> outcome;
  TaskScope scope;
  scope.Spawn(CaptureInto(std::move(task), &outcome), "test task");
  EXPECT_TRUE(engine::testing::PumpUntil([&] { return outcome.done; }, std::chrono::seconds(10)))
      << "the task did not end";
  return outcome;
}

// The task's value; its failure fails the test (and gives T{}).
template <typename T>
T AwaitOk(Task<T> task) {
  Outcome<T> outcome = Await(std::move(task));
  EXPECT_FALSE(outcome.error) << outcome.Describe();
  if constexpr (!std::is_void_v<T>) {
    return outcome.value ? std::move(*outcome.value) : T{};
  }
}

// Every warning logged through GLib while alive.
class WarningCapture {
 public:
  WarningCapture() { previous_ = g_log_set_default_handler(&WarningCapture::Handle, this); }
  ~WarningCapture() { g_log_set_default_handler(previous_, nullptr); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  static void Handle(const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
    if ((level & G_LOG_LEVEL_WARNING) != 0)
      static_cast<WarningCapture*>(data)->warnings_.emplace_back(message);
  }

  GLogFunc previous_ = nullptr;
  std::vector<std::string> warnings_;
};

}  // namespace tarnivex::client::testing
