// What the bridge tests share: the sandbox the whole program runs in (set up
// by main before any GLib call, since GLib caches HOME, the XDG folders and
// the bus addresses), running a task to its end on the main context, and
// catching what the client logs.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/task.h"
#include "async/task_scope.h"
#include "async_test_support.h"
#include "support/main_loop_wait.h"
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

// Runs `task` on the main context until it ends (within the tests' wait
// ceiling: a task still pending then fails the test and is destroyed).
template <typename T>
Outcome<T> Await(Task<T> task) {
  Outcome<T> outcome;
  TaskScope scope;
  scope.Spawn(CaptureInto(std::move(task), &outcome), "test task");
  EXPECT_TRUE(::tarnivex::testing::RunUntil([&] { return outcome.done; }))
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

}  // namespace tarnivex::client::testing
