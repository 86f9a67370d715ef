// What a host operation hands back to the client: a value, or a failure
// code with the Spanish message the user sees.
#pragma once

#include <string>

namespace tarnivex {

struct ServiceFailure {
  std::string code;
  std::string message;
};

template <typename T>
struct ServiceResult {
  bool ok = false;
  T value{};
  ServiceFailure failure;

  static ServiceResult Success(T v) { return {true, std::move(v), {}}; }
  static ServiceResult Failure(ServiceFailure f) { return {false, T{}, std::move(f)}; }
};

}  // namespace tarnivex
