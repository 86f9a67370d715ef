#include "profile.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "ip_address.h"
#include "text.h"

namespace tarnivex::vpnd {
namespace {

// The profile is written to disk and handed to awg-quick as root, so it is
// kept small and free of bytes that could split or truncate a line there.
constexpr std::size_t kMaxProfileBytes = 16384;
constexpr std::size_t kMaxAllowedIPs = 16;
constexpr std::size_t kMaxDnsServers = 4;
constexpr std::int64_t kMaxAwgInteger = 65535;
// The smallest padding (S1..S4) that header protection works with.
constexpr std::int64_t kMinProtectedPadding = 12;

// The patterns are compiled on first use and never destroyed: bus calls may
// still be running on their threads while the process exits.

// Canonical Base64 of exactly 32 bytes: the last character before "=" can
// only carry four significant bits.
const RE2& keyPattern() {
  static const RE2* const pattern = new RE2(R"(^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$)");
  return *pattern;
}

const RE2& endpointPattern() {
  static const RE2* const pattern = new RE2(R"(^([A-Za-z0-9.-]{1,253}):([0-9]{1,5})$)");
  return *pattern;
}

const RE2& hostnamePattern() {
  static const RE2* const pattern = new RE2(
      R"((?i)^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$)");
  return *pattern;
}

const RE2& awgValuePattern() {
  static const RE2* const pattern = new RE2(R"(^[A-Za-z0-9+/=<> ._:-]{1,512}$)");
  return *pattern;
}

const RE2& rangePattern() {
  static const RE2* const pattern = new RE2(R"(^([0-9]{1,5})-([0-9]{1,5})$)");
  return *pattern;
}

// A decimal integer: an optional "+" or "-", then one or more ASCII digits
// (leading zeros allowed) and nothing else; std::nullopt also on overflow.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars reads a "-" itself but not a "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

bool validAwgInteger(std::string_view value) {
  if (value.find_first_of("<> ") != std::string_view::npos) {
    return false;
  }
  const auto number = parseDecimal(value);
  return number && *number >= 0 && *number <= kMaxAwgInteger;
}

bool validAwgPacketTemplate(std::string_view value) {
  return value.starts_with('<') && value.ends_with('>');
}

bool validAwgKey(std::string_view value) {
  return RE2::FullMatch(value, keyPattern());
}

bool validAwgRange(std::string_view value) {
  re2::StringPiece low;
  re2::StringPiece high;
  // A single number is not a range; the bounds may be equal but not reversed.
  return RE2::FullMatch(value, rangePattern(), &low, &high) &&
         *parseDecimal(std::string_view(high)) >= *parseDecimal(std::string_view(low));
}

bool validAwgSwitch(std::string_view value) {
  return value == "on" || value == "off";
}

struct AwgKey {
  std::string_view name;
  bool (*valueRule)(std::string_view);
};

// The only keys besides PrivateKey and Address that [Interface] may carry.
constexpr std::array<AwgKey, 25> kAwgKeys = {{
    {"Jc", validAwgInteger},
    {"Jmin", validAwgInteger},
    {"Jmax", validAwgInteger},
    {"S1", validAwgInteger},
    {"S2", validAwgInteger},
    {"S3", validAwgInteger},
    {"S4", validAwgInteger},
    {"H1", validAwgInteger},
    {"H2", validAwgInteger},
    {"H3", validAwgInteger},
    {"H4", validAwgInteger},
    {"I1", validAwgPacketTemplate},
    {"I2", validAwgPacketTemplate},
    {"I3", validAwgPacketTemplate},
    {"I4", validAwgPacketTemplate},
    {"I5", validAwgPacketTemplate},
    {"HeaderProtectionKey", validAwgKey},
    {"RekeyTimeout", validAwgRange},
    {"RekeyAfterTime", validAwgRange},
    {"RejectAfterTime", validAwgRange},
    {"KeepaliveTimeout", validAwgRange},
    {"MaxHandshakeAttempts", validAwgRange},
    {"ContentPaddingAddition", validAwgRange},
    {"RandomTrailers", validAwgSwitch},
    {"DisableCookies", validAwgSwitch},
}};

constexpr std::array<std::string_view, 4> kPeerKeys = {"PublicKey", "Endpoint", "AllowedIPs",
                                                       "PersistentKeepalive"};

// The key = value lines of one section, in the order written.
struct Section {
  bool seen = false;
  std::vector<std::pair<std::string_view, std::string_view>> entries;

  const std::string_view* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) {
        return &v;
      }
    }
    return nullptr;
  }
  // A missing key reads as an empty value, which no rule accepts.
  std::string_view value(std::string_view key) const {
    const std::string_view* found = find(key);
    return found ? *found : std::string_view();
  }
};

struct ParsedProfile {
  Section interface;
  Section peer;
};

// Printable ASCII, tab and line feed: the only bytes a profile may hold.
// awg-quick reads the file with bash in the C locale, where white space is
// ASCII only; a byte this parser read one way and bash another (U+00A0
// before "[Peer]", U+2028 before a key, a carriage return) would let the two
// see different sections or keys in the same text. With these bytes alone
// both read every line alike, and the file is written exactly as received.
bool isProfileByte(char c) {
  return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n';
}

// The blanks around lines, keys and values: space and tab, which bash in the
// C locale strips there too (line feeds split the lines; no other white
// space gets past isProfileByte).
std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits the text into its two sections; std::nullopt when the text does not
// follow the line grammar.
std::optional<ParsedProfile> parseSections(std::string_view profile) {
  if (profile.empty() || profile.size() > kMaxProfileBytes ||
      !std::all_of(profile.begin(), profile.end(), isProfileByte)) {
    return std::nullopt;
  }
  ParsedProfile parsed;
  Section* current = nullptr;
  for (const std::string_view raw : split(profile, '\n')) {
    const std::string_view line = trimBlanks(raw);
    if (line.empty()) {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      // The name is compared as written: "[ Interface ]" and "[interface]"
      // are not the same section to this parser and are refused.
      const std::string_view name = line.substr(1, line.size() - 2);
      Section* section = name == "Interface" ? &parsed.interface
                         : name == "Peer"    ? &parsed.peer
                                             : nullptr;
      if (section == nullptr || section->seen) {
        return std::nullopt;
      }
      section->seen = true;
      current = section;
      continue;
    }
    const auto equals = line.find('=');
    if (current == nullptr || equals == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view key = trimBlanks(line.substr(0, equals));
    const std::string_view value = trimBlanks(line.substr(equals + 1));
    if (key.empty() || value.empty() || current->find(key) != nullptr) {
      return std::nullopt;
    }
    current->entries.emplace_back(key, value);
  }
  if (!parsed.interface.seen || !parsed.peer.seen) {
    return std::nullopt;
  }
  return parsed;
}

bool validInterface(const Section& interface) {
  if (!RE2::FullMatch(interface.value("PrivateKey"), keyPattern()) ||
      !validIPv4CIDR(interface.value("Address"))) {
    return false;
  }
  for (const auto& [key, value] : interface.entries) {
    if (key != "PrivateKey" && key != "Address" && !validAWGValue(key, value)) {
      return false;
    }
  }
  if (interface.find("HeaderProtectionKey") != nullptr) {
    for (std::string_view key : {"S1", "S2", "S3", "S4"}) {
      const auto padding = parseDecimal(interface.value(key));
      if (!padding || *padding < kMinProtectedPadding || *padding > kMaxAwgInteger) {
        return false;
      }
    }
  }
  return true;
}

bool validPeer(const Section& peer) {
  if (!RE2::FullMatch(peer.value("PublicKey"), keyPattern()) ||
      !validEndpoint(peer.value("Endpoint")) || peer.value("PersistentKeepalive") != "25" ||
      !validAllowedIPs(peer.value("AllowedIPs"))) {
    return false;
  }
  for (const auto& [key, value] : peer.entries) {
    if (std::find(kPeerKeys.begin(), kPeerKeys.end(), key) == kPeerKeys.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> validateProfile(std::string_view profile,
                                                        std::string_view dns) {
  const auto parsed = parseSections(profile);
  if (!parsed || !validInterface(parsed->interface) || !validPeer(parsed->peer)) {
    return std::nullopt;
  }
  return validateDnsList(dns);
}

// The DNS servers, in order and unchanged. Items are not stripped: the host
// sends the list without spaces, and anything else is refused.
std::optional<std::vector<std::string>> validateDnsList(std::string_view dns) {
  const std::vector<std::string_view> items = split(dns, ',');
  if (items.size() > kMaxDnsServers) {
    return std::nullopt;
  }
  std::vector<std::string> servers;
  for (std::string_view item : items) {
    const auto address = IpAddress::parse(item);
    if (!address || !address->asV4()) {
      return std::nullopt;
    }
    servers.emplace_back(item);
  }
  return servers;
}

bool validIPv4CIDR(std::string_view value) {
  // Only the canonical network text is accepted, so a host address carries
  // /32 and a mistyped prefix with host bits set is caught here.
  const auto network = IpNetwork::parseCidr(value);
  return network && network->address.isV4() && network->masked().toString() == value;
}

bool validAllowedIPs(std::string_view value) {
  const std::vector<std::string_view> items = split(value, ',');
  if (items.size() > kMaxAllowedIPs) {
    return false;
  }
  // The tunnel must carry all IPv4 traffic; a split tunnel would let traffic
  // bypass it.
  bool routesAllIPv4 = false;
  for (std::string_view rawItem : items) {
    const std::string_view item = trimBlanks(rawItem);
    const auto network = IpNetwork::parseCidr(item);
    if (!network || network->masked().toString() != item) {
      return false;
    }
    routesAllIPv4 = routesAllIPv4 || item == "0.0.0.0/0";
  }
  return routesAllIPv4;
}

bool validEndpoint(std::string_view value) {
  re2::StringPiece hostPiece;
  re2::StringPiece portPiece;
  if (!RE2::FullMatch(value, endpointPattern(), &hostPiece, &portPiece)) {
    return false;
  }
  const std::string_view host(hostPiece.data(), hostPiece.size());
  if (host.front() == '.' || host.back() == '.') {
    return false;
  }
  const auto port = parseDecimal(std::string_view(portPiece.data(), portPiece.size()));
  if (!port || *port < 1 || *port > 65535) {
    return false;
  }
  if (const auto address = IpAddress::parse(host); address && address->isV4()) {
    return true;
  }
  return RE2::FullMatch(host, hostnamePattern());
}

bool validAWGValue(std::string_view key, std::string_view value) {
  for (const AwgKey& awgKey : kAwgKeys) {
    if (awgKey.name == key) {
      return RE2::FullMatch(value, awgValuePattern()) && awgKey.valueRule(value);
    }
  }
  return false;
}

}  // namespace tarnivex::vpnd
