// Stand-ins for the AmneziaWG tools, which are not packaged here: awg-quick
// becomes a shim over wg-quick, amneziawg-go becomes wireguard-go and awg
// becomes wg. They carry real tunnels, so the service's end-to-end tests,
// the tunnel benchmark and `make run` use them with the real `ip`.
#pragma once

#include <string>

#include "support/fake_tools.h"

namespace tarnivex::testing {

// Plain wg-quick does not know AmneziaWG's interface keys, so the shim drops
// them and hands the rest of the profile on. @STATE@ is the fake tools' state
// folder, where it logs its calls and keeps the filtered profile.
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

// The plain userspace WireGuard.
inline constexpr char kAmneziawgGo[] = "#!/bin/sh\nexec /usr/bin/wireguard-go \"$@\"\n";

// The key tool: AmneziaWG's keys are WireGuard's.
inline constexpr char kAwg[] = "#!/bin/sh\nexec /usr/bin/wg \"$@\"\n";

// Installs all three as `environment`'s tools under the fake tools' root,
// over the fakes of awg-quick and amneziawg-go there.
void installTunnelStandIns(const FakeTools& tools, const std::string& environment);

}  // namespace tarnivex::testing
