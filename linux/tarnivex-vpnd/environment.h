// Environment names: the only test of an environment name in the service.
#pragma once

#include <array>
#include <string_view>

namespace tarnivex::vpnd {

// Every environment, in the order in which signals are sent to them.
inline constexpr std::array<std::string_view, 3> kEnvironments = {"local", "pilot", "production"};

// Whether `name` matches ^(local|pilot|production)$.
bool isValidEnvironment(std::string_view name);

}  // namespace tarnivex::vpnd
