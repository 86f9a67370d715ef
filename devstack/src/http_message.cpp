/*
 * Finds a header in a request and builds the plain answers; an error answer goes through
 * JsonResponse, so it is JSON with a code and a message.
 */
#include "http_message.h"

#include <strings.h>

namespace tarnivex::devstack {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // A string_view need not end in a zero byte, so the sizes are compared first and then bound
    // strncasecmp.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

Response JsonResponse(int status, const Json& value) {
  Response response;
  response.status = status;
  response.contentType = "application/json";
  response.body = value.dump();
  return response;
}

Response ErrorResponse(int status, const std::string& code, const std::string& message) {
  return JsonResponse(status, Json{{"code", code}, {"message", message}});
}

Response NoContentResponse() {
  Response response;
  response.status = 204;
  return response;
}

}  // namespace tarnivex::devstack
