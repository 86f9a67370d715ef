#include "config/app_environment.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tarnivex::client {
namespace {

constexpr std::string_view kUnknownEnvironmentError = "Falta seleccionar el entorno de Tarnivex.";
constexpr std::string_view kInvalidOriginError =
    "La dirección del API debe ser un origen HTTPS configurado para este entorno.";

// Only the local development stack may talk plain HTTP, and only to the
// one address and port it listens on.
constexpr std::string_view kLocalHttpHost = "127.0.0.1";
constexpr int kLocalHttpPort = 8080;

bool IsKnownEnvironment(std::string_view name) {
  return name == "local" || name == "pilot" || name == "production";
}

std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return g_ascii_tolower(c); });
  return lowered;
}

std::string_view TrimAsciiSpace(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && g_ascii_isspace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// GLib decodes percent-escapes in the host and checks no characters there,
// so a host such as "ho st" or "a%3Ab" would pass it. An origin's host is a
// registered name of URI characters or an IP address; anything else is not
// a place the client can talk to.
bool IsOriginHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    // Only an IPv6 literal carries colons; no zone id, which has no place in
    // an origin.
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return g_ascii_isxdigit(c) || c == ':' || c == '.'; }) &&
           g_hostname_is_ip_address(std::string(host).c_str());
  }
  constexpr std::string_view kNameCharacters = "-._~!$&'()*+,;=";
  return std::all_of(host.begin(), host.end(), [&](char c) {
    return g_ascii_isalnum(c) || kNameCharacters.find(c) != std::string_view::npos;
  });
}

// The URL as a base URI when it is one this environment may use. GLib's
// parser in its strict mode (no G_URI_FLAGS_PARSE_RELAXED) does the RFC 3986
// syntax; G_URI_FLAGS_ENCODED keeps path, query and fragment as written, so
// "/%2F" is not mistaken for anything shorter. GLib lower-cases the scheme,
// as the URI syntax treats it case-insensitively.
std::optional<BaseUri> ParseOrigin(std::string_view environmentName, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;  // GLib would read only up to the NUL
  }
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_ENCODED, nullptr), g_uri_unref);
  if (!uri) {
    return std::nullopt;
  }
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  const int port = g_uri_get_port(uri.get());  // -1 when the text names none
  const std::string_view path = g_uri_get_path(uri.get());

  const bool localException = environmentName == "local" && scheme == "http" && host != nullptr &&
                              host == kLocalHttpHost && port == kLocalHttpPort;
  if (scheme != "https" && !localException) {
    return std::nullopt;
  }
  if (host == nullptr || *host == '\0' || !IsOriginHost(host)) {
    return std::nullopt;
  }
  // An empty user-info, query or fragment ("https://@h", "https://h?") is
  // still one written into the text: refused like any other.
  if (g_uri_get_userinfo(uri.get()) != nullptr || g_uri_get_query(uri.get()) != nullptr ||
      g_uri_get_fragment(uri.get()) != nullptr) {
    return std::nullopt;
  }
  if (!path.empty() && path != "/") {
    return std::nullopt;
  }
  BaseUri base{std::string(scheme), host, std::nullopt, std::string(path)};
  if (port >= 0) {
    base.port = static_cast<std::uint16_t>(port);  // GLib refuses ports above 65535
  }
  return base;
}

}  // namespace

std::string BaseUri::origin() const {
  std::string text = scheme + "://";
  if (host.find(':') != std::string::npos) {
    text += "[" + host + "]";
  } else {
    text += host;
  }
  if (port.has_value()) {
    text += ":" + std::to_string(*port);
  }
  return text;
}

std::string BaseUri::toString() const {
  return origin() + path;
}

AppEnvironment::AppEnvironment(std::string name, std::optional<BaseUri> apiBaseUri,
                               std::optional<std::string> configurationError)
    : name_(std::move(name)),
      apiBaseUri_(std::move(apiBaseUri)),
      configurationError_(std::move(configurationError)) {}

AppEnvironment AppEnvironment::fromValues(std::string_view name, std::string_view url) {
  std::string lowered = AsciiLower(name);
  if (!IsKnownEnvironment(lowered)) {
    return AppEnvironment(std::move(lowered), std::nullopt, std::string(kUnknownEnvironmentError));
  }
  std::optional<BaseUri> base = ParseOrigin(lowered, TrimAsciiSpace(url));
  if (!base.has_value()) {
    return AppEnvironment(std::move(lowered), std::nullopt, std::string(kInvalidOriginError));
  }
  return AppEnvironment(std::move(lowered), std::move(base), std::nullopt);
}

std::string WindowTitleFor(std::string_view environmentName) {
  if (environmentName == "local") {
    return "Tarnivex Local";
  }
  if (environmentName == "pilot") {
    return "Tarnivex Piloto";
  }
  return "Tarnivex";
}

std::string EnvironmentBadgeFor(std::string_view environmentName) {
  if (environmentName == "local") {
    return "LOCAL";
  }
  if (environmentName == "pilot") {
    return "PILOTO";
  }
  if (environmentName == "production") {
    return "PRODUCCIÓN";
  }
  return "SIN ENTORNO";
}

std::string SessionKeyPrefixFor(std::string_view environmentName) {
  return "linux." + std::string(environmentName);
}

}  // namespace tarnivex::client
