// Runs the default main context until a condition holds, for at most a
// bounded time, so a lost answer fails the test instead of hanging it.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace tarnivex::engine::testing {

inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    // Non-blocking, with a short sleep, so a deadline is always noticed.
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  }
  return true;
}

// Lets every delivery already queued run.
inline void PumpPending(std::chrono::milliseconds span = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  }
}

}  // namespace tarnivex::engine::testing
