// Tunnel parameters as the client hands them to the host, and the profile
// text the host builds from them, for the tests of that text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "value.h"
#include "vpn_secret_store.h"

namespace tarnivex::tunnel_parameters {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;

inline constexpr char kPrivateKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline constexpr char kServerKey[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
inline constexpr char kHeaderKey[] = "Ln0sA6lQeuJl7PW1NWiFpTOTogKdJBOUmXJloaJa78Y=";

// The smallest valid set, plus the call's own `environment` entry, which
// must be ignored.
inline ValueMap MinimalParameters() {
  return {
      {"environment", "pilot"},
      {"address", "10.8.0.5/32"},
      {"endpoint", "vpn.example.com:51820"},
      {"serverPublicKey", kServerKey},
      {"dnsServers", ValueList{"10.8.0.1"}},
      {"allowedIps", ValueList{"0.0.0.0/0"}},
      {"awgParameters", ValueMap{{"Jc", 4}}},
  };
}

inline void Set(ValueMap& map, const std::string& key, Value value) {
  for (auto& [k, v] : map) {
    if (k == Value(key)) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(key, std::move(value));
}

inline void Remove(ValueMap& map, const std::string& key) {
  std::erase_if(map, [&](const auto& entry) { return entry.first == Value(key); });
}

inline void SetAwg(ValueMap& map, ValueMap awg) {
  Set(map, "awgParameters", std::move(awg));
}

// Header protection with the four paddings it needs.
inline ValueMap ProtectedPaddings(int s1, int s2, int s3, int s4) {
  return {{"HeaderProtectionKey", kHeaderKey}, {"S1", s1}, {"S2", s2}, {"S3", s3}, {"S4", s4}};
}

inline std::string Build(const ValueMap& parameters, std::vector<std::string>* dns = nullptr) {
  std::vector<std::string> servers;
  std::string text = detail::BuildConfiguration(Value(parameters), kPrivateKey, servers);
  if (dns) {
    *dns = servers;
  }
  return text;
}

// The message BuildConfiguration refuses with, or "" when it accepts.
inline std::string Refusal(const ValueMap& parameters) {
  try {
    Build(parameters);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Every value at its longest: the 25 parameters once each (a name may not
// repeat), the longest host and 16 routes of the longest text.
inline ValueMap LargestParameters() {
  ValueMap parameters = MinimalParameters();
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253: the longest host, in the longest
  // labels.
  const std::string label(63, 'a');
  Set(parameters, "endpoint",
      label + "." + label + "." + label + "." + std::string(61, 'b') + ":65535");
  ValueList routes{"0.0.0.0/0"};
  for (int i = 0; i < 15; ++i) {
    routes.emplace_back("255.255.255." + std::to_string(240 + i) + "/32");
  }
  Set(parameters, "allowedIps", routes);
  const std::string integer = std::string(507, '0') + "65535";
  const std::string packet = "<" + std::string(510, 'x') + ">";
  ValueMap awg;
  for (const char* name : {"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4"}) {
    awg.emplace_back(name, integer);
  }
  for (const char* name : {"I1", "I2", "I3", "I4", "I5"}) {
    awg.emplace_back(name, packet);
  }
  awg.emplace_back("HeaderProtectionKey", kHeaderKey);
  for (const char* name : {"ContentPaddingAddition", "RekeyAfterTime", "RekeyTimeout",
                           "RejectAfterTime", "KeepaliveTimeout", "MaxHandshakeAttempts"}) {
    awg.emplace_back(name, "00000-99999");
  }
  awg.emplace_back("RandomTrailers", "off");
  awg.emplace_back("DisableCookies", "off");
  SetAwg(parameters, awg);
  return parameters;
}

}  // namespace tarnivex::tunnel_parameters
