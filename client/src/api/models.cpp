#include "api/models.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "secret_memory.h"

namespace tarnivex::client {
namespace {

using TimePoint = DeviceRecord::TimePoint;

// Reads the members of one JSON object by the common rules; every type error
// names the record and the member, so a failure in a log says what the API
// sent wrong.
class MemberReader {
 public:
  MemberReader(const Json& object, const char* record) : object_(object), record_(record) {
    if (!object.is_object()) {
      throw RecordTypeError(std::string(record) + " is a JSON " + object.type_name() +
                            ", not an object");
    }
  }

  // The member, or nullptr when it is absent or null: both mean "use the
  // default".
  const Json* Find(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }

  std::string Text(const char* key, std::string_view fallback) const {
    const Json* member = Find(key);
    if (member == nullptr) {
      return std::string(fallback);
    }
    if (!member->is_string()) {
      Fail(key, *member, "a string");
    }
    return member->get<std::string>();
  }

  // Elements that are not strings are dropped rather than failing: the API
  // may add kinds of entries this client does not know.
  std::vector<std::string> TextList(const char* key) const {
    std::vector<std::string> texts;
    const Json* member = Find(key);
    if (member == nullptr) {
      return texts;
    }
    if (!member->is_array()) {
      Fail(key, *member, "an array");
    }
    for (const auto& element : *member) {
      if (element.is_string()) {
        texts.push_back(element.get<std::string>());
      }
    }
    return texts;
  }

  // nullptr when absent or null, so the caller applies its default.
  const Json* Object(const char* key) const {
    const Json* member = Find(key);
    if (member != nullptr && !member->is_object()) {
      Fail(key, *member, "an object");
    }
    return member;
  }

  [[noreturn]] void Fail(const char* key, const Json& member, const char* expected) const {
    throw RecordTypeError(std::string(record_) + "." + key + " is a JSON " + member.type_name() +
                          ", not " + expected);
  }

 private:
  const Json& object_;
  const char* record_;
};

// ISO 8601 with or without a zone designator; without one the time is this
// computer's local time, as the API writes it for people. Anything that does
// not read as a time gives the epoch: the value only orders replacement
// candidates and is shown as a date, neither worth failing the answer for.
TimePoint ReadTime(const Json* member) {
  if (member == nullptr || !member->is_string()) {
    return TimePoint{};
  }
  const auto& text = member->get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    return TimePoint{};  // GLib would read only up to the NUL
  }
  std::unique_ptr<GTimeZone, decltype(&g_time_zone_unref)> local(g_time_zone_new_local(),
                                                                 g_time_zone_unref);
  std::unique_ptr<GDateTime, decltype(&g_date_time_unref)> parsed(
      g_date_time_new_from_iso8601(text.c_str(), local.get()), g_date_time_unref);
  if (!parsed) {
    return TimePoint{};
  }
  // GLib reads years 1 to 9999; the clock's nanosecond ticks span only about
  // 1678 to 2262. Outside that, the nearest representable instant keeps the
  // order of the candidates right.
  constexpr auto kMinSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::min()).count();
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
  const std::int64_t seconds = g_date_time_to_unix(parsed.get());
  if (seconds < kMinSeconds) {
    return TimePoint::min();
  }
  if (seconds >= kMaxSeconds) {
    return TimePoint::max();
  }
  return TimePoint{std::chrono::seconds(seconds) +
                   std::chrono::microseconds(g_date_time_get_microsecond(parsed.get()))};
}

engine::ValueList ToValueList(const std::vector<std::string>& texts) {
  return engine::ValueList(texts.begin(), texts.end());
}

}  // namespace

Account::Account(std::string id, std::string username, std::vector<std::string> roles)
    : id_(std::move(id)), username_(std::move(username)), roles_(std::move(roles)) {}

Account Account::fromJson(const Json& object) {
  const MemberReader reader(object, "Account");
  return Account(reader.Text("id", ""), reader.Text("username", ""), reader.TextList("roles"));
}

bool Account::isCustomerOnly() const {
  return !roles_.empty() && std::all_of(roles_.begin(), roles_.end(),
                                        [](const auto& role) { return role == "CUSTOMER"; });
}

AuthSession::AuthSession(std::string accessToken, std::string refreshToken, Account account)
    : accessToken_(std::move(accessToken)),
      refreshToken_(std::move(refreshToken)),
      account_(std::move(account)) {}

AuthSession::~AuthSession() {
  Wipe(accessToken_);
  Wipe(refreshToken_);
}

AuthSession AuthSession::fromJson(const Json& object) {
  const MemberReader reader(object, "AuthSession");
  std::string accessToken = reader.Text("accessToken", "");
  std::string refreshToken = reader.Text("refreshToken", "");
  const Json* account = reader.Object("account");
  return AuthSession(std::move(accessToken), std::move(refreshToken),
                     account != nullptr ? Account::fromJson(*account) : Account());
}

DeviceRecord::DeviceRecord(std::string id, std::string name, std::string state, TimePoint createdAt)
    : id_(std::move(id)), name_(std::move(name)), state_(std::move(state)), createdAt_(createdAt) {}

DeviceRecord DeviceRecord::fromJson(const Json& object) {
  const MemberReader reader(object, "DeviceRecord");
  std::string id = reader.Text("id", "");
  std::string name = reader.Text("name", kDefaultDeviceName);
  std::string state = reader.Text("state", device_state::kUnknown);
  return DeviceRecord(std::move(id), std::move(name), std::move(state),
                      ReadTime(reader.Find("createdAt")));
}

TunnelParameters::TunnelParameters(std::string address, std::string endpoint,
                                   std::string serverPublicKey, engine::ValueMap awgParameters,
                                   std::vector<std::string> dnsServers,
                                   std::vector<std::string> allowedIps)
    : address_(std::move(address)),
      endpoint_(std::move(endpoint)),
      serverPublicKey_(std::move(serverPublicKey)),
      awgParameters_(std::move(awgParameters)),
      dnsServers_(std::move(dnsServers)),
      allowedIps_(std::move(allowedIps)) {}

TunnelParameters TunnelParameters::fromJson(const Json& object) {
  const MemberReader reader(object, "TunnelParameters");
  std::string address = reader.Text("address", "");
  std::string endpoint = reader.Text("endpoint", "");
  std::string serverPublicKey = reader.Text("serverPublicKey", "");
  engine::ValueMap awgParameters;
  if (const Json* parameters = reader.Object("awgParameters")) {
    try {
      awgParameters = std::move(*JsonToValue(*parameters).as<engine::ValueMap>());
    } catch (const JsonValueError& error) {
      throw RecordTypeError(std::string("TunnelParameters.awgParameters: ") + error.what());
    }
  }
  std::vector<std::string> dnsServers = reader.TextList("dnsServers");
  std::vector<std::string> allowedIps = reader.TextList("allowedIps");
  return TunnelParameters(std::move(address), std::move(endpoint), std::move(serverPublicKey),
                          std::move(awgParameters), std::move(dnsServers), std::move(allowedIps));
}

engine::ValueMap TunnelParameters::toNativeMap() const {
  engine::ValueMap map;
  map.reserve(6);
  map.emplace_back("address", address_);
  map.emplace_back("endpoint", endpoint_);
  map.emplace_back("serverPublicKey", serverPublicKey_);
  map.emplace_back("awgParameters", awgParameters_);
  map.emplace_back("dnsServers", ToValueList(dnsServers_));
  map.emplace_back("allowedIps", ToValueList(allowedIps_));
  return map;
}

DeviceStatus::DeviceStatus(std::string name, std::string state,
                           std::optional<TunnelParameters> tunnel)
    : name_(std::move(name)), state_(std::move(state)), tunnel_(std::move(tunnel)) {}

DeviceStatus DeviceStatus::fromJson(const Json& object) {
  const MemberReader reader(object, "DeviceStatus");
  // The id is not kept (the client already knows which device it asked
  // about), but a wrongly typed one still means a malformed answer.
  reader.Text("id", "");
  std::string name = reader.Text("name", kDefaultDeviceName);
  std::string state = reader.Text("state", device_state::kUnknown);
  // Any non-object tunnel means "no parameters yet", never an error.
  std::optional<TunnelParameters> tunnel;
  if (const Json* member = reader.Find("tunnel"); member != nullptr && member->is_object()) {
    tunnel = TunnelParameters::fromJson(*member);
  }
  return DeviceStatus(std::move(name), std::move(state), std::move(tunnel));
}

}  // namespace tarnivex::client
