// The service's pure hot paths: validating a realistic profile, and deciding
// which of 50 interfaces are conflicting VPNs from their `ip` listings.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "profile.h"
#include "vpn_conflicts.h"

namespace {

using namespace tarnivex::vpnd;

// About 1 KB, with every kind of AmneziaWG key a provider hands out.
std::string realisticProfile() {
  // Adjacent literals join into one string, so the hex run of I1 is split across source lines
  // without any newline in the text itself. Keep newlines out of those pieces: the value ends at
  // the closing bracket, and the text must stay one key per line. Whatever changes here must still
  // pass validateProfile(), or BM_ValidateProfile reports an error instead of a time.
  return "[Interface]\n"
         "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
         "Address = 10.8.0.2/32\n"
         "Jc = 4\nJmin = 40\nJmax = 70\n"
         "S1 = 15\nS2 = 18\nS3 = 20\nS4 = 23\n"
         "H1 = 12345\nH2 = 23456\nH3 = 34567\nH4 = 45678\n"
         "I1 = <b 0x"
         "c70000000108ce1bf31eec7d93360000449e227e4596ed7f75c4d35ce31880b4133107c822c6355b51f0d7c1"
         "bba96d5c210a48aca01885fed0871cfc37d59137d73b506dc013bb4a13c060ca5b04b7ae215af71e37d6e8ff"
         "1db235f9fe0c25cb8b492471054a7c8d0d6077d430d07f6e87a8699287f6e69f54263c7334a8e144a2985142"
         "9bf2e350e519445172d36953e96085110ce1fb641e5efad42c0feb4711ece959b72cc4d6f3c1e83251adb572"
         "b9"
         ">\n"
         "I2 = <b 0x5f3c9a1e0d7b4c2a><r 32><t>\n"
         "I3 = <b 0x1e0d7b4c2a5f3c9a8b7e6d5c4b3a29180f1e2d3c4b5a69788796a5b4c3d2e1f0><r 64>\n"
         "HeaderProtectionKey = 9IRuCzGnZ5MqqzEyvxdHFg/d7Z8XI7fcEsM/JESCDH0=\n"
         "RekeyAfterTime = 110-130\nRejectAfterTime = 170-190\nKeepaliveTimeout = 8-12\n"
         "RekeyTimeout = 5-9\n"
         "RandomTrailers = on\n"
         "\n"
         "[Peer]\n"
         "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
         "Endpoint = node-07.vpn.example.net:51820\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "PersistentKeepalive = 25\n";
}

// The profile is built once, outside the timed loop, so building the string does not count; the
// timed work is the validation together with destroying its result.
void BM_ValidateProfile(benchmark::State& state) {
  const std::string profile = realisticProfile();
  if (!validateProfile(profile, "10.8.0.1,1.1.1.1")) {
    state.SkipWithError("the sample profile must be valid, or this measures the refusal");
    return;
  }
  for (auto _ : state) {
    auto servers = validateProfile(profile, "10.8.0.1,1.1.1.1");
    // Without a visible use of the result the compiler could drop the work being measured.
    benchmark::DoNotOptimize(servers);
  }
  // Throughput counts the profile text alone, not the DNS list: 10 iterations over a 1000-byte
  // profile report 10000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * profile.size()));
}
BENCHMARK(BM_ValidateProfile);

// A machine with 50 interfaces: veths, bridges, tuns and WireGuard links, a
// few of which route traffic beyond their own subnets.
struct Listings {
  std::string links;
  // Keyed by interface name, unlike the other listings, which hold all interfaces in one text.
  // Lookups use at(), so a name that fiftyInterfaces() did not make throws.
  std::map<std::string, std::string> addresses;
  std::string routes4;
  std::string routes6;
};

Listings fiftyInterfaces() {
  Listings l;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    std::string name, kind;
    switch (i % 5) {
      case 0:
        name = "veth" + n;
        kind = "veth";
        break;
      case 1:
        name = "br" + n;
        kind = "bridge forward_delay 1500 hello_time 200";
        break;
      case 2:
        name = "tun" + n;
        kind = "tun type tun pi off vnet_hdr off";
        break;
      case 3:
        name = "wg" + n;
        kind = "wireguard";
        break;
      default:
        name = "eth" + n;
        kind = "";
        break;
    }
    // The doubled backslash puts a literal one in the text, where `ip -o` folds a record onto one
    // line. Flags and link/none are the same for all fifty, so the kind text is what sets a tunnel
    // apart from a veth or a bridge.
    l.links += n + ": " + name +
               ": <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN mode "
               "DEFAULT group default qlen 1000\\    link/none  promiscuity 0 minmtu 0 maxmtu "
               "2147483552 \\    " +
               kind + " addrgenmode none numtxqueues 1 numrxqueues 1\n";
    const std::string subnet = "10." + n + ".0.";
    l.addresses[name] = n + ": " + name + "    inet " + subnet + "2/24 scope global " + name +
                        "\\       valid_lft forever preferred_lft forever\n" + n + ": " + name +
                        "    inet6 fe80::" + n +
                        "/64 scope link \\       valid_lft forever "
                        "preferred_lft forever\n";
    l.routes4 += subnet + "0/24 dev " + name + " proto kernel scope link src " + subnet + "2 \n";
    l.routes4 += "local " + subnet + "2 dev " + name + " table local proto kernel scope host src " +
                 subnet + "2 \n";
    l.routes6 += "fe80::/64 dev " + name + " proto kernel metric 256 pref medium\n";
    l.routes6 +=
        "multicast ff00::/8 dev " + name + " table local proto kernel metric 256 pref medium\n";
    // Matches 3, 13, 23, 33 and 43. Each of them is also 3 modulo 5, so the default routes fall on
    // WireGuard links alone; BM_OtherVpnInterfaces50 relies on there being five.
    if (i % 10 == 3) {
      l.routes4 += "default dev " + name + " table 51820 scope link \n";
    }
  }
  return l;
}

void BM_OtherVpnInterfaces50(benchmark::State& state) {
  const Listings l = fiftyInterfaces();
  // Answers from memory in place of running `ip`, telling the queries apart by their first
  // argument; for "-o" the interface name is expected as the fifth. If the service's argument
  // order changes, this must follow. The listings are returned as copies, so that copying is part
  // of the measured time.
  const IpQuery ip = [&l](const std::vector<std::string>& args) -> std::optional<std::string> {
    if (args[0] == "-d")
      return l.links;
    if (args[0] == "-o")
      return l.addresses.at(args[4]);
    return args[0] == "-4" ? l.routes4 : l.routes6;
  };
  if (otherVPNInterfaces("tarnivex-pilot0", ip).size() != 5) {
    state.SkipWithError("expected the five WireGuard links with a default route to conflict");
    return;
  }
  for (auto _ : state) {
    auto conflicts = otherVPNInterfaces("tarnivex-pilot0", ip);
    benchmark::DoNotOptimize(conflicts);
  }
}
BENCHMARK(BM_OtherVpnInterfaces50);

void BM_HasConflictingVpnRoute50(benchmark::State& state) {
  const Listings l = fiftyInterfaces();
  // wg48 is a WireGuard link (48 % 5 is 3) without a default route (48 % 10 is 8), and its own
  // routes stand near the end of the listing. Its networks are parsed beforehand, so the loop
  // times the route check alone.
  const auto networks = parseInterfaceNetworks(l.addresses.at("wg48"));
  for (auto _ : state) {
    bool conflicting = hasConflictingVPNRoute(l.routes4, "wg48", networks);
    benchmark::DoNotOptimize(conflicting);
  }
}
BENCHMARK(BM_HasConflictingVpnRoute50);

}  // namespace

BENCHMARK_MAIN();
