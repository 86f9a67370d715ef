// The environment and API origin a client library was configured with. It is
// compiled once per library variant, apart from the core, so that one core
// serves the tree's own client and the `local` one the end-to-end tests run
// against the provider stand-in.
#include "config/app_environment.h"

#ifndef TARNIVEX_BUILD_ENVIRONMENT
#error "TARNIVEX_BUILD_ENVIRONMENT must name the build's environment"
#endif
#ifndef TARNIVEX_BUILD_API_BASE_URL
#error "TARNIVEX_BUILD_API_BASE_URL must be the build's API origin"
#endif

namespace tarnivex::client {

AppEnvironment AppEnvironment::fromCompileTime() {
  return fromValues(TARNIVEX_BUILD_ENVIRONMENT, TARNIVEX_BUILD_API_BASE_URL);
}

}  // namespace tarnivex::client
