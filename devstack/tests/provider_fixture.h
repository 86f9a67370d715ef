// The provider in this process, on the default main context, with a node
// that records what it is asked and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "provider.h"

namespace tarnivex::devstack::testing {

class RecordingNode : public NodeControl {
 public:
  struct Call {
    std::string action;  // "add" or "remove"
    std::string publicKey;
    std::string address;  // adds only
    bool operator==(const Call&) const = default;
  };

  NodeResult AddPeer(const std::string& publicKey, const std::string& address) override;
  NodeResult RemovePeer(const std::string& publicKey) override;

  std::vector<Call> calls;
  bool refuseAdds = false;
  bool refuseRemoves = false;
};

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // 2024-05-01T09:30:00Z
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1714555800)};
  Clock clock();
};

// A WireGuard-shaped key, distinct for each n.
std::string TestKey(int n);

class ProviderTest : public ::testing::Test {
 protected:
  // Delays long enough that nothing moves on its own during a test.
  static ProviderSettings StillSettings();
  // Millisecond delays, for tests that watch the states move.
  static ProviderSettings QuickSettings();

  void Start(ProviderSettings settings = StillSettings());

  Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& accessToken = "");
  Json CallJson(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& accessToken = "");
  Response Control(const std::string& path, const Json& body);

  TokenPair SignIn(const std::string& username);
  // Registers an account, which has no access until the access delay.
  void RegisterAccount(const std::string& username);
  std::string RegisterDevice(const std::string& accessToken, const std::string& publicKey);
  std::string StateOf(const std::string& accessToken, const std::string& deviceId);

  RecordingNode node_;
  FakeClock clock_;
  std::unique_ptr<Provider> provider_;
};

// A failed expectation shows the answer.
std::string Describe(const Response& response);

}  // namespace tarnivex::devstack::testing
