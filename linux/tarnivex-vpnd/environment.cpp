#include "environment.h"

#include <re2/re2.h>

namespace tarnivex::vpnd {

bool isValidEnvironment(std::string_view name) {
  // Never destroyed: bus calls may still be running on their threads while
  // the process exits.
  static const RE2* const environmentPattern = new RE2("^(local|pilot|production)$");
  return RE2::FullMatch(name, *environmentPattern);
}

}  // namespace tarnivex::vpnd
