// Which network interfaces belong to another VPN that carries traffic.
// Everything is derived from the text output of `ip`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ip_address.h"

namespace tarnivex::vpnd {

// Runs `ip` with `args` (program path not included) and returns its standard
// output, or std::nullopt when it could not run or exited non-zero.
using IpQuery = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

// Names of other VPN interfaces that carry traffic, in listing order. A failed
// link listing gives {"unknown-vpn-state"}. `ownInterface` never appears.
std::vector<std::string> otherVPNInterfaces(std::string_view ownInterface, const IpQuery& ip);

bool isKnownVPNPrefix(std::string_view name);
bool vpnInterfaceHasRoutedTraffic(std::string_view name, const IpQuery& ip);
bool tailscaleHasDefaultRoute(std::string_view name, const IpQuery& ip);

// Pure parsers over `ip -o` output.
std::vector<IpNetwork> parseInterfaceNetworks(std::string_view output);
bool hasConflictingVPNRoute(std::string_view output, std::string_view name,
                            const std::vector<IpNetwork>& networks);
std::optional<IpNetwork> routeNetwork(std::string_view destination);
bool isLinkLocalOrLocalNetwork(const IpNetwork& network);
bool isKernelConnectedInterfaceRoute(const std::vector<std::string_view>& words,
                                     const IpNetwork& network,
                                     const std::vector<IpNetwork>& networks);
bool hasFullTunnelRoute(std::string_view output, std::string_view name);

}  // namespace tarnivex::vpnd
