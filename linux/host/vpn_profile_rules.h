// The tunnel service's rules for the values the host writes into a tunnel
// profile. The service checks every profile it is handed and refuses all of
// it for one value it does not take; the host checks the same rules before
// it stores a profile, so that what it keeps is what the service will start
// and a bad provider answer is reported when it arrives, not at connect
// time. They mirror the service's validation, which the host does not link;
// the secret store's tests feed the same values to both, so the two cannot
// drift apart unnoticed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One of the 25 AmneziaWG parameter names the service knows, compared
// exactly.
bool IsAwgName(std::string_view name);

// Whether the service takes `text` as the value of the AmneziaWG parameter
// `name`: 1 to 512 characters of letters, digits, space and + / = < > . _ :
// -, then the rule of the name's kind. Integers (Jc, Jmin, Jmax, S1-S4,
// H1-H4) are decimal, with an optional sign and leading zeros, from 0 to
// 65535; packet templates (I1-I5) are enclosed in "<" and ">";
// HeaderProtectionKey is a key; ranges (the timeouts, MaxHandshakeAttempts,
// ContentPaddingAddition) are two runs of 1 to 5 digits joined by "-", the
// second not below the first; switches (RandomTrailers, DisableCookies) are
// "on" or "off". False for a name outside these 25.
bool IsAwgValue(std::string_view name, std::string_view text);

// The rules between the parameters, given as (name, value text) pairs that
// each passed IsAwgValue: no name appears twice, and with a
// HeaderProtectionKey each of S1, S2, S3 and S4 is present and at least 12.
// The service ties no other parameters together (a Jmin above Jmax, or two
// equal H values, pass there), and neither does this.
bool AwgParametersAgree(const std::vector<std::pair<std::string, std::string>>& parameters);

}  // namespace tarnivex::profile_rules
