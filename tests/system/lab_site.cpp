#include "system/lab_site.h"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/awg_stand_ins.h"

namespace tarnivex::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Created in makeNetwork(); startNode() gives it the socket folder and, like startProvider(), runs
// a unit under it.
constexpr char kProviderUser[] = "tvx-provider";
// Seen as /run/wireguard by the node's daemon and the stand-in only.
constexpr char kNodeSockets[] = "/run/lab/node-wireguard";
constexpr char kToolsBin[] = "/usr/lib/tarnivex/local/bin";
// LabSite::kAwgQuickCalls names a file in this folder, so the two paths must change together.
constexpr char kStandInState[] = "/run/amneziawg/lab-stand-in";
// Limit for each waiting loop on its own, not for the whole setup.
constexpr auto kSettle = 20s;

}  // namespace

// The order matters: startNode() needs the user and the namespaces from makeNetwork(), and
// startProvider() passes on the public key that startNode() stores.
LabSite::LabSite(const BootedContainer& system, const std::string& tools) : system_(system) {
  makeNetwork();
  startNode();
  startProvider(tools);
  installAwgStandIns();
}

// Works once per booted system, since `ip netns add` and `useradd` refuse names that already
// exist.
void LabSite::makeNetwork() const {
  const auto run = [this](const std::vector<std::string>& argv) { system_.runOrThrow(argv); };
  run({"mkdir", "-p", "/run/lab", "/run/amneziawg"});
  run({"chmod", "0700", "/run/amneziawg"});
  run({"ln", "-s", "/run/amneziawg", "/run/wireguard"});
  run({"useradd", "--system", "--no-create-home", "--user-group", kProviderUser});
  for (const char* ns : {"uplink", "node"}) {
    run({"ip", "netns", "add", ns});
    run({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  // The computer's uplink: IPv4 and IPv6, a default route for each.
  run({"ip", "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink-lan", "netns",
       "uplink"});
  run({"ip", "address", "add", "192.0.2.2/24", "dev", "uplink0"});
  // With nodad the address is usable at once; otherwise it would stay tentative while duplicate
  // address detection runs.
  run({"ip", "address", "add", "2001:db8:1::2/64", "dev", "uplink0", "nodad"});
  run({"ip", "link", "set", "uplink0", "up"});
  run({"ip", "-n", "uplink", "address", "add", "192.0.2.1/24", "dev", "uplink-lan"});
  // A second address on the same router interface, which changeDefaultRoute() uses as the new
  // gateway.
  run({"ip", "-n", "uplink", "address", "add", "192.0.2.254/24", "dev", "uplink-lan"});
  run({"ip", "-n", "uplink", "address", "add", "2001:db8:1::1/64", "dev", "uplink-lan", "nodad"});
  run({"ip", "-n", "uplink", "link", "set", "uplink-lan", "up"});
  // Default routes come after the addresses and the link being up, because the kernel refuses a
  // gateway it cannot reach directly.
  run({"ip", "route", "add", "default", "via", "192.0.2.1"});
  run({"ip", "-6", "route", "add", "default", "via", "2001:db8:1::1"});
  // Behind the router, the provider's node.
  run({"ip", "-n", "uplink", "link", "add", "uplink-wan", "type", "veth", "peer", "name", "node0",
       "netns", "node"});
  run({"ip", "-n", "uplink", "address", "add", "198.51.100.1/24", "dev", "uplink-wan"});
  run({"ip", "-n", "uplink", "link", "set", "uplink-wan", "up"});
  run({"ip", "-n", "node", "address", "add", "198.51.100.2/24", "dev", "node0"});
  run({"ip", "-n", "node", "link", "set", "node0", "up"});
  run({"ip", "-n", "node", "route", "add", "default", "via", "198.51.100.1"});
  run({"ip", "netns", "exec", "uplink", "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  // What crosses the uplink towards the router: IPv6 beyond the link.
  run({"ip", "netns", "exec", "uplink", "nft",
       "table inet lab {"
       "  counter ipv6_out { };"
       "  chain watch {"
       "    type filter hook prerouting priority 0;"
       "    iifname \"uplink-lan\" icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert,"
       "      nd-router-solicit } accept;"
       "    iifname \"uplink-lan\" ip6 daddr != { fe80::/10, ff02::/16 } counter name ipv6_out;"
       "  };"
       "}"});
  // The uplink's resolver, for everything while no tunnel is up.
  run({"systemd-run", "--quiet", "--unit=lab-uplink-dns", "-p",
       "NetworkNamespacePath=/run/netns/uplink", "dnsmasq", "--keep-in-foreground", "--no-resolv",
       "--no-hosts", "--bind-interfaces", "--listen-address=192.0.2.1", "--user=nobody",
       "--group=nogroup", "--log-queries", "--log-facility=-",
       std::string("--address=/") + kUplinkName + "/" + kUplinkNameAddress});
  // As a DHCP client sets it: a server and the default route for names, no
  // routing domain.
  run({"resolvectl", "dns", "uplink0", "192.0.2.1"});
  run({"resolvectl", "default-route", "uplink0", "yes"});
}

void LabSite::startNode() {
  const auto run = [this](const std::vector<std::string>& argv) {
    return system_.runOrThrow(argv);
  };
  // The folder must exist and belong to the provider's user before the unit starts: systemd binds
  // it over /run/wireguard, and the daemon creates its socket in it as that user.
  run({"mkdir", "-p", kNodeSockets});
  run({"chown", std::string(kProviderUser) + ":" + kProviderUser, kNodeSockets});
  // The node's daemon is the stand-in's, with the two privileges it needs
  // to make its device (root's /dev/net/tun); the stand-in changes its
  // peers unprivileged.
  run({"systemd-run", "--quiet", "--unit=lab-node", "-p", "NetworkNamespacePath=/run/netns/node",
       "--uid=" + std::string(kProviderUser), "--gid=" + std::string(kProviderUser), "-p",
       "AmbientCapabilities=CAP_NET_ADMIN CAP_DAC_OVERRIDE", "-p",
       "BindPaths=" + std::string(kNodeSockets) + ":/run/wireguard", "wireguard-go", "--foreground",
       "wg-node"});
  // systemd-run returns before the daemon has made its socket, so poll for it. A unit that has
  // already failed ends the wait early, and the error carries its journal.
  const auto end = Clock::now() + kSettle;
  while (!system_.run({"test", "-S", std::string(kNodeSockets) + "/wg-node.sock"}).ok()) {
    if (Clock::now() > end || system_.run({"systemctl", "is-failed", "--quiet", "lab-node"}).ok()) {
      throw std::runtime_error("the node's wireguard-go made no control socket:\n" +
                               system_.run({"journalctl", "--no-pager", "--unit=lab-node"}).out);
    }
    std::this_thread::sleep_for(50ms);
  }
  const std::string privateKey = run({"wg", "genkey"});
  nodePublicKey_ = system_.runOrThrow({"wg", "pubkey"}, privateKey);
  // Drops the trailing newline, as the key becomes part of a command-line argument later. A
  // 44-character key has its last other character at index 43, so everything from 44 on is erased.
  nodePublicKey_.erase(nodePublicKey_.find_last_not_of('\n') + 1);
  // `wg set` takes a private key as a file name, not as a value, hence this file.
  system_.runOrThrow({"tee", "/run/lab/node.key"}, privateKey);
  run({"chmod", "0600", "/run/lab/node.key"});
  // wg finds a userspace device by its socket, which only a unit with the
  // node's view of /run/wireguard sees.
  run({"systemd-run", "--quiet", "--wait", "--pipe", "-p",
       "BindPaths=" + std::string(kNodeSockets) + ":/run/wireguard", "wg", "set", "wg-node",
       "private-key", "/run/lab/node.key", "listen-port", "51820"});
  run({"ip", "-n", "node", "address", "add", std::string(kNodeTunnelAddress) + "/24", "dev",
       "wg-node"});
  run({"ip", "-n", "node", "link", "set", "wg-node", "up"});
  // Started only now because --bind-interfaces needs the listening address to be present already.
  run({"systemd-run", "--quiet", "--unit=lab-node-dns", "-p",
       "NetworkNamespacePath=/run/netns/node", "dnsmasq", "--keep-in-foreground", "--no-resolv",
       "--no-hosts", "--bind-interfaces", "--listen-address=" + std::string(kNodeTunnelAddress),
       "--user=nobody", "--group=nogroup", "--log-queries", "--log-facility=-",
       std::string("--address=/") + kTestName + "/" + kTestNameAddress});
}

void LabSite::startProvider(const std::string& tools) const {
  system_.runOrThrow({"systemd-run", "--quiet", "--unit=lab-provider",
                      "--uid=" + std::string(kProviderUser), "--gid=" + std::string(kProviderUser),
                      "-p", "BindPaths=" + std::string(kNodeSockets) + ":/run/wireguard",
                      tools + "/tarnivex-devstack", "--port=8080", "--node-interface=wg-node",
                      "--server-public-key=" + nodePublicKey_, "--endpoint=198.51.100.2:51820",
                      "--dns=" + std::string(kNodeTunnelAddress)});
  const auto end = Clock::now() + kSettle;
  // Without a header line, ss prints nothing until a listener matches, so empty output means not
  // ready yet.
  while (system_.run({"ss", "--no-header", "--listening", "--tcp", "sport = :8080"}).out.empty()) {
    if (Clock::now() > end) {
      throw std::runtime_error(
          "the provider stand-in does not listen on 127.0.0.1:8080:\n" +
          system_.run({"journalctl", "--no-pager", "--unit=lab-provider"}).out);
    }
    std::this_thread::sleep_for(50ms);
  }
}

void LabSite::installAwgStandIns() const {
  std::string shim = kAwgQuickShim;
  // 7 is the length of "@STATE@". Only the first occurrence is replaced, and a shim without the
  // marker makes replace() throw std::out_of_range.
  shim.replace(shim.find("@STATE@"), 7, kStandInState);
  system_.runOrThrow({"mkdir", "-p", kToolsBin, kStandInState});
  // The first entry spells out its pair type so that the list's element type can be deduced for
  // the other two.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"awg-quick", shim},
                                   {"amneziawg-go", kAmneziawgGo},
                                   {"awg", kAwg}}) {
    const std::string path = std::string(kToolsBin) + "/" + name;
    system_.runOrThrow({"tee", path}, text);
    system_.runOrThrow({"chmod", "0755", path});
  }
}

// Without --fail, curl also succeeds on an HTTP error status, so callers have to check the JSON
// they get back.
std::string LabSite::curl(const std::string& method, const std::string& target,
                          const std::string& token, const std::string& body) const {
  std::vector<std::string> argv = {"curl",
                                   "--silent",
                                   "--show-error",
                                   "--max-time",
                                   "10",
                                   "--request",
                                   method,
                                   "--header",
                                   "X-Tarnivex-Client: linux",
                                   "--header",
                                   "Content-Type: application/json"};
  if (!token.empty()) {
    argv.insert(argv.end(), {"--header", "Authorization: Bearer " + token});
  }
  // The body travels on standard input, which "@-" makes curl read.
  if (!body.empty()) {
    argv.insert(argv.end(), {"--data-binary", "@-"});
  }
  argv.push_back("http://127.0.0.1:8080" + target);
  return system_.runOrThrow(argv, body);
}

// Signs in, registers a fresh public key, waits for the device to become active and then writes
// the profile from the tunnel data in the answer. Each call registers another device.
LabSite::Device LabSite::activeDevice() const {
  Device device;
  // With exceptions off, an answer that is not JSON parses to a discarded value; is_object() is
  // then false and the empty token leads to the error below.
  const auto login = nlohmann::json::parse(
      curl("POST", "/v1/auth/login", "",
           nlohmann::json{{"username", "demo"}, {"password", kDemoPassword}}.dump()),
      nullptr, false);
  device.accessToken = login.is_object() ? login.value("accessToken", "") : "";
  if (device.accessToken.empty()) {
    throw std::runtime_error("the stand-in did not sign demo in: " + login.dump());
  }
  device.privateKey = system_.runOrThrow({"wg", "genkey"});
  device.privateKey.erase(device.privateKey.find_last_not_of('\n') + 1);
  // The newline trimmed for the profile is put back here, so wg reads the key as a full line.
  std::string publicKey = system_.runOrThrow({"wg", "pubkey"}, device.privateKey + "\n");
  publicKey.erase(publicKey.find_last_not_of('\n') + 1);
  const auto added =
      nlohmann::json::parse(curl("POST", "/v1/devices", device.accessToken,
                                 nlohmann::json{{"name", "lab"}, {"publicKey", publicKey}}.dump()),
                            nullptr, false);
  const std::string id = added.is_object() ? added.value("id", "") : "";
  if (id.empty()) {
    throw std::runtime_error("the stand-in did not register the device: " + added.dump());
  }
  nlohmann::json state;
  const auto end = Clock::now() + kSettle;
  while (true) {
    state = nlohmann::json::parse(curl("GET", "/v1/devices/" + id, device.accessToken, ""), nullptr,
                                  false);
    // Both conditions are needed, as the profile below is built from the "tunnel" object.
    if (state.is_object() && state.value("state", "") == "ACTIVE" && state.contains("tunnel")) {
      break;
    }
    if (Clock::now() > end) {
      throw std::runtime_error("the device did not become ACTIVE: " + state.dump());
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto& tunnel = state["tunnel"];
  std::string profile = "[Interface]\nPrivateKey = " + device.privateKey +
                        "\nAddress = " + tunnel.value("address", "") + "\n";
  // Each parameter becomes a line of the [Interface] section: an entry "Jc": 4 gives "Jc = 4". The
  // values must be numbers.
  for (const auto& [key, value] : tunnel["awgParameters"].items()) {
    profile += key + " = " + std::to_string(value.get<int>()) + "\n";
  }
  // The leading blank line closes [Interface]. AllowedIPs covers all of IPv4 and names no IPv6
  // range.
  device.profile = profile + "\n[Peer]\nPublicKey = " + tunnel.value("serverPublicKey", "") +
                   "\nEndpoint = " + tunnel.value("endpoint", "") +
                   "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
  return device;
}

// The count runs from makeNetwork() on and is not reset by reading, so compare two readings to
// judge one step. Listed text with "packets 3 bytes 312" gives 3.
std::uint64_t LabSite::ipv6PacketsOutOfUplink() const {
  const std::string listed = system_.runOrThrow(
      {"ip", "netns", "exec", "uplink", "nft", "list", "counter", "inet", "lab", "ipv6_out"});
  std::smatch match;
  if (!std::regex_search(listed, match, std::regex("packets ([0-9]+)"))) {
    throw std::runtime_error("no packet count in: " + listed);
  }
  return std::stoull(match[1]);
}

// dnsmasq logs its queries to standard error, which the journal keeps for the unit; this returns
// everything since the unit started.
std::string LabSite::uplinkResolverQueries() const {
  return system_.runOrThrow({"journalctl", "--no-pager", "--output=cat", "--unit=lab-uplink-dns"});
}

std::string LabSite::nodeResolverQueries() const {
  return system_.runOrThrow({"journalctl", "--no-pager", "--output=cat", "--unit=lab-node-dns"});
}

// Given a deadline, ping keeps sending about once a second until one reply arrives, so 5 means up
// to about five tries in five seconds.
bool LabSite::nodeAnswers(int attempts) const {
  return system_.run({"ping", "-c", "1", "-w", std::to_string(attempts), "-q", kNodeTunnelAddress})
      .ok();
}

// Replaces only the IPv4 default route. The new gateway is the same router, so the node stays
// reachable.
void LabSite::changeDefaultRoute() const {
  system_.runOrThrow({"ip", "route", "replace", "default", "via", "192.0.2.254"});
}

}  // namespace tarnivex::testing
