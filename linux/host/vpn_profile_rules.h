// The tunnel service's rules for the values the host writes into a tunnel
// profile. The service checks every profile it is handed and refuses all of
// it for one value it does not take; the host checks the same rules before
// it stores a profile, so that what it keeps is what the service will start
// and a bad provider answer is reported when it arrives, not at connect
// time. They mirror the service's validation, which the host does not link;
// the secret store's tests feed the same values to both, so the two cannot
// drift apart unnoticed.
#pragma once

#include <string_view>

namespace tarnivex::profile_rules {

// Canonical Base64 of a 32-byte key: 44 characters, the 43rd carrying two
// zero bits, one "=" at the end.
bool IsKey(std::string_view text);

// A dotted-quad IPv4 address without leading zeros or any other form.
bool IsIpv4Address(std::string_view text);

// "address/prefix": an IPv4 address and a prefix of 0 to 32 written without
// leading zeros. The address may have bits set past the prefix.
bool IsIpv4Cidr(std::string_view text);

// The canonical text of an IPv4 network, which is what the service takes
// as an interface address or a route: IsIpv4Cidr with no address bit set
// past the prefix. 10.8.0.5/32 and 10.8.0.0/24 pass; 10.8.0.5/24 does not.
bool IsIpv4Network(std::string_view text);

// "host:port" where the host is 1 to 253 characters of dot-separated labels
// (1 to 63 letters, digits or hyphens, not beginning or ending with a
// hyphen) and the port 1 to 5 digits. The port's value is not looked at:
// the caller reports a port out of range apart.
bool IsEndpointShape(std::string_view text);

}  // namespace tarnivex::profile_rules
