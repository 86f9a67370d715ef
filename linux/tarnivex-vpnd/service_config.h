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
  std::string nft;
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
  std::string awg;       // the key and status tool among them
  // The nftables table (family ip6) that blocks IPv6 beside the own tunnel.
  std::string ipv6BlockTable;

  std::string runtimeDir;
  std::string marker;
  std::string lockFile;
  std::string pkcheck;
  std::string ip;
  std::string resolvectl;
  std::string nft;

  std::chrono::milliseconds pkcheckDeadline{90'000};
  std::chrono::milliseconds awgQuickDeadline{60'000};
  // `ip` and `resolvectl` answer in milliseconds; one that hangs must not
  // hold both locks (and every environment's service) for good.
  std::chrono::milliseconds commandDeadline{10'000};
  std::chrono::milliseconds rebuildDelay{1'500};
  std::chrono::milliseconds monitorRestartDelay{3'000};
};

ServiceConfig deriveServiceConfig(std::string_view environment, const ToolPaths& paths);

// The tunnel interface of `environment`; each name fits the kernel's 15 bytes.
std::string interfaceNameFor(std::string_view environment);

// The IPv6 block's table of `environment`: one per environment, so that no
// service ever touches another's, named within nft's identifier rules.
std::string ipv6BlockTableFor(std::string_view environment);

// The files a running tunnel of `environment` keeps in `runtimeDir`.
struct TunnelFiles {
  std::string profile;
  std::string dns;
};
TunnelFiles tunnelFilesFor(std::string_view environment, const std::string& runtimeDir);

}  // namespace tarnivex::vpnd
