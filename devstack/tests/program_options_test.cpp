// The program's command line: what a launcher passes, and what is refused
// before anything listens.
#include <gtest/gtest.h>

#include "program_options.h"

namespace tarnivex::devstack::testing {
namespace {

// Nearly every option gets a value of its own, so one stored in the wrong field shows up. The
// provisioning delay is passed as two arguments and the others with an equals sign, since both
// forms must parse.
TEST(ProgramOptions, LauncherCommandLineSetsEveryValue) {
  const ParsedOptions parsed = ParseProgramOptions(
      {"--port=0", "--access-delay-ms=5", "--provisioning-delay-ms", "6", "--revoke-delay-ms=7",
       "--access-token-lifetime-ms=8", "--node=down", "--node-interface=wg-node",
       "--node-netns=tarnivex-node", "--node-command-timeout-ms=900", "--wg=/opt/wg",
       "--ip=/opt/ip", "--endpoint=10.66.1.1:51820",
       "--server-public-key=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAUA=",
       "--address-pool-start=10.70.0.10", "--dns=10.70.0.1"});
  ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
  const ProgramOptions& options = *parsed.options;
  EXPECT_EQ(options.port, 0);
  EXPECT_EQ(options.provider.accessDelay.count(), 5);
  EXPECT_EQ(options.provider.provisioningDelay.count(), 6);
  EXPECT_EQ(options.provider.revokeDelay.count(), 7);
  EXPECT_EQ(options.provider.accessTokenLifetime.count(), 8);
  EXPECT_EQ(options.provider.node, NodeMode::kDown);
  ASSERT_TRUE(options.wg.has_value());
  EXPECT_EQ(options.wg->interfaceName, "wg-node");
  EXPECT_EQ(options.wg->netns, "tarnivex-node");
  EXPECT_EQ(options.wg->deadline.count(), 900);
  EXPECT_EQ(options.wg->wgPath, "/opt/wg");
  EXPECT_EQ(options.wg->ipPath, "/opt/ip");
  EXPECT_EQ(options.provider.tunnel.endpoint, "10.66.1.1:51820");
  EXPECT_EQ(options.provider.tunnel.addressPoolStart, (10u << 24) | (70u << 16) | 10u);
  EXPECT_EQ(options.provider.tunnel.dnsServers, std::vector<std::string>{"10.70.0.1"});

  // An empty command line is valid. Without an interface name wg stays unset, so no real node is
  // configured.
  const ParsedOptions defaults = ParseProgramOptions({});
  ASSERT_TRUE(defaults.options.has_value());
  EXPECT_EQ(defaults.options->port, 8080);
  EXPECT_EQ(defaults.options->provider.accessDelay.count(), 8000);
  EXPECT_FALSE(defaults.options->wg.has_value());
}

// Each inner list is a whole command line that must be refused. Among the limits met are a port
// one above 65535, an 18-character interface name where Linux allows 15, a relative path for wg, a
// key of 3 bytes instead of 32, and an address with a leading zero.
TEST(ProgramOptions, RefusesValuesThatCouldNotWork) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--port=65536"},
           {"--port=-1"},
           {"--port=80x"},
           {"--port"},
           {"--revoke-delay-ms=-5"},
           {"--access-token-lifetime-ms=0"},
           {"--node=sideways"},
           {"--node-interface=wg node"},
           {"--node-interface=much-too-long-name"},
           {"--node-netns=x"},  // without an interface
           {"--node-interface=wg0", "--node-netns=../etc"},
           {"--wg=wg"},
           {"--endpoint=10.66.0.1"},
           {"--endpoint=10.66.0.1:0"},
           {"--endpoint=[::1]:51820"},
           {"--server-public-key=AAAA"},
           {"--address-pool-start=10.66.0.255"},
           {"--address-pool-start=10.66.0.02"},
           {"--dns=::1"},
           {"--bind=0.0.0.0"},
       }) {
    // The last argument labels the case, so every list needs at least one entry: back() on an
    // empty vector is undefined.
    SCOPED_TRACE(arguments.back());
    const ParsedOptions parsed = ParseProgramOptions(arguments);
    EXPECT_FALSE(parsed.options.has_value());
    // A refusal must also say why, because the message is what the launcher's user gets to see.
    EXPECT_FALSE(parsed.message.empty());
  }
}

}  // namespace
}  // namespace tarnivex::devstack::testing
