/*
 * Parses IP addresses and CIDR networks, classifies and masks them, and writes them back as
 * canonical text. Parsing goes through inet_pton, so the bytes are in network order and every
 * later test can read the leading octet at index 0. An IPv4-mapped address stays stored as IPv6,
 * but the classifiers try asV4 first and so judge it by the IPv4 rules. Bytes an IPv4 address does
 * not use stay zero, which the defaulted equality relies on.
 */
#include "ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tarnivex::vpnd {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string hexWord(unsigned word) {
  char buffer[8];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, word, 16);
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which would silently cut the text at
  // an embedded NUL; anything long cannot be an address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(text);
  IpAddress result;
  if (copy.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, copy.c_str(), result.bytes_.data()) != 1) {
      return std::nullopt;
    }
    return result;
  }
  if (inet_pton(AF_INET6, copy.c_str(), result.bytes_.data()) != 1) {
    return std::nullopt;
  }
  result.v6_ = true;
  return result;
}

bool IpAddress::isV4Mapped() const {
  return v6_ && std::memcmp(bytes_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

std::optional<IpAddress> IpAddress::asV4() const {
  if (!v6_) {
    return *this;
  }
  if (!isV4Mapped()) {
    return std::nullopt;
  }
  // Starting from a fresh object leaves v6_ false and the other twelve bytes zero, so the result
  // equals the same address parsed from dotted text.
  IpAddress v4;
  std::memcpy(v4.bytes_.data(), bytes_.data() + 12, 4);
  return v4;
}

bool IpAddress::isLoopback() const {
  if (auto v4 = asV4()) {
    return v4->bytes_[0] == 127;
  }
  IpAddress one;
  one.v6_ = true;
  one.bytes_[15] = 1;
  return *this == one;
}

bool IpAddress::isMulticast() const {
  if (auto v4 = asV4()) {
    return (v4->bytes_[0] & 0xf0) == 0xe0;
  }
  return bytes_[0] == 0xff;
}

bool IpAddress::isLinkLocalUnicast() const {
  if (auto v4 = asV4()) {
    return v4->bytes_[0] == 169 && v4->bytes_[1] == 254;
  }
  // fe80::/10 fixes only the top two bits of the second byte, so fe80 through febf match.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::isLinkLocalMulticast() const {
  if (auto v4 = asV4()) {
    return v4->bytes_[0] == 224 && v4->bytes_[1] == 0 && v4->bytes_[2] == 0;
  }
  // Only the low nibble, the scope, is compared; the flag bits are ignored, so ff12:: matches as
  // well as ff02::.
  return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

IpAddress IpAddress::masked(int prefixLength) const {
  IpAddress result = *this;
  const int bytes = bitLength() / 8;
  for (int i = 0; i < bytes; ++i) {
    // Bits of byte i that survive. For an IPv4 /20, byte 2 keeps 4 and is masked with 0xf0, while
    // byte 3 gets -4 and is cleared.
    const int keep = prefixLength - i * 8;
    if (keep >= 8) {
      continue;
    }
    result.bytes_[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  return result;
}

std::string IpAddress::toString() const {
  if (!v6_ || isV4Mapped()) {
    const std::uint8_t* b = v6_ ? bytes_.data() + 12 : bytes_.data();
    std::string text = v6_ ? "::ffff:" : "";
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        text += '.';
      }
      text += std::to_string(b[i]);
    }
    return text;
  }
  std::array<unsigned, 8> words{};
  for (int i = 0; i < 8; ++i) {
    words[i] = (bytes_[2 * i] << 8) | bytes_[2 * i + 1];
  }
  // RFC 5952: compress the longest run of two or more zero words, the first
  // one when runs tie.
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) {
      ++j;
    }
    // The strict comparison lets the earlier run win a tie: 1:0:0:1:0:0:1:1 becomes 1::1:0:0:1:1.
    if (j - i > bestLength && j - i >= 2) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment steps over the last word of the run. Without a run, bestStart is
      // -1 and never matches.
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    text += hexWord(words[i]);
  }
  return text;
}

std::optional<IpNetwork> IpNetwork::parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto address = IpAddress::parse(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  // Three digits at most keep the number far from overflow; "0" passes, "08" does not.
  if (!address || digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  // from_chars would take "-0" as zero; the length is unsigned decimal.
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  int length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size() || length < 0 ||
      length > address->bitLength()) {
    return std::nullopt;
  }
  return IpNetwork{*address, length};
}

std::string IpNetwork::toString() const {
  return address.toString() + "/" + std::to_string(prefixLength);
}

}  // namespace tarnivex::vpnd
