#include "wg_node_control.h"

#include "command_runner.h"

namespace tarnivex::devstack {

namespace {

// wg needs nothing from the environment; the fixed PATH only serves `ip
// netns exec`, which is handed wg's absolute path anyway.
const std::vector<std::string>& HelperEnvironment() {
  static const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                       "LC_ALL=C"};
  return environment;
}

}  // namespace

NodeResult WgNodeControl::AddPeer(const std::string& publicKey, const std::string& address) {
  return Run({"set", settings_.interfaceName, "peer", publicKey, "allowed-ips", address});
}

NodeResult WgNodeControl::RemovePeer(const std::string& publicKey) {
  return Run({"set", settings_.interfaceName, "peer", publicKey, "remove"});
}

NodeResult WgNodeControl::Run(std::vector<std::string> wgArguments) const {
  std::vector<std::string> argv;
  if (settings_.netns.has_value()) {
    argv = {settings_.ipPath, "netns", "exec", *settings_.netns};
  }
  argv.push_back(settings_.wgPath);
  argv.insert(argv.end(), wgArguments.begin(), wgArguments.end());
  const CommandResult result = RunWithDeadline(argv, HelperEnvironment(), settings_.deadline);
  return NodeResult{result.ok, result.failure};
}

}  // namespace tarnivex::devstack
