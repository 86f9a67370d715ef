/*
 * Plays the provider API in memory: it sends a request to an API route, the control surface or the
 * password page and always answers with a Response. API requests are matched against kRoutes, may
 * meet an injected fault, and then reach Dispatch, which finds the caller and works on the
 * accounts, tokens_ and fleet_. Handlers refuse by throwing ApiError, which is turned into an
 * error answer near the top, so code after a check can rely on it. Changes that take time, such as
 * access for a new account, are left to timers.
 */
#include "provider.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "api_error.h"
#include "strict_body.h"
#include "validators.h"

namespace tarnivex::devstack {

namespace {

using std::chrono::milliseconds;

struct RouteRow {
  ApiRoute route;
  std::string_view method;
  std::string_view pattern;  // "{id}" stands for one path segment
  // When true, Dispatch resolves the caller before the route runs. A route that uses the caller
  // must set it, or it would dereference a null pointer.
  bool bearer;
};

// Both routing and the names of injected faults come from this table. No two rows accept the same
// method and path, so their order does not decide a match.
constexpr std::array<RouteRow, 11> kRoutes = {{
    {ApiRoute::kRegister, "POST", "/v1/auth/register", false},
    {ApiRoute::kLogin, "POST", "/v1/auth/login", false},
    {ApiRoute::kRefresh, "POST", "/v1/auth/refresh", false},
    {ApiRoute::kMe, "GET", "/v1/auth/me", true},
    {ApiRoute::kLogout, "POST", "/v1/auth/logout", false},
    {ApiRoute::kAccess, "GET", "/v1/access", true},
    {ApiRoute::kCreateDevice, "POST", "/v1/devices", true},
    {ApiRoute::kListDevices, "GET", "/v1/devices", true},
    {ApiRoute::kGetDevice, "GET", "/v1/devices/{id}", true},
    {ApiRoute::kBindDevice, "POST", "/v1/devices/{id}/session-binding", true},
    {ApiRoute::kDeleteDevice, "DELETE", "/v1/devices/{id}", true},
}};

// Matches segment by segment; `{id}` takes any one non-empty segment.
bool PathMatches(std::string_view pattern, std::string_view path, std::string* id) {
  // Segments keep their leading slash, which is why the search starts at 1. For "/v1/devices/{id}"
  // and "/v1/devices/abc" the passes compare "/v1", then "/devices", then "/{id}" with "/abc",
  // which sets id to "abc".
  for (;;) {
    const std::size_t patternEnd = pattern.find('/', 1);
    const std::size_t pathEnd = path.find('/', 1);
    const std::string_view patternSegment = pattern.substr(0, patternEnd);
    const std::string_view pathSegment = path.substr(0, pathEnd);
    if (patternSegment == "/{id}") {
      // A lone "/" is an empty segment, so "/v1/devices/" does not match the {id} route.
      if (pathSegment.size() < 2) {
        return false;
      }
      *id = std::string(pathSegment.substr(1));
    } else if (patternSegment != pathSegment) {
      return false;
    }
    if (patternEnd == std::string_view::npos || pathEnd == std::string_view::npos) {
      // At least one side has ended here, so the two are equal only if both have. This refuses
      // "/v1/devices/abc/session-binding" for the shorter "/v1/devices/{id}".
      return patternEnd == pathEnd;
    }
    pattern.remove_prefix(patternEnd);
    path.remove_prefix(pathEnd);
  }
}

std::string RouteName(const RouteRow& row) {
  return std::string(row.method) + " " + std::string(row.pattern);
}

// An ApiError keeps its own status and code; any other exception becomes a 500 that carries its
// text.
ApiError ToApiError(const std::exception& error) {
  if (const auto* api = dynamic_cast<const ApiError*>(&error)) {
    return *api;
  }
  return ApiError(500, "INTERNAL", error.what());
}

Response ToResponse(const ApiError& error) {
  Response response = ErrorResponse(error.status(), error.code(), error.what());
  // HTTP asks a 401 answer to name an authentication scheme, so the header is added here for
  // refusals from login and refresh too.
  if (error.status() == 401) {
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
  }
  return response;
}

ApiError NoEntitlement() {
  return ApiError(403, "NO_ENTITLEMENT", "this account has no VPN access yet");
}

// A key that looks like any other: 32 bytes of one value in Base64.
std::string SeedKey(unsigned char fill) {
  std::array<unsigned char, 32> bytes{};
  bytes.fill(fill);
  // 32 bytes give 44 characters, the last one "=". GLib allocates the text, so it is copied into a
  // string before g_free.
  char* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string key = encoded;
  g_free(encoded);
  return key;
}

}  // namespace

// Splits the time into whole seconds for strftime, which knows no fractions, and a rest printed
// with three digits: 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z". gmtime_r, not local
// time, is what makes the final Z true.
std::string IsoUtc(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  const auto millis = static_cast<int>(sinceEpoch % 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, millis);
  return full;
}

// tokens_ and fleet_ are built from the members settings_, clock_ and log_, not from the
// parameters, which have been moved from. The class must therefore declare those three first. An
// empty log is replaced by one that does nothing, since calling an empty std::function throws.
Provider::Provider(ProviderSettings settings, NodeControl& node, Clock clock, Log log)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      log_(log ? std::move(log) : [](const std::string&) {}),
      tokens_(clock_),
      fleet_(node, clock_, settings_.tunnel.addressPoolStart, log_) {
  fleet_.provisioningDelay = settings_.provisioningDelay;
  fleet_.revokeDelay = settings_.revokeDelay;
  fleet_.node = settings_.node;
  SeedDemoAccounts();
}

Provider::~Provider() = default;

void Provider::SeedDemoAccounts() {
  Account& demo = AddAccount("demo", "demo@tarnivex.test", kDemoPassword, {"CUSTOMER"});
  Grant(demo);

  // Full: both of its slots are taken by devices of other computers.
  Account& full = AddAccount("demo_lleno", "lleno@tarnivex.test", kDemoPassword, {"CUSTOMER"});
  Grant(full);
  // Must equal the number of AddActive calls below, or the account would not be full.
  full.deviceLimit = 2;
  const auto now = clock_.wallNow();
  fleet_.AddActive(full.id, "Portátil del trabajo", SeedKey(0x11),
                   now - std::chrono::hours(24 * 30));
  fleet_.AddActive(full.id, "Equipo del salón", SeedKey(0x22), now - std::chrono::hours(24 * 3));

  // Gets neither a grant nor a timer, so until something grants it access it is refused with
  // NO_ENTITLEMENT, where a newly registered account is answered with 204.
  Account& waiting = AddAccount("demo_espera", "espera@tarnivex.test", kDemoPassword, {"CUSTOMER"});
  waiting.refusesWithoutAccess = true;

  Account& staff = AddAccount("demo_staff", "staff@tarnivex.test", kDemoPassword, {"SUPPORT"});
  staff.answersWithChallenge = true;

  // Has the SUPPORT role but not answersWithChallenge: it is the flag, not the role, that decides
  // how login answers.
  Account& mixed =
      AddAccount("demo_mixto", "mixto@tarnivex.test", kDemoPassword, {"CUSTOMER", "SUPPORT"});
  Grant(mixed);
}

// Checks nothing itself; Register has to rule out bad or duplicate values before the call.
Account& Provider::AddAccount(const std::string& username, const std::string& email,
                              const std::string& password, std::vector<std::string> roles) {
  auto account = std::make_unique<Account>();
  char* id = g_uuid_string_random();
  account->id = id;
  g_free(id);
  account->username = username;
  // An empty address leaves the optional unset, so accounts without e-mail never collide in the
  // duplicate check.
  if (!email.empty()) {
    account->email = email;
  }
  account->password = password;
  account->roles = std::move(roles);
  // The list holds pointers, so an Account keeps its address when the list grows. The returned
  // reference and the pointer held by the access timer depend on that.
  accounts_.push_back(std::move(account));
  return *accounts_.back();
}

// Can be called at any time: a pending access timer is cancelled, and a second grant keeps the
// first grantedAt.
void Provider::Grant(Account& account) {
  timers_.Cancel(account.accessTimer);
  account.accessTimer = 0;
  if (!account.hasAccess) {
    account.hasAccess = true;
    account.grantedAt = clock_.wallNow();
  }
}

// Because case is ignored, "Demo" logs in as "demo", and Register refuses "DEMO" as taken.
const Account* Provider::FindAccount(const std::string& username) const {
  for (const auto& account : accounts_) {
    if (EqualsIgnoringAsciiCase(account->username, username)) {
      return account.get();
    }
  }
  return nullptr;
}

Account* Provider::AccountById(const std::string& id) {
  for (const auto& account : accounts_) {
    if (account->id == id) {
      return account.get();
    }
  }
  return nullptr;
}

// The outer catch keeps exceptions from passing into libsoup's C code, which calls this through
// HttpServer::Handle.
Response Provider::Handle(const Request& request) {
  try {
    const std::string& path = request.path;
    // The slash in the prefix matters: "/v1x" is not part of the API and ends in the 404 below.
    if (path == "/v1" || path.starts_with("/v1/")) {
      return HandleApi(request);
    }
    if (path.starts_with("/control/")) {
      return HandleControl(request);
    }
    if (path == "/auth/forgot-password") {
      return ForgotPasswordPage(request);
    }
    throw ApiError(404, "NOT_FOUND", "no such route");
  } catch (const std::exception& error) {
    return ToResponse(ToApiError(error));
  }
}

// Keeps looking after a row whose path fits but whose method does not, since several rows share a
// path: GET /v1/devices first meets the POST row and then its own. If none fits in the end,
// pathKnown tells the caller to answer 405 instead of 404.
std::optional<Provider::RouteMatch> Provider::MatchRoute(const Request& request, bool* pathKnown) {
  *pathKnown = false;
  for (const RouteRow& row : kRoutes) {
    // Fresh for each row, because PathMatches may write an id and still fail on a longer path.
    std::string id;
    if (!PathMatches(row.pattern, request.path, &id)) {
      continue;
    }
    *pathKnown = true;
    if (row.method == request.method) {
      return RouteMatch{row.route, RouteName(row), row.bearer, id};
    }
  }
  return std::nullopt;
}

// Expects the method and the pattern, as in "GET /v1/devices/{id}", not a concrete path. HandleApi
// looks faults up under this same form.
bool Provider::IsRouteName(const std::string& name) {
  for (const RouteRow& row : kRoutes) {
    if (RouteName(row) == name) {
      return true;
    }
  }
  return false;
}

Response Provider::HandleApi(const Request& request) {
  bool pathKnown = false;
  const std::optional<RouteMatch> match = MatchRoute(request, &pathKnown);
  if (!match.has_value()) {
    if (pathKnown) {
      throw ApiError(405, "METHOD_NOT_ALLOWED", request.method + " is not allowed here");
    }
    throw ApiError(404, "NOT_FOUND", "no such route");
  }

  // An injected fault meets the request before anything else looks at it.
  milliseconds hold{0};
  if (const auto found = faults_.find(match->name); found != faults_.end()) {
    // Copied because the entry may be erased two lines below. With remaining at 1 the count drops
    // to 0 and this request is the last to meet the fault; at 2 one more request will.
    const Fault fault = found->second;
    if (--found->second.remaining <= 0) {
      faults_.erase(found);
    }
    // A fault with a status ends the request here: Dispatch does not run, so no account, token or
    // device changes, and the fault's stall is not used. With a code the answer is a JSON error,
    // without one a bare status. Neither passes through ToResponse, so an injected 401 has no
    // WWW-Authenticate header.
    if (fault.status.has_value()) {
      if (fault.code.has_value()) {
        return ErrorResponse(*fault.status, *fault.code, "injected by the control surface");
      }
      Response bare;
      bare.status = *fault.status;
      return bare;
    }
    // A stall delays only the answer; the request itself still takes effect now.
    hold = fault.stall;
  }

  Response response;
  // Errors are turned into answers here and not left to Handle, so that a stall also holds back an
  // error answer.
  try {
    // A missing header is an empty optional and so differs from "linux"; the value is compared
    // with regard to case. This check comes before authentication, so it decides the answer even
    // when the token is bad too.
    if (request.header("X-Tarnivex-Client") != std::optional<std::string>("linux")) {
      throw InvalidRequest("the X-Tarnivex-Client header must be \"linux\"");
    }
    if ((request.method == "GET" || request.method == "DELETE") && !request.body.empty()) {
      throw InvalidRequest(request.method + " requests carry no body");
    }
    response = Dispatch(*match, request);
  } catch (const std::exception& error) {
    response = ToResponse(ToApiError(error));
  }
  response.holdFor = hold;
  return response;
}

// The scheme's name is compared without regard to case, and the size test demands at least one
// character after it: "Bearer abc" passes 10 > 7 and yields "abc". A missing header, an unknown
// token and a vanished account all end in the same 401.
Account& Provider::Authenticate(const Request& request) {
  const std::optional<std::string> header = request.header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (header.has_value() && header->size() > kScheme.size() &&
      EqualsIgnoringAsciiCase(std::string_view(*header).substr(0, kScheme.size()), kScheme)) {
    const std::optional<std::string> accountId = tokens_.AccountOf(header->substr(kScheme.size()));
    if (accountId.has_value()) {
      if (Account* account = AccountById(*accountId)) {
        return *account;
      }
    }
  }
  throw ApiError(401, "UNAUTHORIZED", "a valid access token is required");
}

Response Provider::Dispatch(const RouteMatch& match, const Request& request) {
  // Stays null for routes without bearer, so their cases must not touch it.
  Account* caller = match.bearer ? &Authenticate(request) : nullptr;
  switch (match.route) {
    case ApiRoute::kRegister:
      return JsonResponse(201, Json{{"account", AccountJson(Register(request))}});
    case ApiRoute::kLogin: {
      const StrictBody body = StrictBody::Parse(request, {"username", "password"});
      const std::string username = TrimWhitespace(body.text("username"));
      const std::string password = body.text("password");
      const Account* found = FindAccount(username);
      // Unknown user and wrong password get the same answer, so it does not tell which one was
      // wrong. The name was trimmed, the password is compared exactly as sent.
      if (found == nullptr || found->password != password) {
        throw ApiError(401, "INVALID_CREDENTIALS", "wrong user name or password");
      }
      // Tested after the password, so only a correct login sees the challenge; no session is
      // started.
      if (found->answersWithChallenge) {
        return JsonResponse(200, Json{{"kind", "TOTP"}, {"challengeToken", RandomToken("ch_")}});
      }
      const TokenPair tokens = tokens_.StartSession(found->id, settings_.accessTokenLifetime);
      return JsonResponse(200, Json{{"accessToken", tokens.accessToken},
                                    {"refreshToken", tokens.refreshToken},
                                    {"account", AccountJson(*found)}});
    }
    case ApiRoute::kRefresh: {
      const StrictBody body = StrictBody::Parse(request, {"refreshToken"});
      const std::optional<RotatedSession> rotated =
          tokens_.Rotate(body.text("refreshToken"), settings_.accessTokenLifetime);
      // A refused token and a missing account both end up as null here. Past the check below,
      // rotated is therefore known to hold a value.
      const Account* account = rotated.has_value() ? AccountById(rotated->accountId) : nullptr;
      if (account == nullptr) {
        throw ApiError(401, "INVALID_REFRESH_TOKEN", "the refresh token is unknown or used");
      }
      return JsonResponse(200, Json{{"accessToken", rotated->tokens.accessToken},
                                    {"refreshToken", rotated->tokens.refreshToken},
                                    {"account", AccountJson(*account)}});
    }
    case ApiRoute::kMe:
      return JsonResponse(200, AccountJson(*caller));
    case ApiRoute::kLogout: {
      const StrictBody body = StrictBody::Parse(request, {"refreshToken"});
      // Needs no access token, only the refresh token in the body. Whatever EndSession makes of
      // it, short of throwing, the answer is 204.
      tokens_.EndSession(body.text("refreshToken"));
      return NoContentResponse();
    }
    case ApiRoute::kAccess:
      // Three outcomes: 200 with the grant, 403 for an account marked refusesWithoutAccess, and
      // 204 for one that is simply still waiting.
      if (caller->hasAccess) {
        return JsonResponse(200, Json{{"accountId", caller->id},
                                      {"deviceLimit", caller->deviceLimit},
                                      {"grantedAt", IsoUtc(caller->grantedAt)}});
      }
      if (caller->refusesWithoutAccess) {
        throw NoEntitlement();
      }
      return NoContentResponse();
    case ApiRoute::kCreateDevice:
      return JsonResponse(201, DeviceRecordJson(CreateDevice(*caller, request)));
    case ApiRoute::kListDevices: {
      Json list = Json::array();
      for (const Device* device : fleet_.OfAccount(caller->id)) {
        list.push_back(DeviceRecordJson(*device));
      }
      return JsonResponse(200, list);
    }
    case ApiRoute::kGetDevice:
      return JsonResponse(200, DeviceStatusJson(OwnDevice(*caller, match.deviceId)));
    case ApiRoute::kBindDevice:
      // Called for its checks alone: no field is expected and the result is dropped. The answer is
      // then the same as for GET on the device.
      StrictBody::Parse(request, {});
      return JsonResponse(200, DeviceStatusJson(OwnDevice(*caller, match.deviceId)));
    case ApiRoute::kDeleteDevice:
      // OwnDevice runs first and throws for a foreign or unknown id, so Revoke is reached only
      // with a device of the caller.
      fleet_.Revoke(OwnDevice(*caller, match.deviceId).id);
      return NoContentResponse();
  }
  throw ApiError(500, "INTERNAL", "unhandled route");
}

// The first failed check decides the answer: form of name, e-mail and password, then duplicates.
// Nothing is stored until they have all passed. A missing or blank e-mail becomes an empty string,
// which means none.
Account& Provider::Register(const Request& request) {
  const StrictBody body = StrictBody::Parse(request, {"username", "password", "email"});
  const std::string username = TrimWhitespace(body.text("username"));
  const std::string password = body.text("password");
  const std::string email = TrimWhitespace(body.optionalText("email").value_or(""));
  if (!IsValidUsername(username)) {
    throw ApiError(400, "INVALID_USERNAME", "use 3 to 32 letters, digits or underscores");
  }
  if (!email.empty() && !IsValidEmail(email)) {
    throw ApiError(400, "INVALID_EMAIL", "not an e-mail address");
  }
  if (!IsValidPassword(password)) {
    throw ApiError(400, "INVALID_PASSWORD", "use 12 to 128 characters");
  }
  if (FindAccount(username) != nullptr) {
    throw ApiError(409, "DUPLICATE_USERNAME", "that user name is taken");
  }
  for (const auto& account : accounts_) {
    if (!email.empty() && account->email.has_value() &&
        EqualsIgnoringAsciiCase(*account->email, email)) {
      throw ApiError(409, "DUPLICATE_EMAIL", "that e-mail address is taken");
    }
  }
  Account& account = AddAccount(username, email, password, {"CUSTOMER"});
  // As an operator would: access arrives a while after the account.
  Account* granted = &account;
  account.accessTimer = timers_.After(settings_.accessDelay, [this, granted] {
    // Cleared before Grant, which would otherwise try to cancel the timer that is running right
    // now.
    granted->accessTimer = 0;
    Grant(*granted);
  });
  return account;
}

const Device& Provider::CreateDevice(Account& account, const Request& request) {
  const StrictBody body = StrictBody::Parse(request, {"name", "publicKey"});
  const std::string name = TrimWhitespace(body.text("name"));
  const std::string publicKey = body.text("publicKey");
  // Counted in bytes after trimming, so an accented letter in UTF-8 takes two of the 128.
  if (name.empty() || name.size() > 128) {
    throw InvalidRequest("the device name must have 1 to 128 bytes");
  }
  if (!IsValidPublicKey(publicKey)) {
    throw InvalidRequest("the public key is not a WireGuard key");
  }
  // Comes after the body checks, so a malformed request is reported as such even for an account
  // without access.
  if (!account.hasAccess) {
    throw NoEntitlement();
  }
  const Device* created = nullptr;
  switch (fleet_.Register(account.id, name, publicKey, account.deviceLimit, &created)) {
    case Registration::kCreated:
      return *created;
    // Running out of tunnel addresses looks to the client just like a node that is down.
    case Registration::kNodeDown:
    case Registration::kAddressesExhausted:
      throw ApiError(503, "NODE_UNAVAILABLE", "the VPN node is not available");
    case Registration::kNodeNotConfigured:
      throw ApiError(503, "NODE_NOT_CONFIGURED", "no VPN node is configured");
    case Registration::kKeyOfAnotherAccount:
      throw ApiError(409, "PUBLIC_KEY_IN_USE", "that key belongs to another account's device");
    case Registration::kLimitReached:
      throw ApiError(409, "DEVICE_LIMIT_REACHED", "the account has no free device slot");
  }
  throw ApiError(500, "INTERNAL", "unhandled registration outcome");
}

// The routes that take a device id go through here, which keeps the ownership test in one place.
const Device& Provider::OwnDevice(const Account& account, const std::string& deviceId) const {
  const Device* device = fleet_.Find(deviceId);
  // Another account's device is as unknown as one that never existed.
  if (device == nullptr || device->accountId != account.id) {
    throw ApiError(404, "DEVICE_NOT_FOUND", "no such device");
  }
  return *device;
}

Json Provider::AccountJson(const Account& account) const {
  return Json{{"id", account.id}, {"username", account.username}, {"roles", account.roles}};
}

Json Provider::DeviceRecordJson(const Device& device) const {
  return Json{{"id", device.id},
              {"name", device.name},
              {"state", DeviceStateName(device.state)},
              {"createdAt", IsoUtc(device.createdAt)}};
}

Json Provider::DeviceStatusJson(const Device& device) const {
  Json status{{"id", device.id}, {"name", device.name}, {"state", DeviceStateName(device.state)}};
  // The tunnel part appears only in the ACTIVE state; in any other the client gets id, name and
  // state alone.
  if (device.state == DeviceState::kActive) {
    const TunnelSettings& tunnel = settings_.tunnel;
    status["tunnel"] = Json{{"address", FormatIpv4(device.address) + "/32"},
                            {"endpoint", tunnel.endpoint},
                            {"serverPublicKey", tunnel.serverPublicKey},
                            {"awgParameters", tunnel.awgParameters},
                            {"dnsServers", tunnel.dnsServers},
                            {"allowedIps", Json::array({"0.0.0.0/0"})}};
  }
  return status;
}

// Served outside HandleApi, so a browser can open it without the X-Tarnivex-Client header, and
// injected faults do not touch it.
Response Provider::ForgotPasswordPage(const Request& request) const {
  if (request.method != "GET") {
    throw ApiError(405, "METHOD_NOT_ALLOWED", request.method + " is not allowed here");
  }
  Response page;
  page.contentType = "text/html; charset=utf-8";
  page.body =
      "<!DOCTYPE html>\n"
      "<html lang=\"es\">\n"
      "<head><meta charset=\"utf-8\"><title>Recuperar contraseña · Tarnivex</title></head>\n"
      "<body>\n"
      "<h1>Recuperar contraseña</h1>\n"
      "<p>Este es el proveedor local de desarrollo: no envía correos. Las cuentas de "
      "demostración usan la contraseña de demostración; para empezar de cero, crea una "
      "cuenta nueva desde la app.</p>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

}  // namespace tarnivex::devstack
