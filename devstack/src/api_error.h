// An unsuccessful answer, raised wherever a handler finds it and turned into
// the `{code, message}` body once, by the router.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tarnivex::devstack {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}

  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// 400 INVALID_REQUEST: the request is not of the shape the route takes.
inline ApiError InvalidRequest(const std::string& message) {
  return ApiError(400, "INVALID_REQUEST", message);
}

}  // namespace tarnivex::devstack
