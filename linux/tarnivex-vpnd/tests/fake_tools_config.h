// A service configuration whose tools are the stand-ins under `fakes`, with
// every deadline short enough for a test to wait one out, yet long enough
// for a stand-in to answer on a loaded machine.
#pragma once

#include <chrono>

#include "service_config.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace tarnivex::vpnd {

inline constexpr std::chrono::milliseconds kShortDeadline{1500};

inline ServiceConfig fakeToolsConfig(const tarnivex::testing::TempDir& dir,
                                     const tarnivex::testing::FakeTools& fakes) {
  ServiceConfig c = deriveServiceConfig("pilot", {dir / "run", fakes.toolsRoot(), fakes.pkcheck(),
                                                  fakes.ip(), fakes.resolvectl(), fakes.nft()});
  c.pkcheckDeadline = kShortDeadline;
  c.awgQuickDeadline = kShortDeadline;
  c.commandDeadline = kShortDeadline;
  return c;
}

}  // namespace tarnivex::vpnd
