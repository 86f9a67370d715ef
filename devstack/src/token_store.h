// Sessions and their tokens. An access token lives for the lifetime it was
// issued with; a refresh token is good for exactly one refresh, which hands
// out the session's next pair; logout ends the session with all its tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.h"

namespace tarnivex::devstack {

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
};

struct RotatedSession {
  std::string accountId;
  TokenPair tokens;
};

class TokenStore {
 public:
  explicit TokenStore(const Clock& clock) : clock_(clock) {}

  TokenPair StartSession(const std::string& accountId, std::chrono::milliseconds accessLifetime);
  // Uses the refresh token up; nothing when it is unknown or already used.
  std::optional<RotatedSession> Rotate(const std::string& refreshToken,
                                       std::chrono::milliseconds accessLifetime);
  // The account behind a live access token.
  std::optional<std::string> AccountOf(const std::string& accessToken);
  void EndSession(const std::string& refreshToken);
  // Every access token issued so far stops working; refresh tokens stay.
  void ExpireAccessTokens();

 private:
  struct AccessGrant {
    std::string accountId;
    std::uint64_t session;
    std::chrono::steady_clock::time_point expiresAt;
  };
  struct RefreshGrant {
    std::string accountId;
    std::uint64_t session;
  };

  TokenPair Issue(const std::string& accountId, std::uint64_t session,
                  std::chrono::milliseconds accessLifetime);

  const Clock& clock_;
  std::unordered_map<std::string, AccessGrant> access_;
  std::unordered_map<std::string, RefreshGrant> refresh_;
  std::uint64_t nextSession_ = 1;
};

// An opaque random token: the prefix, then 32 random bytes in URL-safe
// Base64. Also the challenge token of a staff sign-in.
std::string RandomToken(std::string_view prefix);

}  // namespace tarnivex::devstack
