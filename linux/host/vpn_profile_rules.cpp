#include "vpn_profile_rules.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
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

constexpr std::size_t kMaxAwgValueLength = 512;
constexpr std::size_t kMaxRangeBoundDigits = 5;
constexpr int kMaxAwgInteger = 65535;
// The smallest padding (S1 to S4) the service takes with header protection.
constexpr int kMinProtectedPadding = 12;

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

bool IsAwgCharacter(char c) {
  return IsAsciiAlphanumeric(c) || std::string_view("+/=<> ._:-").find(c) != std::string_view::npos;
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a run of digits, or -1 above 65535. Leading zeros add
// nothing, so a run of any length is read without overflow.
int SmallValue(std::string_view digits) {
  int value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMaxAwgInteger) {
      return -1;
    }
  }
  return value;
}

// A decimal integer from 0 to 65535, with an optional sign ("-0" is zero).
bool IsAwgInteger(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (!IsDigits(text)) {
    return false;
  }
  const int value = SmallValue(text);
  return value == 0 || (value > 0 && !negative);
}

bool IsAwgPacketTemplate(std::string_view text) {
  return text.starts_with('<') && text.ends_with('>');
}

// Two runs of 1 to 5 digits joined by "-", the second not below the first;
// the bounds are not held to 65535.
bool IsAwgRange(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return false;
  }
  const std::string_view low = text.substr(0, dash);
  const std::string_view high = text.substr(dash + 1);
  return IsDigits(low) && IsDigits(high) && low.size() <= kMaxRangeBoundDigits &&
         high.size() <= kMaxRangeBoundDigits &&
         std::stoi(std::string(high)) >= std::stoi(std::string(low));
}

bool IsAwgSwitch(std::string_view text) {
  return text == "on" || text == "off";
}

struct AwgParameter {
  std::string_view name;
  bool (*value_rule)(std::string_view);
};

constexpr std::array<AwgParameter, 25> kAwgParameters = {{
    {"Jc", IsAwgInteger},
    {"Jmin", IsAwgInteger},
    {"Jmax", IsAwgInteger},
    {"S1", IsAwgInteger},
    {"S2", IsAwgInteger},
    {"S3", IsAwgInteger},
    {"S4", IsAwgInteger},
    {"H1", IsAwgInteger},
    {"H2", IsAwgInteger},
    {"H3", IsAwgInteger},
    {"H4", IsAwgInteger},
    {"I1", IsAwgPacketTemplate},
    {"I2", IsAwgPacketTemplate},
    {"I3", IsAwgPacketTemplate},
    {"I4", IsAwgPacketTemplate},
    {"I5", IsAwgPacketTemplate},
    {"HeaderProtectionKey", IsKey},
    {"ContentPaddingAddition", IsAwgRange},
    {"RekeyAfterTime", IsAwgRange},
    {"RekeyTimeout", IsAwgRange},
    {"RejectAfterTime", IsAwgRange},
    {"KeepaliveTimeout", IsAwgRange},
    {"MaxHandshakeAttempts", IsAwgRange},
    {"RandomTrailers", IsAwgSwitch},
    {"DisableCookies", IsAwgSwitch},
}};

const AwgParameter* FindAwgParameter(std::string_view name) {
  for (const AwgParameter& parameter : kAwgParameters) {
    if (parameter.name == name) {
      return &parameter;
    }
  }
  return nullptr;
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

bool IsAwgName(std::string_view name) {
  return FindAwgParameter(name) != nullptr;
}

bool IsAwgValue(std::string_view name, std::string_view text) {
  const AwgParameter* parameter = FindAwgParameter(name);
  return parameter && !text.empty() && text.size() <= kMaxAwgValueLength &&
         std::all_of(text.begin(), text.end(), IsAwgCharacter) && parameter->value_rule(text);
}

bool AwgParametersAgree(const std::vector<std::pair<std::string, std::string>>& parameters) {
  // The value each name was given, by its place in the table.
  std::array<const std::string*, kAwgParameters.size()> values{};
  for (const auto& [name, text] : parameters) {
    const AwgParameter* parameter = FindAwgParameter(name);
    if (parameter == nullptr) {
      return false;
    }
    const std::string*& value = values[static_cast<std::size_t>(parameter - kAwgParameters.data())];
    if (value != nullptr) {
      return false;
    }
    value = &text;
  }
  const auto value_of = [&](std::string_view name) {
    return values[static_cast<std::size_t>(FindAwgParameter(name) - kAwgParameters.data())];
  };
  if (value_of("HeaderProtectionKey") == nullptr) {
    return true;
  }
  for (const std::string_view padding : {"S1", "S2", "S3", "S4"}) {
    const std::string* text = value_of(padding);
    if (text == nullptr) {
      return false;
    }
    // An integer from 0 to 65535 already, so a sign is "+" or the "-" of a
    // zero.
    std::string_view digits = *text;
    if (digits.starts_with('+') || digits.starts_with('-')) {
      digits.remove_prefix(1);
    }
    if (SmallValue(digits) < kMinProtectedPadding) {
      return false;
    }
  }
  return true;
}

}  // namespace tarnivex::profile_rules
