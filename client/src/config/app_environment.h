// Which environment the client was built for and which API origin it talks
// to. Fixed at build time; an invalid pair never stops the startup, it is
// carried as a message the sign-in screen shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::client {

// A validated API base URI: an origin, optionally followed by the path "/".
// Kept as parts rather than text so the API client can put its own path on
// it without re-parsing.
struct BaseUri {
  std::string scheme;                 // lower case, "https" (or "http" for local)
  std::string host;                   // without brackets for an IPv6 literal
  std::optional<std::uint16_t> port;  // only when the text named one
  std::string path;                   // "" or "/"

  // scheme://host[:port]
  std::string origin() const;
  // The origin followed by the path.
  std::string toString() const;

  friend bool operator==(const BaseUri&, const BaseUri&) = default;
};

class AppEnvironment {
 public:
  // Validates the pair; never fails. The name is kept lower-cased, valid or
  // not, since the host bridge sends it and the key prefix is made from it.
  static AppEnvironment fromValues(std::string_view name, std::string_view url);
  // fromValues over the values this build was configured with.
  static AppEnvironment fromCompileTime();

  const std::string& name() const { return name_; }
  const std::optional<BaseUri>& apiBaseUri() const { return apiBaseUri_; }
  const std::optional<std::string>& configurationError() const { return configurationError_; }
  bool isConfigured() const { return apiBaseUri_.has_value() && !configurationError_.has_value(); }

  friend bool operator==(const AppEnvironment&, const AppEnvironment&) = default;

 private:
  AppEnvironment(std::string name, std::optional<BaseUri> apiBaseUri,
                 std::optional<std::string> configurationError);

  std::string name_;
  std::optional<BaseUri> apiBaseUri_;
  std::optional<std::string> configurationError_;
};

// "Tarnivex Local", "Tarnivex Piloto", or "Tarnivex" for every other name.
std::string WindowTitleFor(std::string_view environmentName);
// The title bar's badge: "LOCAL", "PILOTO", "PRODUCCIÓN", or "SIN ENTORNO"
// for any other name.
std::string EnvironmentBadgeFor(std::string_view environmentName);
// Prefix of every secure-storage key: "linux." followed by the name.
std::string SessionKeyPrefixFor(std::string_view environmentName);

}  // namespace tarnivex::client
