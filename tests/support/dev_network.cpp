#include "support/dev_network.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kWg[] = "/usr/bin/wg";
constexpr char kWireguardGo[] = "/usr/bin/wireguard-go";
constexpr char kSetsid[] = "/usr/bin/setsid";

}  // namespace

DevNetwork::DevNetwork(const std::string& name,
                       const std::function<void(const std::string&)>& record)
    : client_(name + "-client"), node_(name + "-node") {
  try {
    nodeKeys_ = generateWgKeys();
    for (const std::string& ns : {client_, node_}) {
      record(ns);
      runOrThrow({kIp, "netns", "add", ns});
    }
    runOrThrow({kIp, "link", "add", "veth-client", "netns", client_, "type", "veth", "peer", "name",
                "veth-node", "netns", node_});
    struct End {
      std::string ns, dev, address;
    };
    for (const End& end :
         {End{client_, "veth-client", kClientAddress}, End{node_, "veth-node", kNodeAddress}}) {
      runOrThrow({kIp, "-n", end.ns, "address", "add", end.address + "/24", "dev", end.dev});
      runOrThrow({kIp, "-n", end.ns, "link", "set", end.dev, "up"});
      runOrThrow({kIp, "-n", end.ns, "link", "set", "lo", "up"});
    }
    runOrThrow({kIp, "-n", client_, "route", "add", "default", "via", kNodeAddress});

    // The node starts without peers: the stand-in adds each device's key
    // once the device is ACTIVE. wireguard-go stays behind as a daemon; in a
    // session of its own, a Ctrl-C meant for the launcher does not reach it
    // before the launcher's orderly stop does.
    runOrThrow(NetnsLab::inNamespace(node_, {kSetsid, kWireguardGo, kNodeInterface}));
    {
      // wg reads keys from files only.
      TempDir keyDir;
      writeTextFile(keyDir / "key", nodeKeys_.privateKey + "\n", 0600);
      runOrThrow(
          NetnsLab::inNamespace(node_, {kWg, "set", kNodeInterface, "private-key", keyDir / "key",
                                        "listen-port", std::to_string(kNodePort)}));
    }
    runOrThrow({kIp, "-n", node_, "address", "add", std::string(kNodeTunnelAddress) + "/24", "dev",
                kNodeInterface});
    runOrThrow({kIp, "-n", node_, "link", "set", kNodeInterface, "up"});
  } catch (...) {
    destroyNamespace(client_);
    destroyNamespace(node_);
    throw;
  }
}

DevNetwork::~DevNetwork() {
  destroyNamespace(client_);
  destroyNamespace(node_);
}

std::string DevNetwork::endpoint() const {
  return std::string(kNodeAddress) + ":" + std::to_string(kNodePort);
}

bool DevNetwork::namespaceExists(const std::string& name) {
  return ::access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

void DevNetwork::destroyNamespace(const std::string& name) {
  if (!namespaceExists(name)) {
    return;
  }
  std::istringstream pids(runCommand({kIp, "netns", "pids", name}).out);
  for (int pid; pids >> pid;) {
    if (pid > 1) {
      ::kill(pid, SIGKILL);
    }
  }
  runCommand({kIp, "netns", "del", name});
}

}  // namespace tarnivex::testing
