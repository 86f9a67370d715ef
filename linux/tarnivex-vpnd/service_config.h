// Every name and path the service derives from its environment, plus the
// tool paths and time limits it runs with. Tests build one of these against
// temp dirs and fake tools; the service binary builds it from the paths
// compiled into it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnivex::vpnd {

inline constexpr char kObjectPath[] = "/com/tarnivex/ClientVpn";
inline constexpr char kInterfaceName[] = "com.tarnivex.ClientVpn1";

struct ToolPaths {
  std::string runtimeDir;
  std::string toolsRoot;
  std::string pkcheck;
  std::string ip;
  std::string resolvectl;
};

struct ServiceConfig {
  std::string env;
  std::string iface;
  std::string profile;
  std::string dns;
  std::string bus;
  std::string startAction;
  std::string stopAction;
  std::string awgQuick;
  std::string awgGo;
  std::string toolsBin;  // directory of the environment's AmneziaWG tools

  std::string runtimeDir;
  std::string marker;
  std::string lockFile;
  std::string pkcheck;
  std::string ip;
  std::string resolvectl;

  std::chrono::milliseconds pkcheckDeadline{90'000};
  std::chrono::milliseconds awgQuickDeadline{60'000};
  std::chrono::milliseconds rebuildDelay{1'500};
  std::chrono::milliseconds monitorRestartDelay{3'000};
};

ServiceConfig deriveServiceConfig(std::string_view environment, const ToolPaths& paths);

}  // namespace tarnivex::vpnd
