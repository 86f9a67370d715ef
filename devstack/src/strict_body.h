// A request body that is exactly one JSON object whose members come from
// the route's allow-list. Anything else is 400 INVALID_REQUEST: a careful
// provider refuses what it does not understand, so a client that sends a
// stray member learns it here and not in production.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "http_message.h"

namespace tarnivex::devstack {

class StrictBody {
 public:
  // The /v1 routes insist on a JSON content type; the control surface, meant
  // for curl and scripts, does not.
  enum class ContentType { kJsonRequired, kAny };

  static StrictBody Parse(const Request& request, std::initializer_list<std::string_view> allowed,
                          ContentType contentType = ContentType::kJsonRequired);

  bool has(std::string_view name) const;
  // A required text member.
  std::string text(std::string_view name) const;
  // Absent gives nothing; present with another type is refused.
  std::optional<std::string> optionalText(std::string_view name) const;
  std::optional<std::int64_t> optionalInteger(std::string_view name) const;

 private:
  explicit StrictBody(Json object) : object_(std::move(object)) {}
  Json object_;
};

}  // namespace tarnivex::devstack
