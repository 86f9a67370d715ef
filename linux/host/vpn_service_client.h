// The host's side of the tunnel service's bus protocol: one synchronous
// system-bus call per tunnel operation, every outcome turned into a
// ServiceResult with the host's own failure code and Spanish text, and the
// subscription to the services' StateChanged signal.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service_result.h"

namespace tarnivex {

inline constexpr char kInterface[] = "com.tarnivex.ClientVpn1";
inline constexpr char kObjectPath[] = "/com/tarnivex/ClientVpn";
// One service per environment: the environment's name is appended.
inline constexpr char kBusNamePrefix[] = "com.tarnivex.ClientVpn.";

ServiceResult<std::string> GetVpnServiceState(const std::string& environment);
// Whether polkit lets the user start the tunnel; a refusal is a successful
// result holding false.
ServiceResult<bool> AuthorizeVpnStart(const std::string& environment);
ServiceResult<std::string> StartVpnTunnel(const std::string& environment,
                                          const std::string& profile,
                                          const std::vector<std::string>& dnsServers);
ServiceResult<std::string> StopVpnTunnel(const std::string& environment);

// `callback` runs in the thread-default main context of the calling thread,
// and only for signals sent by a current owner of one of the three service
// names. `destroy` (may be null) runs exactly once with `userData` after
// UnsubscribeVpnStates, when GLib has let go of the subscription, normally
// from that same context (so keep it running until then). When the
// subscription fails it is not called and `userData` stays the caller's.
ServiceResult<std::uint32_t> SubscribeVpnStates(GDBusSignalCallback callback, gpointer userData,
                                                GDestroyNotify destroy);
void UnsubscribeVpnStates(std::uint32_t subscription);

// Tests only: the time-out of every later call, in place of 95 seconds.
void SetVpnServiceCallTimeoutForTesting(int milliseconds);

}  // namespace tarnivex
