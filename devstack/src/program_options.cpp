/*
 * Turns the command line into ProgramOptions without printing or starting anything. A table maps
 * an option's name to a handler that checks the value and stores it in local settings; the loop
 * feeds it one option at a time and returns at the first problem or at a help request. Rules that
 * span several options are checked after the loop, so the order on the command line does not
 * matter for them. The WireGuard settings are gathered apart and join the result only if an
 * interface was named.
 */
#include "program_options.h"

#include <charconv>
#include <functional>
#include <map>

#include "validators.h"

namespace tarnivex::devstack {

namespace {

using std::chrono::milliseconds;

// 24 hours, or 86,400,000 ms: the inclusive upper bound for the options given in milliseconds.
constexpr std::int64_t kLongestDelayMs = 24LL * 60 * 60 * 1000;

constexpr char kUsage[] =
    "Usage: tarnivex-devstack [option=value ...]\n"
    "A local stand-in of the Tarnivex provider API for development and tests.\n"
    "Listens on 127.0.0.1 only and prints its base URL as the first line of\n"
    "standard output once it accepts connections.\n"
    "\n"
    "  --port=N                      TCP port (8080); 0 picks a free one\n"
    "  --access-delay-ms=N           new accounts get access after this (8000)\n"
    "  --provisioning-delay-ms=N     PENDING to ACTIVE takes this (2000)\n"
    "  --revoke-delay-ms=N           REVOKING to REVOKED takes this (2000)\n"
    "  --access-token-lifetime-ms=N  access tokens expire after this (900000)\n"
    "  --node=up|down|none           the node's state at start (up)\n"
    "  --node-interface=NAME         the node's WireGuard interface; without it\n"
    "                                peers are not installed anywhere\n"
    "  --node-netns=NAME             run wg inside this network namespace\n"
    "  --node-command-timeout-ms=N   deadline of each wg command (5000)\n"
    "  --wg=PATH                     wg program (/usr/bin/wg)\n"
    "  --ip=PATH                     ip program, for --node-netns (/usr/sbin/ip)\n"
    "  --endpoint=HOST:PORT          the node's endpoint (127.0.0.1:51820)\n"
    "  --server-public-key=KEY       the node's public key (a placeholder)\n"
    "  --address-pool-start=A.B.C.D  first tunnel address (10.66.0.2)\n"
    "  --dns=A.B.C.D                 DNS server of the tunnel (10.66.0.1)\n";

// Accepts a text only if the whole of it is a decimal number within the inclusive bounds. "80x"
// fails because parsing stops before the x, an empty text or a leading "+" fails at once, and a
// number too big for 64 bits comes back as an error instead of wrapping.
std::optional<std::int64_t> Integer(const std::string& text, std::int64_t lowest,
                                    std::int64_t highest) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
      value > highest) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ParsedOptions ParseProgramOptions(const std::vector<std::string>& arguments) {
  ProgramOptions options;
  WgNodeSettings wg;
  std::optional<std::string> interfaceName;
  std::optional<std::string> netns;

  // Builds a handler for one millisecond option. The inner lambda captures the pointer and the
  // bound by value, since the parameters of the outer one are gone by the time it runs; a refused
  // value leaves the target as it was.
  const auto delay = [](milliseconds* target, std::int64_t lowest) {
    return [target, lowest](const std::string& value) {
      const auto parsed = Integer(value, lowest, kLongestDelayMs);
      if (parsed.has_value()) {
        *target = milliseconds(*parsed);
      }
      return parsed.has_value();
    };
  };
  // Built anew in each call, because the handlers refer to this call's local variables.
  const std::map<std::string, std::function<bool(const std::string&)>> table = {
      {"--port",
       [&](const std::string& value) {
         const auto parsed = Integer(value, 0, 65535);
         // The 0 stored for a refused port is never seen: returning false makes the loop give up
         // the options altogether. The handlers below that store before they check rely on the
         // same rule.
         options.port = static_cast<std::uint16_t>(parsed.value_or(0));
         return parsed.has_value();
       }},
      {"--access-delay-ms", delay(&options.provider.accessDelay, 0)},
      {"--provisioning-delay-ms", delay(&options.provider.provisioningDelay, 0)},
      {"--revoke-delay-ms", delay(&options.provider.revokeDelay, 0)},
      {"--access-token-lifetime-ms", delay(&options.provider.accessTokenLifetime, 1)},
      {"--node-command-timeout-ms", delay(&wg.deadline, 1)},
      {"--node",
       [&](const std::string& value) {
         static const std::map<std::string, NodeMode> modes = {
             {"up", NodeMode::kUp}, {"down", NodeMode::kDown}, {"none", NodeMode::kNotConfigured}};
         const auto found = modes.find(value);
         if (found != modes.end()) {
           options.provider.node = found->second;
         }
         return found != modes.end();
       }},
      {"--node-interface",
       [&](const std::string& value) {
         interfaceName = value;
         return IsValidDeviceName(value, 15);
       }},
      {"--node-netns",
       [&](const std::string& value) {
         netns = value;
         return IsValidDeviceName(value, 64);
       }},
      {"--wg",
       [&](const std::string& value) {
         wg.wgPath = value;
         return value.starts_with("/");
       }},
      {"--ip",
       [&](const std::string& value) {
         wg.ipPath = value;
         return value.starts_with("/");
       }},
      {"--endpoint",
       [&](const std::string& value) {
         options.provider.tunnel.endpoint = value;
         return IsValidEndpoint(value);
       }},
      {"--server-public-key",
       [&](const std::string& value) {
         options.provider.tunnel.serverPublicKey = value;
         return IsValidPublicKey(value);
       }},
      {"--address-pool-start",
       [&](const std::string& value) {
         const auto address = ParseIpv4(value);
         // The low byte must lie in 1 to 254, so 0 and 255 are refused. A failed parse counts as 0
         // here and is refused as well.
         const auto last = address.value_or(0) & 0xFF;
         options.provider.tunnel.addressPoolStart = address.value_or(0);
         return address.has_value() && last >= 1 && last <= 254;
       }},
      {"--dns",
       [&](const std::string& value) {
         // Replaces the whole list, so the tunnel gets one server, and the last --dns wins if it
         // is repeated.
         options.provider.tunnel.dnsServers = {value};
         return ParseIpv4(value).has_value();
       }},
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      return ParsedOptions{std::nullopt, true, kUsage};
    }
    const std::size_t equals = argument.find('=');
    // Only the first "=" separates, so a Base64 key that ends in "=" stays whole. Without any "=",
    // find gives npos and the name is the full argument.
    const std::string name = argument.substr(0, equals);
    const auto handler = table.find(name);
    if (handler == table.end()) {
      return ParsedOptions{std::nullopt, false, "unknown option " + name};
    }
    std::string value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // Takes the next argument whatever it looks like: "--port --help" reads "--help" as the port
      // and is refused. "--port=" has an empty value and does not reach this branch.
      value = arguments[++i];
    } else {
      return ParsedOptions{std::nullopt, false, name + " needs a value"};
    }
    if (!handler->second(value)) {
      return ParsedOptions{std::nullopt, false, "invalid value for " + name + ": " + value};
    }
  }
  if (netns.has_value() && !interfaceName.has_value()) {
    return ParsedOptions{std::nullopt, false, "--node-netns needs --node-interface"};
  }
  // Without an interface name options.wg stays empty, even if --wg, --ip or
  // --node-command-timeout-ms were given.
  if (interfaceName.has_value()) {
    wg.interfaceName = *interfaceName;
    wg.netns = netns;
    options.wg = wg;
  }
  return ParsedOptions{options, false, ""};
}

}  // namespace tarnivex::devstack
