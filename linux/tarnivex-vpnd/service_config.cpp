/*
 * Turns an environment name and a set of tool paths into the names and files one service works
 * with. deriveServiceConfig builds the whole config from the smaller functions, so interface,
 * profile and table names agree wherever they are derived. Nothing here touches the disk or checks
 * the environment name.
 */
#include "service_config.h"

namespace tarnivex::vpnd {

std::string interfaceNameFor(std::string_view environment) {
  if (environment == "local") {
    return "tarnivex-local0";
  }
  if (environment == "pilot") {
    return "tarnivex-pilot0";
  }
  // Any other name, even an empty or misspelt one, lands here.
  return "tarnivex-prod0";
}

std::string ipv6BlockTableFor(std::string_view environment) {
  return "tarnivex_" + std::string(environment);
}

TunnelFiles tunnelFilesFor(std::string_view environment, const std::string& runtimeDir) {
  // awg-quick names the interface after the profile's file name, so both are
  // derived from the same value.
  return {runtimeDir + "/" + interfaceNameFor(environment) + ".conf",
          runtimeDir + "/" + std::string(environment) + "-dns"};
}

ServiceConfig deriveServiceConfig(std::string_view environment, const ToolPaths& paths) {
  // The time limits are not set below and keep their defaults from the struct.
  ServiceConfig c;
  c.env = environment;
  c.iface = interfaceNameFor(environment);
  c.runtimeDir = paths.runtimeDir;
  const TunnelFiles files = tunnelFilesFor(environment, c.runtimeDir);
  c.profile = files.profile;
  c.dns = files.dns;
  // Marker and lock carry no environment name, so services given the same runtime directory share
  // them.
  c.marker = c.runtimeDir + "/active-environment";
  c.lockFile = c.runtimeDir + "/coordinator.lock";
  c.bus = "com.tarnivex.ClientVpn." + c.env;
  c.startAction = "com.tarnivex.client." + c.env + ".start-vpn";
  c.stopAction = "com.tarnivex.client." + c.env + ".stop-vpn";
  c.toolsBin = paths.toolsRoot + "/" + c.env + "/bin";
  c.awgQuick = c.toolsBin + "/awg-quick";
  c.awgGo = c.toolsBin + "/amneziawg-go";
  c.awg = c.toolsBin + "/awg";
  c.ipv6BlockTable = ipv6BlockTableFor(environment);
  c.pkcheck = paths.pkcheck;
  c.ip = paths.ip;
  c.resolvectl = paths.resolvectl;
  c.nft = paths.nft;
  return c;
}

}  // namespace tarnivex::vpnd
