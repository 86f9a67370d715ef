// The thin D-Bus layer: exports a VpnService on a connection, runs every
// incoming call on a thread of its own and turns Replies into D-Bus replies.
#pragma once

#include <gio/gio.h>

#include <string>

#include "vpn_service.h"

namespace tarnivex::vpnd {

// Registers the object and routes the service's signals to `connection`.
// Returns the registration id, or 0 with `error` set.
guint exportVpnService(GDBusConnection* connection, VpnService& service, std::string* error);

// The full D-Bus error name for a short one, e.g. "…ClientVpn1.Error.Busy".
std::string busErrorName(std::string_view shortName);

}  // namespace tarnivex::vpnd
