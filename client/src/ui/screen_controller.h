// What the screens see of the controller: the state they show and the
// operations they start. The screens start an operation and return; its
// outcome arrives as a change notification. Tests script it; the program
// hands the screens the controller through AppControllerScreens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarnivex::client {

class ScreenController {
 public:
  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;

  virtual ~ScreenController() = default;

  // --- State ---
  virtual bool initialized() const = 0;
  // An account and an access token.
  virtual bool isSignedIn() const = 0;
  // The environment's (lower-cased) name.
  virtual std::string environmentName() const = 0;

  // --- Change notification: listeners run after every change. ---
  virtual ListenerId addListener(Listener listener) = 0;
  virtual void removeListener(ListenerId id) = 0;

  // --- Operations, started without waiting ---
  virtual void initialize() = 0;
  virtual void refreshAccountState() = 0;
  // Synchronous; the last call the screens make.
  virtual void dispose() = 0;
};

}  // namespace tarnivex::client
