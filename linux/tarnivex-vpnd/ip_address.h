// IP addresses and networks as the service reads them from profiles and from
// `ip` output: strict parsing (no zones, no leading zeros) and canonical text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::vpnd {

class IpAddress {
 public:
  // A dotted IPv4 address or an IPv6 address without zone.
  static std::optional<IpAddress> parse(std::string_view text);

  bool isV4() const { return !v6_; }
  bool isV6() const { return v6_; }
  // ::ffff:a.b.c.d
  bool isV4Mapped() const;
  // The address as IPv4 when it has an IPv4 form (IPv4, or IPv4-mapped IPv6).
  std::optional<IpAddress> asV4() const;
  int bitLength() const { return v6_ ? 128 : 32; }

  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool isLinkLocalMulticast() const;

  // The address with every bit past `prefixLength` cleared.
  IpAddress masked(int prefixLength) const;
  // Canonical text: dotted quad, or RFC 5952 for IPv6.
  std::string toString() const;

  bool operator==(const IpAddress&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

struct IpNetwork {
  IpAddress address;  // as written: host bits are kept
  int prefixLength = 0;

  // CIDR notation "address/length"; the length is decimal without sign or
  // leading zeros and at most the address's bit length.
  static std::optional<IpNetwork> parseCidr(std::string_view text);

  IpNetwork masked() const { return {address.masked(prefixLength), prefixLength}; }
  std::string toString() const;
  bool operator==(const IpNetwork&) const = default;
};

}  // namespace tarnivex::vpnd
