// A request and its answer as the stand-in's core sees them: plain values,
// so the routes run (and are tested) without a socket.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnivex::devstack {

// Members keep the order they were written in, so answers read like the
// route table.
using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;  // without the query
  HeaderList headers;
  std::string body;
  bool fromLoopback = true;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;  // no Content-Type header when empty
  std::string body;
  HeaderList headers;
  // An injected stall: the answer is ready now and leaves this much later.
  std::chrono::milliseconds holdFor{0};
};

Response JsonResponse(int status, const Json& value);
Response ErrorResponse(int status, const std::string& code, const std::string& message);
Response NoContentResponse();

}  // namespace tarnivex::devstack
