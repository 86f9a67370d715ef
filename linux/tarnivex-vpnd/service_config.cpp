#include "service_config.h"

namespace tarnivex::vpnd {

ServiceConfig deriveServiceConfig(std::string_view environment, const ToolPaths& paths) {
  ServiceConfig c;
  c.env = environment;
  // awg-quick names the interface after the profile's file name, so both are
  // derived from the same value. Each name fits the kernel's 15 bytes.
  if (environment == "local") {
    c.iface = "tarnivex-local0";
  } else if (environment == "pilot") {
    c.iface = "tarnivex-pilot0";
  } else {
    c.iface = "tarnivex-prod0";
  }
  c.runtimeDir = paths.runtimeDir;
  c.profile = c.runtimeDir + "/" + c.iface + ".conf";
  c.dns = c.runtimeDir + "/" + c.env + "-dns";
  c.marker = c.runtimeDir + "/active-environment";
  c.lockFile = c.runtimeDir + "/coordinator.lock";
  c.bus = "com.tarnivex.ClientVpn." + c.env;
  c.startAction = "com.tarnivex.client." + c.env + ".start-vpn";
  c.stopAction = "com.tarnivex.client." + c.env + ".stop-vpn";
  c.toolsBin = paths.toolsRoot + "/" + c.env + "/bin";
  c.awgQuick = c.toolsBin + "/awg-quick";
  c.awgGo = c.toolsBin + "/amneziawg-go";
  c.pkcheck = paths.pkcheck;
  c.ip = paths.ip;
  c.resolvectl = paths.resolvectl;
  return c;
}

}  // namespace tarnivex::vpnd
