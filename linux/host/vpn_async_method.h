// The seven channel methods that block (secret service, key tool, system
// bus with a possible polkit prompt) run on GLib's task thread pool and are
// answered on the main thread, so the window never waits for them.
#pragma once

#include <memory>
#include <string>

#include "method_channel.h"

namespace tarnivex {

// Main thread. False, doing nothing, for a method that is not one of the
// seven; otherwise the call is answered exactly once, later.
bool DispatchVpnMethodAsync(std::shared_ptr<engine::MethodCall> call, const std::string& method,
                            const std::string& environment);

}  // namespace tarnivex
