#include "vpn_profile_rules.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>

namespace tarnivex::profile_rules {
namespace {

// Built before main and only read afterwards, so any thread may use them.
const std::regex kKey{"[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="};
const std::regex kEndpoint{"([A-Za-z0-9.-]{1,253}):([0-9]{1,5})"};
const std::regex kPrefix{"[0-9]{1,2}"};

// The longest text each pattern can match. Longer input is refused before
// the regex engine sees it: libstdc++'s matcher recurses per character and
// a hostile megabyte would exhaust the stack.
constexpr std::size_t kKeyLength = 44;
constexpr std::size_t kMaxEndpointLength = 253 + 1 + 5;
constexpr std::size_t kMaxPrefixLength = 2;
constexpr std::size_t kMaxLabelLength = 63;

bool FullMatch(std::string_view text, const std::regex& pattern, std::size_t max_length) {
  return text.size() <= max_length && std::regex_match(text.begin(), text.end(), pattern);
}

bool IsAsciiAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One label of a host name: 1 to 63 letters, digits or hyphens, with a
// letter or digit at either end. A dotted IPv4 address is four such labels.
bool IsHostLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelLength && IsAsciiAlphanumeric(label.front()) &&
         IsAsciiAlphanumeric(label.back()) && std::all_of(label.begin(), label.end(), [](char c) {
           return IsAsciiAlphanumeric(c) || c == '-';
         });
}

}  // namespace

bool IsKey(std::string_view text) {
  return FullMatch(text, kKey, kKeyLength);
}

bool IsIpv4Address(std::string_view text) {
  // The parser reads a C string; an embedded NUL would hide a tail.
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(std::string(text).c_str());
  return address && g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4;
}

bool IsIpv4Cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  if (!IsIpv4Address(text.substr(0, slash))) {
    return false;
  }
  const std::string prefix(text.substr(slash + 1));
  if (!FullMatch(prefix, kPrefix, kMaxPrefixLength)) {
    return false;
  }
  const int length = std::stoi(prefix);
  return length <= 32 && std::to_string(length) == prefix;
}

bool IsIpv4Network(std::string_view text) {
  if (!IsIpv4Cidr(text)) {
    return false;
  }
  const std::size_t slash = text.find('/');
  const int length = std::stoi(std::string(text.substr(slash + 1)));
  g_autoptr(GInetAddress) address =
      g_inet_address_new_from_string(std::string(text.substr(0, slash)).c_str());
  const guint8* bytes = g_inet_address_to_bytes(address);
  for (int bit = length; bit < 32; ++bit) {
    if (bytes[bit / 8] & (0x80u >> (bit % 8))) {
      return false;
    }
  }
  return true;
}

bool IsEndpointShape(std::string_view text) {
  if (!FullMatch(text, kEndpoint, kMaxEndpointLength)) {
    return false;
  }
  std::string_view host = text.substr(0, text.rfind(':'));
  for (;;) {
    const std::size_t dot = host.find('.');
    if (!IsHostLabel(host.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    host.remove_prefix(dot + 1);
  }
}

}  // namespace tarnivex::profile_rules
