// What the connect benchmark needs of the namespaces: the node's newest
// handshake, read from its wireguard-go, and programs run inside the
// client's namespace the way the service runs them there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnivex::bench {

using WallClock = std::chrono::system_clock;

// The newest handshake the WireGuard interface `interfaceName` has with
// any of its peers, as wall-clock time to the nanosecond, from its
// userspace API socket (/var/run/wireguard/<name>.sock; a file, so it is
// reached from any network namespace). `wg show latest-handshakes` rounds
// the same value to whole seconds. Nothing when there is no socket, no
// answer, or no handshake yet.
std::optional<WallClock::time_point> latestHandshake(const std::string& interfaceName);

// Runs argv[0] (an absolute path) with exactly `environment` inside the
// network namespace /run/netns/<netns>, entered with setns() in the child,
// so that no `ip netns exec` adds to the time; its output goes to `log`.
// Returns the exit status, or -1 when it could not start, did not exit
// normally or was still running at `deadline` (then its process group is
// killed).
int runInNamespace(const std::string& netns, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::string& log,
                   std::chrono::milliseconds deadline);

}  // namespace tarnivex::bench
