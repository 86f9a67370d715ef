// The control surface, outside /v1: what an operator, the node or bad luck
// would do to the provider, on demand. No client header; loopback only.
// Every change answers with the whole state, as GET /control/state does.
#include <string_view>

#include "api_error.h"
#include "provider.h"
#include "strict_body.h"
#include "validators.h"

namespace tarnivex::devstack {

namespace {

using std::chrono::milliseconds;

// The cap is 86,400,000 ms, which fits the 32-bit guint that TimerSet::After casts its delay to;
// beyond 4,294,967,295 that cast would wrap round to a shorter wait.
constexpr std::int64_t kLongestDelayMs = 24LL * 60 * 60 * 1000;
constexpr std::int64_t kLongestStallMs = 10LL * 60 * 1000;

// Waives only the content-type check; the body must still be a non-empty JSON object with no
// member outside the list.
StrictBody ControlBody(const Request& request, std::initializer_list<std::string_view> allowed) {
  return StrictBody::Parse(request, allowed, StrictBody::ContentType::kAny);
}

// An absent member gives nothing, which lets the caller fall back to the value in force. Both
// bounds are inclusive, and a value outside them throws instead of being clamped.
std::optional<milliseconds> Milliseconds(const StrictBody& body, std::string_view name,
                                         std::int64_t lowest, std::int64_t highest) {
  const std::optional<std::int64_t> value = body.optionalInteger(name);
  if (!value.has_value()) {
    return std::nullopt;
  }
  if (*value < lowest || *value > highest) {
    throw InvalidRequest("member \"" + std::string(name) + "\" must lie in " +
                         std::to_string(lowest) + " to " + std::to_string(highest));
  }
  return milliseconds(*value);
}

}  // namespace

// Throws instead of returning null, so callers use the result unchecked. FindAccount yields a
// const pointer, but accounts_ holds non-const objects, so the cast lets this non-const method
// hand one out for changing.
Account& Provider::RequireAccount(const std::string& username) {
  const Account* account = FindAccount(username);
  if (account == nullptr) {
    throw ApiError(404, "ACCOUNT_NOT_FOUND", "no account named " + username);
  }
  return const_cast<Account&>(*account);
}

// Path and method are tested together, so a known path with the wrong method ends in the same 404
// as an unknown one. Refusals leave by exception; a branch that completes falls through to the
// shared StateJson answer at the end.
Response Provider::HandleControl(const Request& request) {
  if (!request.fromLoopback) {
    throw ApiError(403, "FORBIDDEN", "the control surface answers loopback only");
  }
  const std::string_view path = request.path;
  const bool post = request.method == "POST";
  if (path == "/control/state" && request.method == "GET") {
    if (!request.body.empty()) {
      throw InvalidRequest("GET requests carry no body");
    }
  } else if (path == "/control/grant-access" && post) {
    const StrictBody body = ControlBody(request, {"username"});
    Grant(RequireAccount(body.text("username")));
  } else if (path == "/control/settings" && post) {
    const StrictBody body = ControlBody(request, {"accessDelayMs", "provisioningDelayMs",
                                                  "revokeDelayMs", "accessTokenLifetimeMs"});
    // All four members are read and checked before the first is stored. With accessDelayMs 500 and
    // revokeDelayMs -1, the throw leaves accessDelay as it was.
    const auto access = Milliseconds(body, "accessDelayMs", 0, kLongestDelayMs);
    const auto provisioning = Milliseconds(body, "provisioningDelayMs", 0, kLongestDelayMs);
    const auto revoke = Milliseconds(body, "revokeDelayMs", 0, kLongestDelayMs);
    // The minimum is 1 because TokenStore::AccountOf treats a token as expired once the clock
    // reaches its expiry, so a lifetime of 0 would be over at issue.
    const auto lifetime = Milliseconds(body, "accessTokenLifetimeMs", 1, kLongestDelayMs);
    settings_.accessDelay = access.value_or(settings_.accessDelay);
    // Tokens already out are not affected, since TokenStore::Issue stored a fixed expiry with
    // each.
    settings_.accessTokenLifetime = lifetime.value_or(settings_.accessTokenLifetime);
    // The fleet holds its own copy of this delay while StateJson reports the one in settings_, so
    // both are written together.
    fleet_.provisioningDelay = settings_.provisioningDelay =
        provisioning.value_or(settings_.provisioningDelay);
    fleet_.revokeDelay = settings_.revokeDelay = revoke.value_or(settings_.revokeDelay);
  } else if (path == "/control/device-limit" && post) {
    const StrictBody body = ControlBody(request, {"username", "limit"});
    Account& account = RequireAccount(body.text("username"));
    const std::optional<std::int64_t> limit = body.optionalInteger("limit");
    // Unlike the settings, the limit is required, so an absent member is refused too. The range
    // check comes before the narrowing to int.
    if (!limit.has_value() || *limit < 0 || *limit > 1000) {
      throw InvalidRequest("member \"limit\" must be an integer from 0 to 1000");
    }
    account.deviceLimit = static_cast<int>(*limit);
  } else if (path == "/control/node" && post) {
    const StrictBody body = ControlBody(request, {"state"});
    const std::string state = body.text("state");
    if (state == "up") {
      // StateJson reports fleet_.node, so that is the copy to change; settings_.node keeps its
      // earlier value.
      fleet_.node = NodeMode::kUp;
    } else if (state == "down") {
      fleet_.node = NodeMode::kDown;
    } else if (state == "none") {
      fleet_.node = NodeMode::kNotConfigured;
    } else {
      throw InvalidRequest("member \"state\" must be up, down or none");
    }
  } else if (path == "/control/fail-device" && post) {
    const StrictBody body = ControlBody(request, {"deviceId", "username"});
    if (body.has("deviceId") == body.has("username")) {
      throw InvalidRequest("name either \"deviceId\" or \"username\"");
    }
    std::string deviceId;
    if (body.has("deviceId")) {
      deviceId = body.text("deviceId");
    } else {
      // The account's newest device that can still fail.
      for (const Device* device : fleet_.OfAccount(RequireAccount(body.text("username")).id)) {
        // Nothing breaks out of the loop, so the last match wins; that is the newest device only
        // as long as OfAccount lists them oldest first.
        if (device->state != DeviceState::kRevoking && device->state != DeviceState::kRevoked) {
          deviceId = device->id;
        }
      }
    }
    // Looking the device up first separates an unknown id, 404, from a device that exists but can
    // no longer fail, 409.
    if (fleet_.Find(deviceId) == nullptr) {
      throw ApiError(404, "DEVICE_NOT_FOUND", "no such device");
    }
    if (!fleet_.Fail(deviceId)) {
      throw ApiError(409, "DEVICE_NOT_FAILABLE", "a REVOKING or REVOKED device cannot fail");
    }
  } else if (path == "/control/fault" && post) {
    const StrictBody body = ControlBody(request, {"route", "status", "code", "stallMs", "times"});
    const std::string route = body.text("route");
    if (!IsRouteName(route)) {
      throw InvalidRequest("member \"route\" must name a route, e.g. \"GET /v1/devices/{id}\"");
    }
    if (body.has("status") == body.has("stallMs")) {
      throw InvalidRequest("name either \"status\" or \"stallMs\"");
    }
    Fault fault;
    if (const std::optional<std::int64_t> status = body.optionalInteger("status")) {
      if (*status < 100 || *status > 599) {
        throw InvalidRequest("member \"status\" must lie in 100 to 599");
      }
      fault.status = static_cast<int>(*status);
      fault.code = body.optionalText("code");
    } else if (body.has("code")) {
      throw InvalidRequest("member \"code\" goes with \"status\"");
    } else {
      // The dereference holds because stallMs must be present here: the check above demands
      // exactly one of the two, and status is absent. Milliseconds then gives a value or throws.
      fault.stall = *Milliseconds(body, "stallMs", 1, kLongestStallMs);
    }
    const std::optional<std::int64_t> times = body.optionalInteger("times");
    if (times.has_value() && (*times < 1 || *times > 1000)) {
      throw InvalidRequest("member \"times\" must lie in 1 to 1000");
    }
    fault.remaining = static_cast<int>(times.value_or(1));
    // Replaces any fault already set for the route, count included: after times 5, a new post with
    // times 2 leaves 2, not 7.
    faults_[route] = fault;
  } else if (path == "/control/expire-access-tokens" && post) {
    // The result is dropped; the call is made for its checks. The body must be an empty object,
    // {}, since a missing body or any member is refused.
    ControlBody(request, {});
    tokens_.ExpireAccessTokens();
  } else {
    throw ApiError(404, "NOT_FOUND", "no such control route");
  }
  return JsonResponse(200, StateJson());
}

Json Provider::StateJson() const {
  Json accounts = Json::array();
  for (const auto& account : accounts_) {
    accounts.push_back(Json{{"id", account->id},
                            {"username", account->username},
                            {"email", account->email.has_value() ? Json(*account->email) : Json()},
                            {"roles", account->roles},
                            {"access", account->hasAccess},
                            {"deviceLimit", account->deviceLimit},
                            {"devicesHeld", fleet_.Held(account->id)}});
  }
  Json devices = Json::array();
  for (const Device* device : fleet_.All()) {
    const Account* owner = nullptr;
    for (const auto& account : accounts_) {
      if (account->id == device->accountId) {
        owner = account.get();
      }
    }
    // A device whose account is not found is still listed, with an empty username. An address of 0
    // counts as none and becomes null.
    devices.push_back(
        Json{{"id", device->id},
             {"username", owner != nullptr ? owner->username : ""},
             {"name", device->name},
             {"state", DeviceStateName(device->state)},
             {"publicKey", device->publicKey},
             {"address", device->address != 0 ? Json(FormatIpv4(device->address) + "/32") : Json()},
             {"peerOnNode", device->peerOnNode},
             {"createdAt", IsoUtc(device->createdAt)}});
  }
  Json faults = Json::array();
  for (const auto& [route, fault] : faults_) {
    Json entry{{"route", route}, {"times", fault.remaining}};
    if (fault.status.has_value()) {
      entry["status"] = *fault.status;
      if (fault.code.has_value()) {
        entry["code"] = *fault.code;
      }
    } else {
      entry["stallMs"] = fault.stall.count();
    }
    faults.push_back(entry);
  }
  return Json{{"node", NodeModeName(fleet_.node)},
              {"settings", Json{{"accessDelayMs", settings_.accessDelay.count()},
                                {"provisioningDelayMs", settings_.provisioningDelay.count()},
                                {"revokeDelayMs", settings_.revokeDelay.count()},
                                {"accessTokenLifetimeMs", settings_.accessTokenLifetime.count()}}},
              {"accounts", accounts},
              {"devices", devices},
              {"faults", faults}};
}

}  // namespace tarnivex::devstack
