// The value rules of the stand-in: the sign-in form's rules for a new
// account, WireGuard keys, and the addresses its options name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::devstack {

// Without surrounding ASCII white space.
std::string TrimWhitespace(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// ^[A-Za-z0-9_]{3,32}$ on the trimmed name.
bool IsValidUsername(std::string_view trimmed);
// ^[^\s@]+@[^\s@]+\.[^\s@]+$ on the trimmed address (empty is "none", not
// this rule's business).
bool IsValidEmail(std::string_view trimmed);
// 12 to 128 UTF-16 code units, on the password as sent.
bool IsValidPassword(std::string_view password);
// Length in UTF-16 code units of valid UTF-8 text.
std::size_t Utf16Length(std::string_view utf8);

// Canonical Base64 of 32 bytes, as WireGuard prints keys.
bool IsValidPublicKey(std::string_view key);
// host:port with an IPv4 address or host name and a port of 1 to 65535.
bool IsValidEndpoint(std::string_view endpoint);
// A name for an interface or a network namespace: letters, digits, _ . -
bool IsValidDeviceName(std::string_view name, std::size_t maxLength);

// Dotted IPv4 without leading zeros.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
std::string FormatIpv4(std::uint32_t address);

}  // namespace tarnivex::devstack
