// Fuzzes the validation of the tunnel profile and the DNS list, the texts the
// service writes to disk and hands to awg-quick as root.
//
// Input: profile, separator, DNS list. The second text is also fed to each
// value rule on its own, so that the rules get inputs that never made it past
// the line grammar.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "ip_address.h"
#include "profile.h"

namespace tarnivex::vpnd {
namespace {

constexpr std::size_t kMaxProfileBytes = 16384;

// Written out here rather than taken from text.h, so that a fault in the
// shared helper cannot hide behind the same fault in the check.
std::vector<std::string_view> commaSplit(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The DNS servers come back in order and unchanged: exactly the items of the
// comma-separated list, one to four IPv4 addresses.
void checkDnsList(std::string_view dns) {
  const auto servers = validateDnsList(dns);
  if (!servers) {
    return;
  }
  const std::vector<std::string_view> items = commaSplit(dns);
  FUZZ_CHECK(servers->size() >= 1 && servers->size() <= 4);
  FUZZ_CHECK(servers->size() == items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK((*servers)[i] == items[i]);
    const auto address = IpAddress::parse(items[i]);
    FUZZ_CHECK(address && address->asV4());
  }
}

void checkValidation(std::string_view profile, std::string_view dns) {
  const auto servers = validateProfile(profile, dns);
  if (!servers) {
    return;
  }
  FUZZ_CHECK(!profile.empty() && profile.size() <= kMaxProfileBytes);
  // Only bytes that bash in the C locale reads as this parser does.
  FUZZ_CHECK(std::all_of(profile.begin(), profile.end(),
                         [](char c) { return (c >= ' ' && c <= '~') || c == '\t' || c == '\n'; }));
  FUZZ_CHECK(profile.find("[Interface]") != std::string_view::npos);
  FUZZ_CHECK(profile.find("[Peer]") != std::string_view::npos);
  // The servers are those of the DNS list on its own, and whether the profile
  // passes does not depend on which good DNS list comes with it.
  FUZZ_CHECK(validateDnsList(dns) == servers);
  FUZZ_CHECK(validateProfile(profile, "1.1.1.1").has_value());
}

void checkAddressRules(std::string_view value) {
  const bool cidr = validIPv4CIDR(value);
  if (cidr) {
    const auto network = IpNetwork::parseCidr(value);
    FUZZ_CHECK(network && network->address.isV4());
    FUZZ_CHECK(network->masked() == *network && network->toString() == value);
  }
  const bool allowed = validAllowedIPs(value);
  if (allowed) {
    FUZZ_CHECK(value.find("0.0.0.0/0") != std::string_view::npos);
    FUZZ_CHECK(std::count(value.begin(), value.end(), ',') < 16);
  }
  // A single canonical IPv4 network routes all IPv4 traffic only when it is
  // the whole address space.
  if (cidr) {
    FUZZ_CHECK(allowed == (value == "0.0.0.0/0"));
  }
}

void checkEndpointRule(std::string_view value) {
  if (!validEndpoint(value)) {
    return;
  }
  const std::size_t colon = value.rfind(':');
  FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
  const std::string_view port = value.substr(colon + 1);
  FUZZ_CHECK(allDigits(port) && port.size() <= 5);
  const unsigned number = std::stoul(std::string(port));
  FUZZ_CHECK(number >= 1 && number <= 65535);
  const std::string_view host = value.substr(0, colon);
  FUZZ_CHECK(host.find_first_of(" \t\n:/[]") == std::string_view::npos);
  FUZZ_CHECK(host.front() != '.' && host.back() != '.');
}

// AmneziaWG keys that share one value rule: a key given the wrong rule in the
// table shows up as a disagreement within its group.
constexpr std::array<std::string_view, 11> kIntegerKeys = {"Jc", "Jmin", "Jmax", "S1", "S2", "S3",
                                                           "S4", "H1",   "H2",   "H3", "H4"};
constexpr std::array<std::string_view, 5> kTemplateKeys = {"I1", "I2", "I3", "I4", "I5"};
constexpr std::array<std::string_view, 6> kRangeKeys = {
    "RekeyTimeout",     "RekeyAfterTime",       "RejectAfterTime",
    "KeepaliveTimeout", "MaxHandshakeAttempts", "ContentPaddingAddition"};
constexpr std::array<std::string_view, 2> kSwitchKeys = {"RandomTrailers", "DisableCookies"};
// Keys of the profile that are not AmneziaWG keys, and near misses.
constexpr std::array<std::string_view, 8> kOtherKeys = {
    "PrivateKey", "Address", "PublicKey", "Endpoint", "AllowedIPs", "jc", "J", ""};

template <std::size_t N>
bool groupVerdict(const std::array<std::string_view, N>& keys, std::string_view value) {
  const bool verdict = validAWGValue(keys[0], value);
  for (std::string_view key : keys) {
    FUZZ_CHECK(validAWGValue(key, value) == verdict);
  }
  return verdict;
}

void checkAmneziaRules(std::string_view value) {
  // Every group is judged, so no short cut skips a consistency check.
  const bool verdicts[] = {groupVerdict(kIntegerKeys, value), groupVerdict(kTemplateKeys, value),
                           groupVerdict(kRangeKeys, value), groupVerdict(kSwitchKeys, value),
                           validAWGValue("HeaderProtectionKey", value)};
  const bool anyValid =
      std::any_of(std::begin(verdicts), std::end(verdicts), [](bool v) { return v; });
  if (validAWGValue("I1", value)) {
    FUZZ_CHECK(value.starts_with('<') && value.ends_with('>'));
  }
  if (validAWGValue("RandomTrailers", value)) {
    FUZZ_CHECK(value == "on" || value == "off");
  }
  if (validAWGValue("Jc", value)) {
    const bool signed_ = value.starts_with('+') || value.starts_with('-');
    const std::string_view digits = value.substr(signed_ ? 1 : 0);
    FUZZ_CHECK(allDigits(digits));
  }
  if (validAWGValue("RekeyTimeout", value)) {
    const std::size_t dash = value.find('-');
    FUZZ_CHECK(dash != std::string_view::npos && allDigits(value.substr(0, dash)) &&
               allDigits(value.substr(dash + 1)));
  }
  // Every value that some rule accepts fits the line: no line breaks, no NUL.
  if (anyValid) {
    FUZZ_CHECK(!value.empty() && value.size() <= 512);
    FUZZ_CHECK(value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos);
  }
  for (std::string_view key : kOtherKeys) {
    FUZZ_CHECK(!validAWGValue(key, value));
  }
}

}  // namespace
}  // namespace tarnivex::vpnd

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnivex;
  const auto texts = fuzz::splitInput(fuzz::asText(data, size), 2);
  vpnd::checkValidation(texts[0], texts[1]);
  vpnd::checkDnsList(texts[1]);
  vpnd::checkAddressRules(texts[1]);
  vpnd::checkEndpointRule(texts[1]);
  vpnd::checkAmneziaRules(texts[1]);
  return 0;
}
