#include "support/netns_lab.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kWg[] = "/usr/bin/wg";
constexpr char kWireguardGo[] = "/usr/bin/wireguard-go";

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// wg reads keys from files only; a short-lived private file keeps that simple.
std::string withKeyFile(const std::string& key, const std::vector<std::string>& before,
                        const std::vector<std::string>& after) {
  TempDir dir;
  writeTextFile(dir / "key", key + "\n", 0600);
  std::vector<std::string> argv = before;
  argv.push_back(dir / "key");
  argv.insert(argv.end(), after.begin(), after.end());
  return runOrThrow(argv);
}

}  // namespace

WgKeys generateWgKeys() {
  WgKeys keys;
  keys.privateKey = trim(runOrThrow({kWg, "genkey"}));
  keys.publicKey = trim(runOrThrow({kWg, "pubkey"}, keys.privateKey + "\n"));
  return keys;
}

std::string NetnsLab::unavailableReason() {
  if (::geteuid() != 0) {
    return "needs root to create network namespaces";
  }
  for (const char* tool : {kIp, kWg, kWireguardGo, "/usr/bin/wg-quick", "/dev/net/tun"}) {
    if (::access(tool, F_OK) != 0) {
      return std::string(tool) + " is missing";
    }
  }
  const std::string probe = "tvx-e2e-probe";
  runCommand({kIp, "netns", "del", probe});
  const auto added = runCommand({kIp, "netns", "add", probe});
  runCommand({kIp, "netns", "del", probe});
  if (!added.ok()) {
    return "network namespaces are not available: " + added.describe();
  }
  return {};
}

std::vector<std::string> NetnsLab::inNamespace(const std::string& ns,
                                               const std::vector<std::string>& argv) {
  std::vector<std::string> full = {kIp, "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

CommandOutput NetnsLab::client(const std::vector<std::string>& argv) const {
  return runCommand(inNamespace(kClient, argv));
}

CommandOutput NetnsLab::node(const std::vector<std::string>& argv) const {
  return runCommand(inNamespace(kNode, argv));
}

NetnsLab::NetnsLab() {
  destroy();  // whatever a crashed run left behind
  try {
    clientKeys_ = generateWgKeys();
    nodeKeys_ = generateWgKeys();
    runOrThrow({kIp, "netns", "add", kClient});
    runOrThrow({kIp, "netns", "add", kNode});
    runOrThrow({kIp, "link", "add", "veth-client", "netns", kClient, "type", "veth", "peer", "name",
                "veth-node", "netns", kNode});
    struct End {
      std::string ns, dev, address;
    };
    for (const End& end :
         {End{kClient, "veth-client", kClientAddress}, End{kNode, "veth-node", kNodeAddress}}) {
      runOrThrow({kIp, "-n", end.ns, "address", "add", end.address + "/24", "dev", end.dev});
      runOrThrow({kIp, "-n", end.ns, "link", "set", end.dev, "up"});
      runOrThrow({kIp, "-n", end.ns, "link", "set", "lo", "up"});
    }
    runOrThrow({kIp, "-n", kClient, "route", "add", "default", "via", kNodeAddress});

    runOrThrow(inNamespace(kNode, {kWireguardGo, "wg-node"}));
    withKeyFile(nodeKeys_.privateKey, inNamespace(kNode, {kWg, "set", "wg-node", "private-key"}),
                {"listen-port", std::to_string(kNodePort), "peer", clientKeys_.publicKey,
                 "allowed-ips", std::string(kClientTunnelAddress) + "/32"});
    runOrThrow({kIp, "-n", kNode, "address", "add", std::string(kNodeTunnelAddress) + "/24", "dev",
                "wg-node"});
    runOrThrow({kIp, "-n", kNode, "link", "set", "wg-node", "up"});
  } catch (...) {
    destroy();
    throw;
  }
}

NetnsLab::~NetnsLab() {
  destroy();
}

void NetnsLab::destroy() {
  for (const char* ns : {kClient, kNode}) {
    // Processes keep a namespace's devices alive: wireguard-go above all.
    std::istringstream pids(runCommand({kIp, "netns", "pids", ns}).out);
    for (int pid; pids >> pid;) {
      ::kill(pid, SIGKILL);
    }
    runCommand({kIp, "netns", "del", ns});
  }
}

std::uint64_t NetnsLab::nodeReceivedBytes() const {
  // "<peer key>\t<received>\t<sent>"
  std::istringstream line(node({kWg, "show", "wg-node", "transfer"}).out);
  std::string peer;
  std::uint64_t received = 0;
  line >> peer >> received;
  return received;
}

bool NetnsLab::pingNodeThroughTunnel() const {
  return client({"/usr/bin/ping", "-c", "1", "-W", "2", "-I", kClientTunnelAddress,
                 kNodeTunnelAddress})
      .ok();
}

bool NetnsLab::clientHasLink(const std::string& name) const {
  return runCommand({kIp, "-n", kClient, "link", "show", "dev", name}).ok();
}

void NetnsLab::addOtherClientVpn(const std::string& name) {
  runOrThrow(inNamespace(kClient, {kWireguardGo, name}));
  runOrThrow({kIp, "-n", kClient, "address", "add", "10.99.0.2/32", "dev", name});
  runOrThrow({kIp, "-n", kClient, "link", "set", name, "up"});
  runOrThrow({kIp, "-n", kClient, "route", "add", "default", "dev", name, "table", "100"});
}

void NetnsLab::removeClientLink(const std::string& name) {
  runOrThrow({kIp, "-n", kClient, "link", "del", name});
}

}  // namespace tarnivex::testing
