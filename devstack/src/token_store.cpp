/*
 * Keeps access tokens and refresh tokens in two in-memory maps, tied together by a session number.
 * StartSession takes a new number and Rotate carries the old one on, both through Issue; AccountOf
 * looks up access tokens, and EndSession clears a session by its number. A session has at most one
 * refresh token at a time but may have several access tokens.
 */
#include "token_store.h"

#include <sys/random.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace tarnivex::devstack {

std::string RandomToken(std::string_view prefix) {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      throw std::runtime_error("no random bytes for a token");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token(prefix);
  unsigned bits = 0;
  int count = 0;
  // 32 bytes are 256 bits: 42 full six-bit characters with 4 bits over, which the step after the
  // loop pads with two zero bits into a 43rd. Bits shifted out at the top have already been
  // written.
  for (const unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      token += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) {
    token += kAlphabet[(bits << (6 - count)) & 0x3F];
  }
  return token;
}

TokenPair TokenStore::Issue(const std::string& accountId, std::uint64_t session,
                            std::chrono::milliseconds accessLifetime) {
  TokenPair pair{RandomToken("at_"), RandomToken("rt_")};
  access_[pair.accessToken] = AccessGrant{accountId, session, clock_.now() + accessLifetime};
  refresh_[pair.refreshToken] = RefreshGrant{accountId, session};
  return pair;
}

TokenPair TokenStore::StartSession(const std::string& accountId,
                                   std::chrono::milliseconds accessLifetime) {
  return Issue(accountId, nextSession_++, accessLifetime);
}

std::optional<RotatedSession> TokenStore::Rotate(const std::string& refreshToken,
                                                 std::chrono::milliseconds accessLifetime) {
  const auto found = refresh_.find(refreshToken);
  if (found == refresh_.end()) {
    return std::nullopt;
  }
  // Copied out because the erase destroys the entry, and Issue below still needs its account and
  // session.
  const RefreshGrant grant = found->second;
  refresh_.erase(found);
  return RotatedSession{grant.accountId, Issue(grant.accountId, grant.session, accessLifetime)};
}

std::optional<std::string> TokenStore::AccountOf(const std::string& accessToken) {
  const auto found = access_.find(accessToken);
  if (found == access_.end()) {
    return std::nullopt;
  }
  // At exactly expiresAt the token is already dead. Expired entries are not swept; one goes when
  // it is looked up.
  if (clock_.now() >= found->second.expiresAt) {
    access_.erase(found);
    return std::nullopt;
  }
  return found->second.accountId;
}

void TokenStore::EndSession(const std::string& refreshToken) {
  const auto found = refresh_.find(refreshToken);
  if (found == refresh_.end()) {
    return;
  }
  const std::uint64_t session = found->second.session;
  refresh_.erase(found);
  // Rotate leaves earlier access tokens in place, so more than one may carry this session number.
  std::erase_if(access_, [session](const auto& entry) { return entry.second.session == session; });
}

void TokenStore::ExpireAccessTokens() {
  access_.clear();
}

}  // namespace tarnivex::devstack
