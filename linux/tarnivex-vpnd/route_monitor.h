// Watches the main routing table and rebuilds the own tunnel whenever a line
// about a default route shows up, e.g. after moving to another network.
#pragma once

#include <string_view>

#include "cancellation.h"
#include "vpn_service.h"

namespace tarnivex::vpnd {

// Runs until `cancel` fires; restarts the `ip` monitor when it ends.
void monitorDefaultRoute(VpnService& service, const Cancellation& cancel);

// Whether one line of `ip monitor route` is about a default route of the
// main table that was added or replaced (not deleted). Routes of other tables (wg-quick puts the
// tunnel's own default route in one) must not trigger a rebuild, or each rebuild would trigger the
// next.
bool isMainTableDefaultRouteLine(std::string_view line);

}  // namespace tarnivex::vpnd
