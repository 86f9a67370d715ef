// The environment a desktop program started by a test or a benchmark runs
// in: a home and runtime folder of its own under `dir` (made here), the
// given X display and buses, and nothing of the machine's session. Neither
// an accessibility bus nor dconf exists there; without NO_AT_BRIDGE and the
// memory settings backend GTK would spend its start-up looking for them and
// warn.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnivex::testing {

std::vector<std::string> isolatedDesktopEnvironment(const std::filesystem::path& dir,
                                                    const std::string& display,
                                                    const std::string& sessionBusAddress,
                                                    const std::string& systemBusAddress);

}  // namespace tarnivex::testing
