// The records the client reads from the provider API's JSON answers. Readers
// are lenient about missing members (fixed defaults) and strict about types:
// a member present with the wrong JSON type throws RecordTypeError.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_value.h"
#include "value.h"

namespace tarnivex::client {

// A member of an API answer had the wrong JSON type. Deliberately not an
// ApiException: callers treat it like any other unexpected failure.
class RecordTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device states the client knows; `state` texts are compared exactly.
namespace device_state {
inline constexpr std::string_view kPending = "PENDING";
inline constexpr std::string_view kProvisioning = "PROVISIONING";
inline constexpr std::string_view kActive = "ACTIVE";
inline constexpr std::string_view kRevoking = "REVOKING";
inline constexpr std::string_view kRevoked = "REVOKED";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kNone = "NONE";
inline constexpr std::string_view kUnknown = "UNKNOWN";
}  // namespace device_state

// What a device is called when the API does not say.
inline constexpr std::string_view kDefaultDeviceName = "Este dispositivo";

class Account {
 public:
  Account() = default;
  Account(std::string id, std::string username, std::vector<std::string> roles);

  static Account fromJson(const Json& object);

  const std::string& id() const { return id_; }
  const std::string& username() const { return username_; }
  const std::vector<std::string>& roles() const { return roles_; }
  // At least one role, and every role exactly CUSTOMER.
  bool isCustomerOnly() const;

  friend bool operator==(const Account&, const Account&) = default;

 private:
  std::string id_;
  std::string username_;
  std::vector<std::string> roles_;
};

// Its tokens are wiped when it goes (copies each wipe their own).
class AuthSession {
 public:
  AuthSession() = default;
  AuthSession(std::string accessToken, std::string refreshToken, Account account);
  ~AuthSession();
  AuthSession(const AuthSession&) = default;
  AuthSession(AuthSession&&) = default;
  AuthSession& operator=(const AuthSession&) = default;
  AuthSession& operator=(AuthSession&&) = default;

  static AuthSession fromJson(const Json& object);

  const std::string& accessToken() const { return accessToken_; }
  const std::string& refreshToken() const { return refreshToken_; }
  const Account& account() const { return account_; }

  friend bool operator==(const AuthSession&, const AuthSession&) = default;

 private:
  std::string accessToken_;
  std::string refreshToken_;
  Account account_;
};

class DeviceRecord {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  DeviceRecord() = default;
  DeviceRecord(std::string id, std::string name, std::string state, TimePoint createdAt);

  static DeviceRecord fromJson(const Json& object);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& state() const { return state_; }
  // The epoch when the API sent no readable time.
  TimePoint createdAt() const { return createdAt_; }

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;

 private:
  std::string id_;
  std::string name_{kDefaultDeviceName};
  std::string state_{device_state::kUnknown};
  TimePoint createdAt_{};
};

class TunnelParameters {
 public:
  TunnelParameters() = default;
  TunnelParameters(std::string address, std::string endpoint, std::string serverPublicKey,
                   engine::ValueMap awgParameters, std::vector<std::string> dnsServers,
                   std::vector<std::string> allowedIps);

  static TunnelParameters fromJson(const Json& object);

  const std::string& address() const { return address_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& serverPublicKey() const { return serverPublicKey_; }
  // Member names and values exactly as the API sent them, in its order.
  const engine::ValueMap& awgParameters() const { return awgParameters_; }
  const std::vector<std::string>& dnsServers() const { return dnsServers_; }
  const std::vector<std::string>& allowedIps() const { return allowedIps_; }

  // address, endpoint, serverPublicKey, awgParameters, dnsServers,
  // allowedIps — in that order, since the host reads the map as sent.
  engine::ValueMap toNativeMap() const;

  friend bool operator==(const TunnelParameters&, const TunnelParameters&) = default;

 private:
  std::string address_;
  std::string endpoint_;
  std::string serverPublicKey_;
  engine::ValueMap awgParameters_;
  std::vector<std::string> dnsServers_;
  std::vector<std::string> allowedIps_;
};

class DeviceStatus {
 public:
  DeviceStatus() = default;
  DeviceStatus(std::string name, std::string state, std::optional<TunnelParameters> tunnel);

  static DeviceStatus fromJson(const Json& object);

  const std::string& name() const { return name_; }
  const std::string& state() const { return state_; }
  const std::optional<TunnelParameters>& tunnel() const { return tunnel_; }

  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;

 private:
  std::string name_{kDefaultDeviceName};
  std::string state_{device_state::kUnknown};
  std::optional<TunnelParameters> tunnel_;
};

}  // namespace tarnivex::client
