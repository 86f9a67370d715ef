// The command line of tarnivex-devstack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "provider.h"
#include "wg_node_control.h"

namespace tarnivex::devstack {

struct ProgramOptions {
  std::uint16_t port = 8080;
  ProviderSettings provider;
  // Without a node interface the stand-in has no real node: devices still
  // become ACTIVE, and nothing carries their packets.
  std::optional<WgNodeSettings> wg;
};

struct ParsedOptions {
  std::optional<ProgramOptions> options;  // none: refused, or --help
  bool helpAsked = false;
  std::string message;  // the usage for --help, else why the line was refused
};
// `arguments` without the program name.
ParsedOptions ParseProgramOptions(const std::vector<std::string>& arguments);

}  // namespace tarnivex::devstack
