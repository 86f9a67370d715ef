/*
 * Builds nftables command text that rejects IPv6 leaving outside loopback and a given interface,
 * and the text that removes that block again. The block script starts with the removal script, so
 * applying it twice replaces the table instead of stacking rules. The mark read by the parser is
 * what lets marked packets through the output chain.
 */
#include "ipv6_block.h"

#include <cstdio>

namespace tarnivex::vpnd {
namespace {

bool isLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The policy accepts, so only a reject among the rules stops traffic. The rules must end in "; "
// because the closing brace follows directly.
std::string chain(std::string_view hook, std::string_view rules) {
  return "chain " + std::string(hook) + " { type filter hook " + std::string(hook) +
         " priority filter; policy accept; " + std::string(rules) + "}; ";
}

}  // namespace

std::optional<std::uint32_t> parseFirewallMark(std::string_view output) {
  if (output.ends_with('\n')) {
    output.remove_suffix(1);
  }
  if (!output.starts_with("0x")) {
    return std::nullopt;
  }
  output.remove_prefix(2);
  // Eight hex digits fill 32 bits exactly, so the sum below cannot overflow.
  if (output.empty() || output.size() > 8) {
    return std::nullopt;
  }
  std::uint32_t mark = 0;
  for (const char c : output) {
    if (!isLowerHexDigit(c)) {
      return std::nullopt;
    }
    mark = mark * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  // Unmarked packets carry mark 0, so a rule accepting it would let them all out.
  if (mark == 0) {
    return std::nullopt;
  }
  return mark;
}

std::string ipv6BlockScript(std::string_view table, std::string_view iface, std::uint32_t mark) {
  char markText[16];
  std::snprintf(markText, sizeof markText, "0x%08x", mark);
  const std::string through =
      "oifname \"lo\" accept; oifname \"" + std::string(iface) + "\" accept; ";
  const std::string refuse = "reject with icmpv6 type admin-prohibited; ";
  // Link-scope destinations and neighbour discovery (hop limit 255, which
  // no router forwards) stay on the link: they carry nothing out of it.
  const std::string output = through + "meta mark " + markText + " accept; " +
                             "ip6 daddr { fe80::/10, ff02::/16 } accept; "
                             "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, "
                             "nd-neighbor-advert } ip6 hoplimit 255 accept; " +
                             refuse;
  // Rules run in order, so the reject comes last; forwarded traffic gets no exception for the mark
  // or link scope.
  return ipv6UnblockScript(table) + "; table ip6 " + std::string(table) + " { " +
         chain("output", output) + chain("forward", through + refuse) + "}";
}

std::string ipv6UnblockScript(std::string_view table) {
  // "add" first, so that "delete" finds a table even when none was there.
  const std::string name = "table ip6 " + std::string(table);
  return "add " + name + "; delete " + name;
}

}  // namespace tarnivex::vpnd
