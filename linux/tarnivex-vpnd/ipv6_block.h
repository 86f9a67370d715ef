// The IPv6 block that stands beside the own tunnel. Profiles route IPv4
// alone, so without it every IPv6 packet would leave by the ordinary route
// and show the customer's real address. It is an nftables table of the
// environment's own (family ip6): no other table, chain or rule of the
// machine is read or changed, and each script is one nft transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::vpnd {

// The tunnel's firewall mark as `awg show <interface> fwmark` prints it
// ("0xca6c"). awg-quick sets one for every full tunnel, and the tunnel's
// own encrypted packets carry it; "off", zero or anything else is
// std::nullopt.
std::optional<std::uint32_t> parseFirewallMark(std::string_view output);

// Replaces `table` as a whole with the block: on the output and forward
// hooks, IPv6 leaves only through loopback, `iface` or as the tunnel's own
// packets (`mark`), or stays on the link; everything else is refused at
// once, so programs fall back to IPv4 (the tunnel) without waiting. Applied
// over an earlier block it swaps the rules in one step, with no moment
// without them.
std::string ipv6BlockScript(std::string_view table, std::string_view iface, std::uint32_t mark);

// Removes `table`; a table that does not exist is no error.
std::string ipv6UnblockScript(std::string_view table);

}  // namespace tarnivex::vpnd
