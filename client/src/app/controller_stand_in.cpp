/*
 * Moves the four collaborators into members: three are held through shared pointers, so others may
 * keep using them, and the environment is held by value.
 */
#include "app/controller_stand_in.h"

#include <utility>

namespace tarnivex::client {

ControllerStandIn::ControllerStandIn(std::shared_ptr<ApiClient> api, AppEnvironment environment,
                                     std::shared_ptr<SessionStore> sessionStore,
                                     std::shared_ptr<VpnPlatform> platform)
    : api_(std::move(api)),
      environment_(std::move(environment)),
      sessionStore_(std::move(sessionStore)),
      platform_(std::move(platform)) {}

}  // namespace tarnivex::client
