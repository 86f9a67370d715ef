/*
 * Holds stateless checks and conversions on text. The fixed-form checks match the whole text
 * against an RE2 pattern compiled once, on first use; IsValidEndpoint adds a port range and reuses
 * ParseIpv4. The username and email checks do not trim, so surrounding spaces make them fail.
 */
#include "validators.h"

#include <re2/re2.h>

#include <charconv>

namespace tarnivex::devstack {

namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

const RE2& UsernamePattern() {
  static const RE2 pattern("^[A-Za-z0-9_]{3,32}$");
  return pattern;
}

const RE2& EmailPattern() {
  static const RE2 pattern(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  return pattern;
}

// 32 bytes in Base64 take 43 characters and one "=". The 43rd carries only 4 bits, so its low two
// bits must be zero, which leaves 16 characters, such as A (0), E (4) and 8 (60).
const RE2& KeyPattern() {
  static const RE2 pattern("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$");
  return pattern;
}

const RE2& EndpointPattern() {
  static const RE2 pattern("^([A-Za-z0-9.-]{1,253}):([0-9]{1,5})$");
  return pattern;
}

// Each label has 1 to 63 characters: one at either end plus up to 61 between, and only those
// between may be hyphens.
const RE2& HostnamePattern() {
  static const RE2 pattern(
      "(?i)^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$");
  return pattern;
}

}  // namespace

std::string TrimWhitespace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsAsciiSpace(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

bool IsValidUsername(std::string_view trimmed) {
  return RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), UsernamePattern());
}

bool IsValidEmail(std::string_view trimmed) {
  return RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), EmailPattern());
}

// Counts from lead bytes alone, without checking that the text is valid UTF-8: the bytes C3 A9
// give 1, and F0 9F 98 80 give 2.
std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) {
      continue;  // continuation byte
    }
    // A four-byte sequence lies beyond the BMP: a surrogate pair.
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The limits are in UTF-16 units, so six characters beyond the BMP already make 12 and pass.
bool IsValidPassword(std::string_view password) {
  const std::size_t units = Utf16Length(password);
  return units >= 12 && units <= 128;
}

bool IsValidPublicKey(std::string_view key) {
  return RE2::FullMatch(re2::StringPiece(key.data(), key.size()), KeyPattern());
}

bool IsValidEndpoint(std::string_view endpoint) {
  std::string host;
  std::string port;
  if (!RE2::FullMatch(re2::StringPiece(endpoint.data(), endpoint.size()), EndpointPattern(), &host,
                      &port)) {
    return false;
  }
  int number = 0;
  // The pattern allows at most five digits, so the number cannot exceed 99999 and the conversion
  // cannot overflow an int.
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (number < 1 || number > 65535) {
    return false;
  }
  return ParseIpv4(host).has_value() || RE2::FullMatch(host, HostnamePattern());
}

// The length is in bytes, which equals characters for a name that passes, as only ASCII is
// allowed.
bool IsValidDeviceName(std::string_view name, std::size_t maxLength) {
  if (name.empty() || name.size() > maxLength || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!allowed) {
      return false;
    }
  }
  return name.front() != '-';
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that remains, so in "1.2.3.4.5" it is "4.5", where from_chars stops
    // at the dot and the text is refused.
    const std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3) {
      return std::nullopt;
    }
    const std::string_view digits = text.substr(0, end);
    if (digits.size() > 1 && digits.front() == '0') {
      return std::nullopt;
    }
    unsigned value = 0;
    const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || last != digits.data() + digits.size() || value > 255) {
      return std::nullopt;
    }
    address = (address << 8) | value;
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return address;
}

std::string FormatIpv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace tarnivex::devstack
