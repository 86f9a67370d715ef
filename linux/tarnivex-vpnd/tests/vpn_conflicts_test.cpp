/*
 * Runs the conflict detection of vpn_conflicts.h on canned `ip` listings, so no test touches the
 * host's own links. FixtureIp stands in for the command runner: its query() callback maps an
 * argument list to a fixture text, records the request and fails the ones a test has chosen.
 * otherVPNInterfaces is tested end to end through that callback, first on the captured scene, then
 * on the WireGuard one. The later tests skip the callback and pass route text, split words and
 * networks straight to the helpers, from the route classifiers down to the parsers. Expected names
 * and their order come from the fixture texts, so a changed scene needs its expectations changed
 * with it.
 */
#include "vpn_conflicts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnivex::vpnd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Listings captured by tests/fixtures/ip/capture from a scratch namespace;
// *.handwritten.txt files stand for kernel WireGuard links.
const std::string kIpFixtures = std::string(TARNIVEX_VPND_FIXTURES_DIR) + "/ip/";

// Queries are compared as whole word lists. The service has to send exactly these words in this
// order, or answer() reports an unexpected query.
const std::vector<std::string> kLinkQuery = {"-d", "-o", "link", "show"};
const std::vector<std::string> kRoutes4Query = {"-4", "-o", "route", "show", "table", "all"};
const std::vector<std::string> kRoutes6Query = {"-6", "-o", "route", "show", "table", "all"};

// The interface name has to stay the fifth word: answer() and addressQueries() read it back as
// args[4].
std::vector<std::string> addressQuery(const std::string& name) {
  return {"-o", "address", "show", "dev", name};
}

// A missing file fails the test without ending it. The empty text returned then may cause further
// mismatches, so read the first failure first.
std::string fixture(const std::string& file) {
  std::ifstream in(kIpFixtures + file);
  if (!in) {
    ADD_FAILURE() << "missing fixture " << kIpFixtures << file;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// Answers the service's `ip` queries from the fixture files of one scene.
// Queries listed in `failing` fail; any query the service should never make
// fails the test.
struct FixtureIp {
  // These defaults describe the captured scene; kernelWireGuardScene() swaps in the handwritten
  // one.
  std::string links = "links.txt";
  std::string routes4 = "routes-4.txt";
  std::string routes6 = "routes-6.txt";
  // Goes after the interface name: "wg0" with ".txt" reads address-wg0.txt, "home" with
  // ".handwritten.txt" reads address-home.handwritten.txt.
  std::string addressSuffix = ".txt";
  // Holds complete argument lists, so addressQuery("tun0") fails the lookup of that one interface
  // and leaves the others working.
  std::set<std::vector<std::string>> failing;
  std::vector<std::vector<std::string>> calls;

  // The callback keeps a pointer to this object, so the FixtureIp must stay alive and in place for
  // as long as the callback is used.
  IpQuery query() {
    return [this](const std::vector<std::string>& args) { return answer(args); };
  }

  // Returning nullopt means that the command failed, which is not the same as an empty text, a
  // listing that worked and found nothing. The request is recorded before it is judged, so failed
  // and unexpected queries show up in `calls` too.
  std::optional<std::string> answer(const std::vector<std::string>& args) {
    calls.push_back(args);
    // Checked before the fixtures, so a query named in `failing` fails even though a listing
    // exists for it.
    if (failing.contains(args)) {
      return std::nullopt;
    }
    if (args == kLinkQuery) {
      return fixture(links);
    }
    if (args == kRoutes4Query) {
      return fixture(routes4);
    }
    if (args == kRoutes6Query) {
      return fixture(routes6);
    }
    // The size test has to come first, as args[4] does not exist in a shorter list. Rebuilding the
    // query from its own fifth word then checks the other four words.
    if (args.size() == 5 && args == addressQuery(args[4])) {
      return fixture("address-" + args[4] + addressSuffix);
    }
    ADD_FAILURE() << "unexpected ip query: " << join(args);
    return std::nullopt;
  }

  // Interfaces whose addresses were asked for, in order.
  std::vector<std::string> addressQueries() const {
    // Repeats are kept, so an ElementsAre on the result also shows that no interface was looked up
    // twice.
    std::vector<std::string> names;
    for (const auto& args : calls) {
      if (args.size() == 5 && args == addressQuery(args[4])) {
        names.push_back(args[4]);
      }
    }
    return names;
  }
};

FixtureIp kernelWireGuardScene() {
  FixtureIp ip;
  ip.links = "links-kernel-wireguard.handwritten.txt";
  ip.routes4 = "routes-4-kernel-wireguard.handwritten.txt";
  ip.routes6 = "routes-6-kernel-wireguard.handwritten.txt";
  ip.addressSuffix = ".handwritten.txt";
  return ip;
}

std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> result;
  for (const auto& network : networks) {
    result.push_back(network.toString());
  }
  return result;
}

// The views point into `line`, which must outlive them. A literal passed here becomes a temporary
// string that lasts until the end of the full expression, so such a result may be used in place
// but not stored. A blank line gives an empty list.
std::vector<std::string_view> words(const std::string& line) {
  std::vector<std::string_view> result;
  std::size_t i = 0;
  while ((i = line.find_first_not_of(" \t", i)) != std::string::npos) {
    // The last word has no separator after it, so find_first_of gives npos and min() cuts that to
    // the line's length. In "dev wg0" the second word starts at 4 and ends at min(npos, 7) = 7,
    // three characters long.
    const std::size_t end = std::min(line.find_first_of(" \t", i), line.size());
    result.push_back(std::string_view(line).substr(i, end - i));
    i = end;
  }
  return result;
}

// For literals known to be valid. A mistyped one is reported and replaced by a default network, so
// the test goes on to its own expectations.
IpNetwork cidr(std::string_view text) {
  const auto network = IpNetwork::parseCidr(text);
  EXPECT_TRUE(network) << text;
  return network.value_or(IpNetwork{});
}

// --- otherVPNInterfaces over the captured namespace --------------------------

// The captured scene, as seen by the production service (tarnivex-prod0):
//   tun1             anycast route from IPv6 forwarding
//   Wg-home          veth, VPN-like only by its mixed-case name, routes 172.16/12
//   wg0              default routes in table 51820
//   split0           wireguard-go named like no VPN, routes 198.51.100.0/24
//   tarnivex-pilot0  another environment's tunnel, default route in a side table
//   tailscale1       0.0.0.0/1 + 128.0.0.0/1; tailscale2 IPv6 default
// and not: lan0/br0 (not VPN-like, despite the LAN default route), tun0 and
// wg-quiet (own subnets, link-local and multicast only), vpn-idle (no routes),
// tailscale0 (tailnet and /2 routes only), tarnivex-prod0 (own, default route).
const std::vector<std::string> kConflictsSeenByProd = {
    "tun1", "Wg-home", "wg0", "split0", "tarnivex-pilot0", "tailscale1", "tailscale2"};

TEST(OtherVPNInterfacesTest, ListsOtherVPNsThatRouteTrafficInListingOrder) {
  FixtureIp ip;
  EXPECT_EQ(otherVPNInterfaces("tarnivex-prod0", ip.query()), kConflictsSeenByProd);
}

// Seen from the pilot environment, tarnivex-prod0 becomes a conflict through its default route and
// takes the place that tarnivex-pilot0 had. Sharing the "tarnivex-" prefix exempts nothing.
TEST(OtherVPNInterfacesTest, ExcludesOnlyTheOwnInterfaceByExactName) {
  FixtureIp ip;
  EXPECT_THAT(otherVPNInterfaces("tarnivex-pilot0", ip.query()),
              ElementsAre("tun1", "Wg-home", "wg0", "split0", "tarnivex-prod0", "tailscale1",
                          "tailscale2"));
}

TEST(OtherVPNInterfacesTest, LooksUpAddressesOfOtherVPNLikeInterfacesOnly) {
  FixtureIp ip;
  // The result is dropped here; this test looks at the recorded queries alone.
  otherVPNInterfaces("tarnivex-prod0", ip.query());
  // Tailscale is judged by its routes alone; the LAN links and the own tunnel
  // are not looked at.
  EXPECT_THAT(ip.addressQueries(), ElementsAre("tun0", "tun1", "vpn-idle", "Wg-home", "wg-quiet",
                                               "wg0", "split0", "tarnivex-pilot0"));
}

TEST(OtherVPNInterfacesTest, KernelWireGuardAndAmneziaWGLinksAreVPNLikeByTheirKind) {
  // home and corp carry traffic and have no VPN-like name; office routes only
  // its own subnets; eth0 holds the default route but is no VPN.
  FixtureIp ip = kernelWireGuardScene();
  // office is in the second list but not in this one: its link kind made it a candidate worth an
  // address lookup, and its routes then cleared it. eth0 is in neither.
  EXPECT_THAT(otherVPNInterfaces("tarnivex-prod0", ip.query()), ElementsAre("home", "corp"));
  EXPECT_THAT(ip.addressQueries(), ElementsAre("home", "office", "corp"));
}

TEST(OtherVPNInterfacesTest, FailedLinkListingIsAnUnknownConflict) {
  FixtureIp ip;
  ip.failing = {kLinkQuery};
  // With no listing there are no names to give, so a placeholder keeps the result from being
  // empty, which would read as no conflict.
  EXPECT_THAT(otherVPNInterfaces("tarnivex-prod0", ip.query()), ElementsAre("unknown-vpn-state"));
}

// A listing that cannot be read counts against the interface. Failed addresses touch just the one
// interface, while a failed route listing of either family touches each candidate, even vpn-idle,
// which has no routes.
TEST(OtherVPNInterfacesTest, FailedAddressOrRouteListingMakesTheInterfaceConflict) {
  // Everything but the own tunnel and the non-VPN links.
  const std::vector<std::string> everyCandidate = {
      "tun0",       "tun1",       "vpn-idle",  "Wg-home",
      "wg-quiet",   "wg0",        "split0",    "tarnivex-pilot0",
      "tailscale0", "tailscale1", "tailscale2"};
  std::vector<std::string> withTun0 = kConflictsSeenByProd;
  // tun0 goes to the front because results keep the order of the link listing, where it stands
  // before tun1.
  withTun0.insert(withTun0.begin(), "tun0");
  const struct {
    std::vector<std::string> failing;
    std::vector<std::string> expected;
  } cases[] = {
      {addressQuery("tun0"), withTun0},
      {kRoutes4Query, everyCandidate},
      {kRoutes6Query, everyCandidate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.failing));
    // Built anew for each case, so neither failures nor recorded calls carry over to the next one.
    FixtureIp ip;
    ip.failing = {c.failing};
    EXPECT_THAT(otherVPNInterfaces("tarnivex-prod0", ip.query()), ElementsAreArray(c.expected));
  }
}

// --- route analysis on the captured listings ---------------------------------

TEST(HasConflictingVPNRouteTest, JudgesEachCapturedInterfacePerAddressFamily) {
  // Both listings hold the routes of the whole scene, so each row also checks that routes of other
  // interfaces are left out.
  const std::string routes4 = fixture("routes-4.txt");
  const std::string routes6 = fixture("routes-6.txt");
  const struct {
    std::string name;
    bool v4;
    bool v6;
  } cases[] = {
      {"tun0", false, false},            // subnet routes, local and broadcast entries
      {"tun1", false, true},             // anycast entry
      {"vpn-idle", false, false},        // no routes at all
      {"Wg-home", true, false},          // 172.16.0.0/12
      {"wg-quiet", false, false},        // subnets, fe80::/64, ff00::/8
      {"wg0", true, true},               // default in table 51820
      {"split0", true, false},           // 198.51.100.0/24
      {"tarnivex-prod0", true, true},    // default in main; /32 and /128 addresses
      {"tarnivex-pilot0", true, false},  // default in table 51821
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interface's own networks are needed to excuse its connected routes; without them the
    // subnet routes of tun0 and wg-quiet would count as conflicts.
    const auto networks = parseInterfaceNetworks(fixture("address-" + c.name + ".txt"));
    EXPECT_EQ(hasConflictingVPNRoute(routes4, c.name, networks), c.v4);
    EXPECT_EQ(hasConflictingVPNRoute(routes6, c.name, networks), c.v6);
  }
}

TEST(HasFullTunnelRouteTest, JudgesEachCapturedTailscaleInterfacePerAddressFamily) {
  const std::string routes4 = fixture("routes-4.txt");
  const std::string routes6 = fixture("routes-6.txt");
  const struct {
    std::string name;
    bool v4;
    bool v6;
  } cases[] = {
      {"tailscale0", false, false},  // 100.64.0.0/10, a bare host, 64.0.0.0/2, a /48
      {"tailscale1", true, false},   // 0.0.0.0/1 and 128.0.0.0/1
      {"tailscale2", false, true},   // IPv6 default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasFullTunnelRoute(routes4, c.name), c.v4);
    EXPECT_EQ(hasFullTunnelRoute(routes6, c.name), c.v6);
  }
}

// --- route lines one by one --------------------------------------------------

TEST(HasConflictingVPNRouteTest, ClassifiesSingleRouteLines) {
  const std::vector<IpNetwork> networks = {cidr("10.66.0.0/24"), cidr("fd66::/64")};
  const struct {
    std::string line;
    bool conflicts;
  } cases[] = {
      {"default dev wg0 table 51820 scope link", true},
      {"198.51.100.0/24 dev wg0 scope link", true},
      {"198.51.100.0/24\tdev   wg0", true},
      // Own subnet, but not the kernel's connected route.
      {"10.66.0.0/24 dev wg0 proto static scope link", true},
      {"10.66.0.9 dev wg0 scope link", true},
      {"10.66.0.0/16 dev wg0 proto kernel scope link", true},
      {"unicast 198.51.100.0/24 dev wg0 table 7", true},
      {"anycast fd66:: dev wg0 table local proto kernel metric 0 pref medium", true},
      {"default proto static metric 100 nexthop via 192.168.1.1 dev eth0 weight 1 nexthop dev "
       "wg0 weight 1",
       true},
      {"", false},
      {"10.66.0.0/24 dev wg0 proto kernel scope link src 10.66.0.2", false},
      {"unicast 10.66.0.0/24 dev wg0 proto kernel scope link", false},
      {"fd66::/64 dev wg0 proto kernel metric 256 pref medium", false},
      {"fe80::/64 dev wg0 proto kernel metric 256 pref medium", false},
      {"169.254.0.0/16 dev wg0 scope link metric 1000", false},
      {"224.0.0.0/4 dev wg0 scope link", false},
      {"ff00::/8 dev wg0 table 9 metric 256 pref medium", false},
      {"default dev wg10 table 51820 scope link", false},
      {"default via 192.168.1.1 dev eth0 proto dhcp metric 100", false},
  };
  // The multipath row names eth0 before wg0, so a search that stopped at the first `dev` word
  // would miss the conflict.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hasConflictingVPNRoute(c.line, "wg0", networks), c.conflicts);
  }
}

// The empty network list excuses nothing, so this destination would conflict as a plain or
// `unicast` route. The type word alone makes the answer false.
TEST(HasConflictingVPNRouteTest, IgnoresRoutesOfTypesThatCarryNoTraffic) {
  for (const char* type : {"nat", "local", "throw", "prohibit", "blackhole", "broadcast",
                           "multicast", "unreachable"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(hasConflictingVPNRoute(std::string(type) + " 198.51.100.0/24 dev wg0", "wg0", {}));
  }
}

TEST(HasConflictingVPNRouteTest, OneQualifyingLineAnywhereInTheListingSuffices) {
  // Each line is harmless for a different reason: a connected subnet, the `local` type, another
  // device. The first expectation is the control, so the line added in the second one must be what
  // turns the answer.
  const std::string harmless =
      "10.66.0.0/24 dev wg0 proto kernel scope link src 10.66.0.2\n"
      "local 10.66.0.2 dev wg0 table local proto kernel scope host src 10.66.0.2\n"
      "default via 192.168.1.1 dev eth0\n";
  const std::vector<IpNetwork> networks = {cidr("10.66.0.0/24")};
  EXPECT_FALSE(hasConflictingVPNRoute(harmless, "wg0", networks));
  EXPECT_TRUE(
      hasConflictingVPNRoute(harmless + "198.51.100.0/24 dev wg0 scope link\n", "wg0", networks));
}

TEST(HasFullTunnelRouteTest, NeedsDefaultOrPrefixLengthAtMostOneThroughTheInterface) {
  const struct {
    std::string line;
    bool full;
  } cases[] = {
      {"default dev tailscale0 table 52", true},
      {"0.0.0.0/0 dev tailscale0 table 52", true},
      {"128.0.0.0/1 dev tailscale0 table 52", true},
      {"8000::/1 dev tailscale0 table 52 metric 1024 pref medium", true},
      {"0.0.0.0/2 dev tailscale0 table 52", false},
      {"100.64.0.0/10 dev tailscale0 table 52", false},
      {"default dev tailscale01 table 52", false},
      {"default via 192.168.1.1 dev eth0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hasFullTunnelRoute(c.line, "tailscale0"), c.full);
  }
}

TEST(IsKernelConnectedInterfaceRouteTest, MatchesKernelRoutesOfTheInterfaceNetworksOnly) {
  const std::vector<IpNetwork> networks = {cidr("10.8.0.0/24"), cidr("fd00:8::/64")};
  const struct {
    std::string line;
    bool connected;
  } cases[] = {
      {"10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.2", true},
      {"10.8.0.77/24 dev tun0 proto kernel scope link", true},
      {"fd00:8::/64 dev tun0 proto kernel metric 256 pref medium", true},
      {"10.8.0.0/24 dev tun0 proto static", false},
      {"10.8.0.0/24 dev tun0 scope link", false},
      {"10.8.0.0/24 dev tun0 kernel proto boot", false},
      {"10.8.0.0/24 dev tun0 proto", false},
      {"10.8.0.0/16 dev tun0 proto kernel", false},
      {"10.8.0.0/25 dev tun0 proto kernel", false},
      {"10.9.0.0/24 dev tun0 proto kernel", false},
      {"fd00:8::2 dev tun0 proto kernel metric 256 pref medium", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto lineWords = words(c.line);
    // front() needs at least one word, so no row of this table may be blank.
    const auto network = routeNetwork(lineWords.front());
    // Guards the dereference below. It ends the whole test, not just this row.
    ASSERT_TRUE(network);
    EXPECT_EQ(isKernelConnectedInterfaceRoute(lineWords, *network, networks), c.connected);
  }
  // The interface's networks are compared by their masked addresses too.
  EXPECT_TRUE(isKernelConnectedInterfaceRoute(words("10.8.0.0/24 proto kernel"),
                                              cidr("10.8.0.0/24"), {cidr("10.8.0.2/24")}));
}

// --- small parsers -----------------------------------------------------------

TEST(ParseInterfaceNetworksTest, ClearsHostBitsOfCapturedAddresses) {
  // The /24 and /64 addresses lose their host bits, while the /32 and /128 ones of tarnivex-prod0
  // below have none to lose and stay as they are.
  EXPECT_THAT(texts(parseInterfaceNetworks(fixture("address-wg0.txt"))),
              ElementsAre("10.66.0.0/24", "fd66::/64", "fe80::/64"));
  EXPECT_THAT(texts(parseInterfaceNetworks(fixture("address-tarnivex-prod0.txt"))),
              ElementsAre("10.77.0.2/32", "fd77::2/128", "fe80::/64"));
  EXPECT_THAT(parseInterfaceNetworks(fixture("address-vpn-idle.txt")), ElementsAre());
}

TEST(ParseInterfaceNetworksTest, TakesOnlyTheWordAfterTheFirstInetOfALine) {
  const std::string output =
      // Point-to-point form: the local address has no length.
      "7: ppp0    inet 10.64.64.5 peer 10.64.64.1/32 scope global ppp0\\       valid_lft forever\n"
      "8: tun9    inet6 not-an-address inet 10.1.0.1/24\n"
      "9: tun9    link inet\n"
      "\n"
      "9: tun9    inet 10.2.0.1/16 inet 10.3.0.1/16\n";
  EXPECT_THAT(texts(parseInterfaceNetworks(output)), ElementsAre("10.2.0.0/16"));
}

// Unlike interface addresses, a bare destination is accepted and gets the full length, 32 or 128.
// `default` gives nothing, so the route checks have to recognise that word themselves. A signed
// length and a zone suffix are refused.
TEST(RouteNetworkTest, ReadsCidrAndBareAddressesKeepingHostBits) {
  const struct {
    std::string destination;
    std::optional<std::string> network;
  } cases[] = {
      {"10.1.2.3/24", "10.1.2.3/24"}, {"10.1.2.3", "10.1.2.3/32"},
      {"fd00::1", "fd00::1/128"},     {"::/0", "::/0"},
      {"default", std::nullopt},      {"anycast", std::nullopt},
      {"10.1.2.3/33", std::nullopt},  {"10.1.2.3/-0", std::nullopt},
      {"fe80::1%eth0", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto network = routeNetwork(c.destination);
    EXPECT_EQ(network ? std::optional(network->toString()) : std::nullopt, c.network);
  }
}

TEST(IsLinkLocalOrLocalNetworkTest, CoversLinkLocalMulticastAndLoopbackOfBothFamilies) {
  for (const char* local : {"169.254.0.0/16", "224.0.0.251/32", "239.255.255.250/32", "127.0.0.0/8",
                            "::1/128", "fe80::/64", "ff02::1/128", "ff0e::/16"}) {
    EXPECT_TRUE(isLinkLocalOrLocalNetwork(cidr(local))) << local;
  }
  for (const char* other :
       {"0.0.0.0/0", "10.0.0.0/8", "100.64.0.0/10", "::/0", "fd00::/8", "fec0::/10"}) {
    EXPECT_FALSE(isLinkLocalOrLocalNetwork(cidr(other))) << other;
  }
}

// The prefix has to stand at the very start, so swg0 is no match, and "tarnivex" without its dash
// is none either. tailscale0 is left out because Tailscale is judged by its full-tunnel routes
// instead.
TEST(IsKnownVPNPrefixTest, MatchesVPNNamePrefixesIgnoringCase) {
  for (const char* vpn :
       {"tun0", "wg0", "awg0", "amn0", "tarnivex-pilot0", "nordlynx", "proton0", "mullvad-se1",
        "outline-tun0", "vpn0", "clash0", "singbox", "warp", "Wg-home", "NordLynx", "TUN1"}) {
    EXPECT_TRUE(isKnownVPNPrefix(vpn)) << vpn;
  }
  for (const char* other :
       {"eth0", "wlan0", "br0", "tarnivex", "tailscale0", "swg0", "docker0", ""}) {
    EXPECT_FALSE(isKnownVPNPrefix(other)) << other;
  }
}

}  // namespace
}  // namespace tarnivex::vpnd
