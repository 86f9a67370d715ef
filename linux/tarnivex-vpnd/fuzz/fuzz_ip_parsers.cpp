// Fuzzes the readers of `ip` output behind the check for other VPNs, and the
// address parsing they rest on.
//
// Input: one flag byte, then five separated texts: the own interface name,
// the link listing, the IPv4 routes, the IPv6 routes and the address listing
// (given for every interface asked about). The low four bits of the flag
// byte make the link, IPv4 route, IPv6 route and address queries fail, in
// that order.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "ip_address.h"
#include "vpn_conflicts.h"

namespace tarnivex::vpnd {
namespace {

// Enough words to reach every parser with varied text; the limit keeps one
// execution short however long the input.
constexpr std::size_t kMaxCheckedWords = 512;
constexpr std::size_t kMaxJudgedNames = 4;

const std::vector<std::string> kLinkQuery = {"-d", "-o", "link", "show"};
const std::vector<std::string> kRoutes4Query = {"-4", "-o", "route", "show", "table", "all"};
const std::vector<std::string> kRoutes6Query = {"-6", "-o", "route", "show", "table", "all"};

struct Scene {
  unsigned failing = 0;
  std::string_view own, links, routes4, routes6, addresses;
};

std::size_t lineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

bool isAddressQuery(const std::vector<std::string>& args) {
  return args.size() == 5 && args[0] == "-o" && args[1] == "address" && args[2] == "show" &&
         args[3] == "dev";
}

std::optional<std::string> answer(const Scene& scene, const std::vector<std::string>& args) {
  const auto reply = [&](unsigned bit, std::string_view text) -> std::optional<std::string> {
    if (scene.failing & bit) {
      return std::nullopt;
    }
    return std::string(text);
  };
  if (args == kLinkQuery) {
    return reply(1, scene.links);
  }
  if (args == kRoutes4Query) {
    return reply(2, scene.routes4);
  }
  if (args == kRoutes6Query) {
    return reply(4, scene.routes6);
  }
  // The only other question the service asks; never about its own tunnel.
  FUZZ_CHECK(isAddressQuery(args));
  FUZZ_CHECK(args[4] != scene.own);
  return reply(8, scene.addresses);
}

void checkOtherVPNs(const Scene& scene) {
  const IpQuery ip = [&](const std::vector<std::string>& args) { return answer(scene, args); };
  const std::vector<std::string> conflicts = otherVPNInterfaces(scene.own, ip);
  if (scene.failing & 1) {
    FUZZ_CHECK(conflicts == std::vector<std::string>{"unknown-vpn-state"});
    return;
  }
  // At most one name per listed link, each taken from the listing, never the
  // own one.
  FUZZ_CHECK(conflicts.size() <= lineCount(scene.links));
  for (const std::string& name : conflicts) {
    FUZZ_CHECK(name != scene.own);
    FUZZ_CHECK(scene.links.find(name) != std::string_view::npos);
  }
}

void checkRouteReaders(const Scene& scene) {
  const std::vector<IpNetwork> networks = parseInterfaceNetworks(scene.addresses);
  // At most one network per line, host bits cleared.
  FUZZ_CHECK(networks.size() <= lineCount(scene.addresses));
  for (const IpNetwork& network : networks) {
    FUZZ_CHECK(network.masked() == network);
  }
  // Judged for the own name and for the first few interfaces the routes name.
  std::vector<std::string_view> names = {scene.own};
  for (std::string_view routes : {scene.routes4, scene.routes6}) {
    for (std::size_t at = routes.find("dev ");
         at != std::string_view::npos && names.size() < kMaxJudgedNames;
         at = routes.find("dev ", at + 4)) {
      const std::string_view rest = routes.substr(at + 4);
      const std::string_view name = rest.substr(0, rest.find_first_of(" \n"));
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
    }
  }
  // Both readers need a "dev NAME" pair, so a verdict for a name that is not
  // in the listing at all is a fault.
  for (std::string_view name : names) {
    for (std::string_view routes : {scene.routes4, scene.routes6}) {
      const bool conflicting = hasConflictingVPNRoute(routes, name, networks);
      const bool fullTunnel = hasFullTunnelRoute(routes, name);
      if (conflicting || fullTunnel) {
        FUZZ_CHECK(!name.empty() && routes.find(name) != std::string_view::npos);
      }
    }
  }
}

void checkAddress(std::string_view word) {
  const std::optional<IpAddress> address = IpAddress::parse(word);
  if (!address) {
    return;
  }
  const std::string text = address->toString();
  const std::optional<IpAddress> again = IpAddress::parse(text);
  FUZZ_CHECK(again && *again == *address && again->toString() == text);
  if (address->isV4()) {
    // Dotted quads are read strictly, so only the canonical text parses.
    FUZZ_CHECK(text == word);
  } else {
    // The C library's formatting is RFC 5952 as well, except that it writes
    // some addresses with a dotted tail where the service writes hex.
    unsigned char bytes[16];
    char reference[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), bytes) == 1);
    FUZZ_CHECK(inet_ntop(AF_INET6, bytes, reference, sizeof reference) != nullptr);
    if (std::string_view(reference).find('.') == std::string_view::npos) {
      FUZZ_CHECK(text == reference);
    }
  }
  if (address->isV4Mapped()) {
    const auto v4 = address->asV4();
    FUZZ_CHECK(v4 && v4->isV4() && "::ffff:" + v4->toString() == text);
  }
  FUZZ_CHECK(address->masked(address->bitLength()) == *address);
  FUZZ_CHECK(address->masked(0).toString() == (address->isV4() ? "0.0.0.0" : "::"));
  const int prefix = static_cast<int>(word.size()) % (address->bitLength() + 1);
  const IpAddress masked = address->masked(prefix);
  FUZZ_CHECK(masked.masked(prefix) == masked && masked.isV4() == address->isV4());
}

void checkNetwork(std::string_view word) {
  if (const auto network = IpNetwork::parseCidr(word)) {
    FUZZ_CHECK(network->prefixLength >= 0 && network->prefixLength <= network->address.bitLength());
    FUZZ_CHECK(IpNetwork::parseCidr(network->toString()) == network);
    FUZZ_CHECK(network->masked().masked() == network->masked());
  }
  if (const auto route = routeNetwork(word)) {
    if (word.find('/') == std::string_view::npos) {
      FUZZ_CHECK(route->prefixLength == route->address.bitLength());
    }
    (void)isLinkLocalOrLocalNetwork(*route);
  }
}

// The words of every text, split by hand so that the parsers also see words
// with bytes the `ip` readers would split at.
void checkWords(const Scene& scene) {
  std::size_t checked = 0;
  for (std::string_view text : {scene.links, scene.routes4, scene.routes6, scene.addresses}) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size() && checked < kMaxCheckedWords; ++i) {
      if (i < text.size() && text[i] != ' ' && text[i] != '\n') {
        continue;
      }
      if (i > start) {
        const std::string_view word = text.substr(start, i - start);
        // The address of a network too: routes and address listings write
        // most addresses with a length.
        checkAddress(word.substr(0, word.find('/')));
        checkNetwork(word);
        ++checked;
      }
      start = i + 1;
    }
  }
}

}  // namespace
}  // namespace tarnivex::vpnd

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnivex;
  if (size == 0) {
    return 0;
  }
  const auto texts = fuzz::splitInput(fuzz::asText(data + 1, size - 1), 5);
  const vpnd::Scene scene{data[0] & 0x0fu, texts[0], texts[1], texts[2], texts[3], texts[4]};
  vpnd::checkOtherVPNs(scene);
  vpnd::checkRouteReaders(scene);
  vpnd::checkWords(scene);
  return 0;
}
