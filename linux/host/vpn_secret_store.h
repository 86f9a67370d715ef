// The device's identity key and the tunnel profile, kept per environment in
// the user's login keyring through libsecret. Every operation blocks on the
// secret service and throws std::runtime_error whose text is the Spanish
// message the user sees.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "value.h"

namespace tarnivex {

// A failure of the keyring or of the key tool. what() is the Spanish text
// the user sees, which cannot say why; cause() says it, in English, for the
// log: the error the keyring or GLib gave, or how the tool ended. Never a
// key, a profile or the tool's output.
class SecretStoreError : public std::runtime_error {
 public:
  SecretStoreError(const char* message, std::string cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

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

}  // namespace detail

}  // namespace tarnivex
