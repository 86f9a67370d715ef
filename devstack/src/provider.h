// The provider stand-in: accounts, sessions, access grants and devices in
// memory, answering the client's /v1 routes as a careful provider would,
// plus a control surface for tests and the developer.
//
// Everything runs on one GLib main context; the delays are timers on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "device_fleet.h"
#include "http_message.h"
#include "node_control.h"
#include "timer_set.h"
#include "token_store.h"

namespace tarnivex::devstack {

// The password of every demo account.
inline constexpr char kDemoPassword[] = "tarnivex-demo";

struct TunnelSettings {
  std::string endpoint = "127.0.0.1:51820";
  // A placeholder: a stand-in with a real node is given that node's key.
  std::string serverPublicKey = "dGFybml2ZXggZGV2c3RhY2sgbm9kZSBrZXkgMDAwMCE=";
  std::uint32_t addressPoolStart = (10u << 24) | (66u << 16) | 2u;  // 10.66.0.2
  std::vector<std::string> dnsServers = {"10.66.0.1"};
  // Values plain WireGuard tolerates: no junk packets, no padding, the
  // standard message types.
  Json awgParameters = Json{{"Jc", 0}, {"Jmin", 0}, {"Jmax", 0}, {"S1", 0}, {"S2", 0},
                            {"H1", 1}, {"H2", 2},   {"H3", 3},   {"H4", 4}};
};

struct ProviderSettings {
  std::chrono::milliseconds accessDelay{8000};  // a new account waits this long for access
  std::chrono::milliseconds provisioningDelay{2000};
  std::chrono::milliseconds revokeDelay{2000};
  std::chrono::milliseconds accessTokenLifetime{std::chrono::minutes(15)};
  NodeMode node = NodeMode::kUp;
  TunnelSettings tunnel;
};

struct Account {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::string password;
  std::vector<std::string> roles;
  bool answersWithChallenge = false;  // staff: sign-in needs a second factor
  bool hasAccess = false;
  // Without access, GET /access answers 403 NO_ENTITLEMENT instead of 204.
  bool refusesWithoutAccess = false;
  std::chrono::system_clock::time_point grantedAt;
  int deviceLimit = 3;
  TimerSet::Id accessTimer = 0;
};

// The /v1 routes the client calls.
enum class ApiRoute {
  kRegister,
  kLogin,
  kRefresh,
  kMe,
  kLogout,
  kAccess,
  kCreateDevice,
  kListDevices,
  kGetDevice,
  kBindDevice,
  kDeleteDevice,
};

class Provider {
 public:
  using Log = std::function<void(const std::string&)>;

  Provider(ProviderSettings settings, NodeControl& node, Clock clock = {}, Log log = {});
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  Response Handle(const Request& request);

  const Account* FindAccount(const std::string& username) const;
  const DeviceFleet& devices() const { return fleet_; }

 private:
  struct RouteMatch {
    ApiRoute route;
    std::string name;  // e.g. "GET /v1/devices/{id}", what a fault names
    bool bearer;
    std::string deviceId;
  };
  struct Fault {
    std::optional<int> status;
    std::optional<std::string> code;
    std::chrono::milliseconds stall{0};
    int remaining = 1;
  };

  static std::optional<RouteMatch> MatchRoute(const Request& request, bool* pathKnown);
  static bool IsRouteName(const std::string& name);

  Response HandleApi(const Request& request);
  Response Dispatch(const RouteMatch& match, const Request& request);
  Account& Authenticate(const Request& request);
  Account& Register(const Request& request);
  const Device& CreateDevice(Account& account, const Request& request);

  Response HandleControl(const Request& request);
  Response ForgotPasswordPage(const Request& request) const;

  Account& AddAccount(const std::string& username, const std::string& email,
                      const std::string& password, std::vector<std::string> roles);
  Account* AccountById(const std::string& id);
  Account& RequireAccount(const std::string& username);
  void Grant(Account& account);
  const Device& OwnDevice(const Account& account, const std::string& deviceId) const;
  Json AccountJson(const Account& account) const;
  Json DeviceRecordJson(const Device& device) const;
  Json DeviceStatusJson(const Device& device) const;
  Json StateJson() const;
  void SeedDemoAccounts();

  ProviderSettings settings_;
  Clock clock_;
  Log log_;
  TokenStore tokens_;
  DeviceFleet fleet_;
  std::vector<std::unique_ptr<Account>> accounts_;
  std::map<std::string, Fault> faults_;  // by route name
  TimerSet timers_;                      // last: goes first
};

// ISO 8601 in UTC with milliseconds, e.g. 2024-05-01T09:30:00.250Z.
std::string IsoUtc(std::chrono::system_clock::time_point time);

}  // namespace tarnivex::devstack
