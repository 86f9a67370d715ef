// What the real service needs to run in the namespace lab: stand-ins for the
// AmneziaWG tools, which are not packaged here (awg-quick becomes a shim over
// wg-quick, amneziawg-go becomes wireguard-go), the harness options of the
// end-to-end variant, and a profile for the lab's node. Test and benchmark
// code only.
#pragma once

#include <string>

#include "support/fake_tools.h"
#include "support/netns_lab.h"
#include "support/temp_dir.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {

// Test stand-in for awg-quick: plain wg-quick does not know AmneziaWG's
// interface keys, so it drops them and hands the rest of the profile on.
inline constexpr char kAwgQuickShim[] = R"SH(#!/bin/bash
state='@STATE@'
printf 'awg-quick\t%s\t%s\n' "$1" "$2" >> "$state/calls.log"
umask 077
dir="$state/wg-quick"
[[ -d "$dir" ]] || /usr/bin/mkdir -p "$dir"
conf="$dir/${2##*/}"
# Builtins only, so the shim adds as little as it can to awg-quick's time.
awg='^[[:space:]]*(Jc|Jmin|Jmax|S[1-4]|H[1-4]|I[1-5]|HeaderProtectionKey|RekeyTimeout|RekeyAfterTime|RejectAfterTime|KeepaliveTimeout|MaxHandshakeAttempts|ContentPaddingAddition|RandomTrailers|DisableCookies)[[:space:]]*='
while IFS= read -r line || [[ -n "$line" ]]; do
  [[ "$line" =~ $awg ]] || printf '%s\n' "$line"
done < "$2" > "$conf"
exec /usr/bin/wg-quick "$1" "$conf"
)SH";

// Test stand-in for amneziawg-go: the plain userspace WireGuard.
inline constexpr char kAmneziawgGo[] = "#!/bin/sh\nexec /usr/bin/wireguard-go \"$@\"\n";

inline void installAwgStandIns(FakeTools& tools) {
  std::string shim = kAwgQuickShim;
  shim.replace(shim.find("@STATE@"), 7, tools.stateDir());
  const std::string bin = tools.toolsRoot() + "/pilot/bin";
  writeTextFile(bin + "/awg-quick", shim, 0755);
  writeTextFile(bin + "/amneziawg-go", kAmneziawgGo, 0755);
}

inline HarnessOptions tunnelLabOptions() {
  const std::string sandbox = TARNIVEX_E2E_SANDBOX;
  return {sandbox, sandbox + "/run/tarnivex", "tarnivex-vpnd-e2e-", NetnsLab::kClient};
}

inline constexpr char kTunnelDns[] = "10.66.0.1";

// A profile for the lab's node, with AmneziaWG keys the shim has to drop.
inline std::string tunnelLabProfile(const NetnsLab& lab) {
  return "[Interface]\n"
         "PrivateKey = " +
         lab.clientKeys().privateKey +
         "\n"
         "Address = " +
         NetnsLab::kClientTunnelAddress +
         "/32\n"
         "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n"
         "\n[Peer]\n"
         "PublicKey = " +
         lab.nodeKeys().publicKey +
         "\n"
         "Endpoint = " +
         NetnsLab::kNodeAddress + ":" + std::to_string(NetnsLab::kNodePort) +
         "\n"
         "AllowedIPs = 0.0.0.0/0\n"
         "PersistentKeepalive = 25\n";
}

}  // namespace tarnivex::testing
