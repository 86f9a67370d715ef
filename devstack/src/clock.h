// Where the stand-in reads the time: token expiry runs on the monotonic
// clock, registration dates on the wall clock. Tests hand in their own.
#pragma once

#include <chrono>
#include <functional>

namespace tarnivex::devstack {

struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] {
    return std::chrono::system_clock::now();
  };
};

}  // namespace tarnivex::devstack
