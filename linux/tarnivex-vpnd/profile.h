// Validation of the tunnel profile text and the DNS list before either is
// written to disk or handed to awg-quick with full privileges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnivex::vpnd {

// The one error validation reports; it never says which rule failed.
inline constexpr std::string_view kErrInvalidProfile = "invalid tunnel profile";

// The DNS servers of `dns`, in order and unchanged, when both texts are
// acceptable; std::nullopt (errInvalidProfile) otherwise.
std::optional<std::vector<std::string>> validateProfile(std::string_view profile,
                                                        std::string_view dns);

// The DNS list alone: 1 to 4 comma-separated IPv4 addresses (or their
// IPv4-mapped form), in order and unchanged.
std::optional<std::vector<std::string>> validateDnsList(std::string_view dns);

// Value rules, exposed for tests.
bool validIPv4CIDR(std::string_view value);
bool validAllowedIPs(std::string_view value);
bool validEndpoint(std::string_view value);
// False also for a key outside the AmneziaWG key table.
bool validAWGValue(std::string_view key, std::string_view value);

}  // namespace tarnivex::vpnd
