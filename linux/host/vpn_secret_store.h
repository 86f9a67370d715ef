// The device's identity key and the tunnel profile, kept per environment in
// the user's login keyring through libsecret. Every operation blocks on the
// secret service and throws std::runtime_error whose text is the Spanish
// message the user sees.
#pragma once

#include <string>
#include <vector>

#include "value.h"

namespace tarnivex {

// What the tunnel is started with. Plain data: its destruction does not wipe
// `configuration` (it holds the private key), the caller does.
struct TunnelProfile {
  std::string configuration;
  std::vector<std::string> dns_servers;
};

// The device's public key, creating and storing the key pair on first use.
std::string GetOrCreatePublicKey(const std::string& environment);
// Forgets the profile, then the identity.
void ClearIdentity(const std::string& environment);

// Builds the profile from the `saveProfile` argument map and the stored
// identity and stores it, replacing the earlier one only when it is valid.
void SaveTunnelProfile(const std::string& environment, const engine::Value& parameters);
TunnelProfile ReadTunnelProfile(const std::string& environment);
// Whether a profile item exists; its content is not examined.
bool HasTunnelProfile(const std::string& environment);

// The pure pieces, open to tests only.
namespace detail {

// The profile text for `parameters` and `private_key`; the DNS servers go to
// `dns_servers`. The caller wipes the result.
std::string BuildConfiguration(const engine::Value& parameters, const std::string& private_key,
                               std::vector<std::string>& dns_servers);
bool IsIpv4Cidr(const std::string& text);

}  // namespace detail

}  // namespace tarnivex
