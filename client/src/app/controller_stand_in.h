// Holds the four collaborators the startup wires for the controller, until
// the controller itself takes their place: the API client, the environment,
// the session store and the host bridge. Construction starts nothing.
#pragma once

#include <memory>

#include "config/app_environment.h"
#include "security/session_store.h"
#include "vpn/vpn_platform.h"

namespace tarnivex::client {

class ApiClient;

class ControllerStandIn {
 public:
  ControllerStandIn(std::shared_ptr<ApiClient> api, AppEnvironment environment,
                    std::shared_ptr<SessionStore> sessionStore,
                    std::shared_ptr<VpnPlatform> platform);

  const std::shared_ptr<ApiClient>& api() const { return api_; }
  const AppEnvironment& environment() const { return environment_; }
  const std::shared_ptr<SessionStore>& sessionStore() const { return sessionStore_; }
  const std::shared_ptr<VpnPlatform>& platform() const { return platform_; }

 private:
  std::shared_ptr<ApiClient> api_;
  AppEnvironment environment_;
  std::shared_ptr<SessionStore> sessionStore_;
  std::shared_ptr<VpnPlatform> platform_;
};

}  // namespace tarnivex::client
