/*
 * Turns a request body into a StrictBody or throws InvalidRequest. Parse settles the shape of the
 * whole object first: content type, JSON syntax, repeated members and the allow-list. The getters
 * then check the type of a single member when a route asks for it, so a member of the wrong type
 * passes Parse and is refused only when read.
 */
#include "strict_body.h"

#include <algorithm>
#include <set>

#include "api_error.h"
#include "validators.h"

namespace tarnivex::devstack {

namespace {

// application/json, with at most a UTF-8 charset parameter.
bool IsJsonContentType(const std::optional<std::string>& header) {
  if (!header.has_value()) {
    return false;
  }
  const std::string_view value = *header;
  const std::size_t semicolon = value.find(';');
  // Without a semicolon the position is npos, and substr(0, npos) takes the whole value.
  if (!EqualsIgnoringAsciiCase(TrimWhitespace(value.substr(0, semicolon)), "application/json")) {
    return false;
  }
  if (semicolon == std::string_view::npos) {
    return true;
  }
  // Everything after the first semicolon counts as one parameter, so "application/json;
  // charset=utf-8; x=1" is refused.
  const std::string parameter = TrimWhitespace(value.substr(semicolon + 1));
  return EqualsIgnoringAsciiCase(parameter, "charset=utf-8") ||
         EqualsIgnoringAsciiCase(parameter, "charset=\"utf-8\"");
}

}  // namespace

StrictBody StrictBody::Parse(const Request& request,
                             std::initializer_list<std::string_view> allowed,
                             ContentType contentType) {
  if (contentType == ContentType::kJsonRequired &&
      !IsJsonContentType(request.header("Content-Type"))) {
    throw InvalidRequest("the body must be sent as application/json");
  }
  if (request.body.empty()) {
    throw InvalidRequest("a JSON object body is required");
  }
  // The parser keeps the last of two equal member names; the callback sees
  // every one of them, so a repeated member is refused instead.
  std::set<std::string> seen;
  bool repeated = false;
  const Json::parser_callback_t noteMembers = [&](int depth, Json::parse_event_t event,
                                                  Json& parsed) {
    // Depth 1 means the outermost object's own members, so a nested object may reuse an outer
    // name, as in {"a":{"a":1}}.
    if (event == Json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // Returning true keeps what was parsed; false would drop it from the result.
    return true;
  };
  Json object;
  try {
    object = Json::parse(request.body, noteMembers);
  } catch (const Json::parse_error&) {
    throw InvalidRequest("the body is not valid JSON");
  }
  if (!object.is_object()) {
    throw InvalidRequest("the body must be a JSON object");
  }
  if (repeated) {
    throw InvalidRequest("a member appears twice");
  }
  for (const auto& [name, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw InvalidRequest("unexpected member \"" + name + "\"");
    }
  }
  return StrictBody(std::move(object));
}

// A member set to null counts as present, so the getters refuse it as the wrong type rather than
// treat it as absent.
bool StrictBody::has(std::string_view name) const {
  return object_.contains(name);
}

std::string StrictBody::text(std::string_view name) const {
  std::optional<std::string> value = optionalText(name);
  if (!value.has_value()) {
    throw InvalidRequest("member \"" + std::string(name) + "\" is required");
  }
  return *value;
}

std::optional<std::string> StrictBody::optionalText(std::string_view name) const {
  const auto found = object_.find(name);
  if (found == object_.end()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    throw InvalidRequest("member \"" + std::string(name) + "\" must be a string");
  }
  return found->get<std::string>();
}

std::optional<std::int64_t> StrictBody::optionalInteger(std::string_view name) const {
  const auto found = object_.find(name);
  if (found == object_.end()) {
    return std::nullopt;
  }
  // A number written 5.0 is not an integer here. Values above INT64_MAX are held unsigned, and
  // without the second test 9223372036854775808 would come out negative.
  if (!found->is_number_integer() ||
      (found->is_number_unsigned() &&
       found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw InvalidRequest("member \"" + std::string(name) + "\" must be an integer");
  }
  return found->get<std::int64_t>();
}

}  // namespace tarnivex::devstack
