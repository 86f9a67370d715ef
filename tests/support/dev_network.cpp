#include "support/dev_network.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kWg[] = "/usr/bin/wg";
constexpr char kWireguardGo[] = "/usr/bin/wireguard-go";
constexpr char kSetsid[] = "/usr/bin/setsid";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Gone, or a zombie its parent has yet to reap: either way its files and
// sockets are closed.
bool processEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const auto close = line.rfind(')');
  return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
}

}  // namespace

DevNetwork::DevNetwork(const std::string& name,
                       const std::function<void(const std::string&)>& record, bool appNamespace,
                       uid_t nodeOwner)
    : client_(name + "-client"), node_(name + "-node"), app_(appNamespace ? name + "-app" : "") {
  try {
    if (!app_.empty()) {
      record(app_);
      runOrThrow({kIp, "netns", "add", app_});
      runOrThrow({kIp, "-n", app_, "link", "set", "lo", "up"});
    }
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
    // The node's own addresses are looked up first of all (rule 0, the
    // local table): it moves behind a rule that refuses the tunnel network
    // to whatever comes in over the veth. Decrypted packets come in over
    // wg-node and the node's answers are its own, so the tunnel is left as
    // it was.
    runOrThrow({kIp, "-n", node_, "rule", "add", "pref", "1000", "lookup", "local"});
    runOrThrow({kIp, "-n", node_, "rule", "del", "pref", "0", "lookup", "local"});
    runOrThrow({kIp, "-n", node_, "rule", "add", "pref", "500", "iif", "veth-node", "to",
                kTunnelNetwork, "prohibit"});

    // The node starts without peers: the stand-in adds each device's key
    // once the device is ACTIVE. wireguard-go stays behind as a daemon; in a
    // session of its own, a Ctrl-C meant for the launcher does not reach it
    // before the launcher's orderly stop does.
    std::vector<std::string> daemon = {kSetsid};
    if (nodeOwner != 0) {
      // Its owner's, with the two privileges a node's daemon needs and
      // nothing else: making its tunnel device, and putting its control
      // socket into the run's /run/wireguard, which is root's. The owner
      // itself gets neither.
      const std::string id = std::to_string(nodeOwner);
      daemon.insert(daemon.end(), {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                   "--inh-caps=-all,+net_admin,+dac_override",
                                   "--ambient-caps=-all,+net_admin,+dac_override", "--"});
    }
    daemon.insert(daemon.end(), {kWireguardGo, kNodeInterface});
    runOrThrow(NetnsLab::inNamespace(node_, daemon));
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
    destroyNamespace(app_);
    throw;
  }
}

DevNetwork::~DevNetwork() {
  destroyNamespace(client_);
  destroyNamespace(node_);
  destroyNamespace(app_);
}

std::string DevNetwork::endpoint() const {
  return std::string(kNodeAddress) + ":" + std::to_string(kNodePort);
}

bool DevNetwork::namespaceExists(const std::string& name) {
  return !name.empty() && ::access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

void DevNetwork::destroyNamespace(const std::string& name) {
  if (!namespaceExists(name)) {
    return;
  }
  std::istringstream listed(runCommand({kIp, "netns", "pids", name}).out);
  std::vector<int> killed;
  for (int pid; listed >> pid;) {
    if (pid > 1 && ::kill(pid, SIGKILL) == 0) {
      killed.push_back(pid);
    }
  }
  // SIGKILL lands later: until then a wireguard-go of the namespace still
  // answers on its control socket, which the caller may want to clear.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const int pid : killed) {
    while (!processEnded(pid) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  runCommand({kIp, "netns", "del", name});
}

}  // namespace tarnivex::testing
