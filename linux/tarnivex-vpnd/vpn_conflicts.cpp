#include "vpn_conflicts.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "text.h"

namespace tarnivex::vpnd {
namespace {

// Name prefixes that VPN software gives its interfaces. "tarnivex-" covers the
// tunnels of the services built for the other environments; the own tunnel is
// excluded by its exact name.
constexpr std::array<std::string_view, 13> kKnownVPNPrefixes = {
    "tun",     "wg",      "awg", "amn",   "tarnivex-", "nordlynx", "proton",
    "mullvad", "outline", "vpn", "clash", "sing",      "warp",
};

// Route types whose lines say nothing about traffic leaving through the
// interface: the kernel's own local and broadcast entries, and routes that
// drop or redirect packets rather than send them.
constexpr std::array<std::string_view, 8> kIrrelevantRouteTypes = {
    "nat", "local", "throw", "prohibit", "blackhole", "broadcast", "multicast", "unreachable",
};

// Reported when the links cannot even be listed: not knowing counts as a
// conflict, so the tunnel is never started beside a VPN we failed to see.
constexpr std::string_view kUnknownVPNState = "unknown-vpn-state";

const std::vector<std::string> kLinkListing = {"-d", "-o", "link", "show"};
const std::vector<std::string> kIPv4Routes = {"-4", "-o", "route", "show", "table", "all"};
const std::vector<std::string> kIPv6Routes = {"-6", "-o", "route", "show", "table", "all"};

std::vector<std::string> addressListing(std::string_view name) {
  return {"-o", "address", "show", "dev", std::string(name)};
}

std::string toLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

// Whether `first` occurs as a word immediately followed by the word `second`.
bool hasWordPair(const std::vector<std::string_view>& words, std::string_view first,
                 std::string_view second) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == first && words[i + 1] == second) {
      return true;
    }
  }
  return false;
}

bool isIrrelevantRouteType(std::string_view word) {
  return std::find(kIrrelevantRouteTypes.begin(), kIrrelevantRouteTypes.end(), word) !=
         kIrrelevantRouteTypes.end();
}

// The interface name of one `ip -o link show` line: "3: veth1@if5: <...> ..."
// names veth1. Empty when the line has no name field.
std::string_view linkName(std::string_view line) {
  const std::size_t first = line.find(": ");
  if (first == std::string_view::npos) {
    return {};
  }
  std::string_view rest = line.substr(first + 2);
  if (const std::size_t second = rest.find(": "); second != std::string_view::npos) {
    rest = rest.substr(0, second);
  }
  return rest.substr(0, rest.find('@'));
}

bool isVPNLike(std::string_view lowerLine, std::string_view name) {
  return lowerLine.find("wireguard") != std::string_view::npos ||
         lowerLine.find("amneziawg") != std::string_view::npos ||
         lowerLine.find("tun type") != std::string_view::npos || isKnownVPNPrefix(name);
}

}  // namespace

std::vector<std::string> otherVPNInterfaces(std::string_view ownInterface, const IpQuery& ip) {
  const std::optional<std::string> listing = ip(kLinkListing);
  if (!listing) {
    return {std::string(kUnknownVPNState)};
  }
  std::vector<std::string> conflicts;
  for (const std::string_view line : split(*listing, '\n')) {
    if (line.find(": ") == std::string_view::npos) {
      continue;
    }
    const std::string_view name = linkName(line);
    if (name == ownInterface) {
      continue;
    }
    const std::string lowerLine = toLower(line);
    // Tailscale keeps routes to its tailnet up all the time; it only competes
    // with the tunnel when it acts as an exit node.
    if (toLower(name).starts_with("tailscale")) {
      if (tailscaleHasDefaultRoute(name, ip)) {
        conflicts.emplace_back(name);
      }
      continue;
    }
    if (isVPNLike(lowerLine, name) && vpnInterfaceHasRoutedTraffic(name, ip)) {
      conflicts.emplace_back(name);
    }
  }
  return conflicts;
}

bool isKnownVPNPrefix(std::string_view name) {
  const std::string lower = toLower(name);
  return std::any_of(kKnownVPNPrefixes.begin(), kKnownVPNPrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool vpnInterfaceHasRoutedTraffic(std::string_view name, const IpQuery& ip) {
  const std::optional<std::string> addresses = ip(addressListing(name));
  if (!addresses) {
    return true;
  }
  const std::vector<IpNetwork> networks = parseInterfaceNetworks(*addresses);
  for (const auto* args : {&kIPv4Routes, &kIPv6Routes}) {
    const std::optional<std::string> routes = ip(*args);
    if (!routes || hasConflictingVPNRoute(*routes, name, networks)) {
      return true;
    }
  }
  return false;
}

bool tailscaleHasDefaultRoute(std::string_view name, const IpQuery& ip) {
  for (const auto* args : {&kIPv4Routes, &kIPv6Routes}) {
    const std::optional<std::string> routes = ip(*args);
    if (!routes || hasFullTunnelRoute(*routes, name)) {
      return true;
    }
  }
  return false;
}

std::vector<IpNetwork> parseInterfaceNetworks(std::string_view output) {
  std::vector<IpNetwork> networks;
  for (const std::string_view line : split(output, '\n')) {
    const std::vector<std::string_view> words = splitWords(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "inet" && words[i] != "inet6") {
        continue;
      }
      if (const auto network = IpNetwork::parseCidr(words[i + 1])) {
        networks.push_back(network->masked());
      }
      break;
    }
  }
  return networks;
}

bool hasConflictingVPNRoute(std::string_view output, std::string_view name,
                            const std::vector<IpNetwork>& networks) {
  for (const std::string_view line : split(output, '\n')) {
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty() || isIrrelevantRouteType(words[0])) {
      continue;
    }
    if (!hasWordPair(words, "dev", name)) {
      continue;
    }
    const std::string_view destination =
        words[0] == "unicast" && words.size() > 1 ? words[1] : words[0];
    if (destination == "default") {
      return true;
    }
    // A destination that is not an address (a route type such as anycast)
    // cannot be shown harmless, so it counts.
    const std::optional<IpNetwork> network = routeNetwork(destination);
    if (!network) {
      return true;
    }
    if (!isLinkLocalOrLocalNetwork(*network) &&
        !isKernelConnectedInterfaceRoute(words, *network, networks)) {
      return true;
    }
  }
  return false;
}

std::optional<IpNetwork> routeNetwork(std::string_view destination) {
  if (destination.find('/') != std::string_view::npos) {
    return IpNetwork::parseCidr(destination);
  }
  const std::optional<IpAddress> address = IpAddress::parse(destination);
  if (!address) {
    return std::nullopt;
  }
  return IpNetwork{*address, address->bitLength()};
}

bool isLinkLocalOrLocalNetwork(const IpNetwork& network) {
  const IpAddress& address = network.address;
  return address.isLinkLocalUnicast() || address.isLinkLocalMulticast() || address.isMulticast() ||
         address.isLoopback();
}

bool isKernelConnectedInterfaceRoute(const std::vector<std::string_view>& words,
                                     const IpNetwork& network,
                                     const std::vector<IpNetwork>& networks) {
  if (!hasWordPair(words, "proto", "kernel")) {
    return false;
  }
  const IpNetwork route = network.masked();
  return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& own) {
    return own.prefixLength == route.prefixLength && own.masked().address == route.address;
  });
}

bool hasFullTunnelRoute(std::string_view output, std::string_view name) {
  for (const std::string_view line : split(output, '\n')) {
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty() || !hasWordPair(words, "dev", name)) {
      continue;
    }
    if (words[0] == "default") {
      return true;
    }
    if (const auto network = IpNetwork::parseCidr(words[0]);
        network && network->prefixLength <= 1) {
      return true;
    }
  }
  return false;
}

}  // namespace tarnivex::vpnd
