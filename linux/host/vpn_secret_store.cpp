#include "vpn_secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <string.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "secret_memory.h"
#include "vpn_profile_rules.h"

#ifndef TARNIVEX_BUILD_TOOLS_ROOT
#error "TARNIVEX_BUILD_TOOLS_ROOT must name the root of the per-environment tools"
#endif

namespace tarnivex {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using profile_rules::AwgParametersAgree;
using profile_rules::IsAwgName;
using profile_rules::IsAwgValue;
using profile_rules::IsEndpointShape;
using profile_rules::IsIpv4Address;
using profile_rules::IsIpv4Network;
using profile_rules::IsKey;

constexpr char kInvalidEnvironment[] = "El entorno de Tarnivex no es válido.";
constexpr char kLookupFailed[] = "No se pudo acceder al almacén seguro de Linux.";
constexpr char kStoreFailed[] = "No se pudo guardar el perfil en el almacén seguro de Linux.";
constexpr char kClearFailed[] = "No se pudo limpiar el almacén seguro de Linux.";
constexpr char kIdentityFailed[] = "No se pudo preparar la identidad VPN de Linux.";

constexpr char kIdentityNotReady[] = "La identidad VPN todavía no está preparada.";
constexpr char kIncomplete[] = "El nodo devolvió parámetros VPN incompletos.";
constexpr char kInvalidParameters[] = "El nodo devolvió parámetros VPN no válidos.";
constexpr char kInvalidEndpoint[] = "El nodo devolvió un endpoint VPN no válido.";
constexpr char kInvalidDns[] = "El nodo devolvió servidores DNS no válidos.";
constexpr char kInvalidRoutes[] = "El nodo devolvió rutas VPN no válidas.";
constexpr char kNoFullRoute[] = "El perfil VPN no incluye la ruta IPv4 completa.";
constexpr char kInvalidAwgParameter[] = "El nodo devolvió un parámetro AmneziaWG no válido.";
constexpr char kNoAwgParameters[] = "El nodo no configuró los parámetros AmneziaWG.";
constexpr char kTooLarge[] = "El perfil VPN supera el tamaño permitido.";
constexpr char kNoProfile[] = "El dispositivo todavía no tiene un perfil VPN.";
constexpr char kInvalidLocalProfile[] = "El perfil VPN local no es válido.";

constexpr char kIdentityKind[] = "identity";
constexpr char kProfileKind[] = "profile";
constexpr char kIdentityLabel[] = "Tarnivex Linux device key";
constexpr char kProfileLabel[] = "Tarnivex Linux tunnel profile";
constexpr char kProfileGroup[] = "Tunnel";

constexpr std::size_t kMaxConfiguration = 16384;
constexpr std::size_t kMaxParameterText = 512;
constexpr std::size_t kMaxDnsServers = 4;
constexpr std::size_t kMaxAllowedIps = 16;

// Filled field by field: SecretSchema's reserved members make a brace
// initialiser trip the missing-initialiser warning.
SecretSchema MakeSecretSchema() {
  SecretSchema schema{};
  schema.name = "com.tarnivex.ClientVpn";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"environment", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema kSecretSchema = MakeSecretSchema();

// A NUL-terminated buffer from GLib that held a secret.
struct WipeAndGFree {
  void operator()(gchar* text) const {
    WipeBytes(text, strlen(text));
    g_free(text);
  }
};
using WipedGString = std::unique_ptr<gchar, WipeAndGFree>;

// A secret text handed out by libsecret.
struct WipeAndSecretFree {
  void operator()(gchar* text) const {
    WipeBytes(text, strlen(text));
    secret_password_free(text);
  }
};
using SecretText = std::unique_ptr<gchar, WipeAndSecretFree>;

void RequireEnvironment(const std::string& environment) {
  if (environment != "production" && environment != "pilot" && environment != "local") {
    throw std::runtime_error(kInvalidEnvironment);
  }
}

// The keyring's own words for a failure of `what` on the `kind` item.
// GError texts name D-Bus objects and paths, never an item's secret: they
// go to the log, and the user gets the fixed message only.
std::string KeyringCause(const char* what, const char* kind, const GError* error) {
  return std::string(what) + " the " + kind +
         " item in the keyring failed: " + (error ? error->message : "no reason given");
}

SecretText LookupSecret(const std::string& environment, const char* kind) {
  g_autoptr(GError) error = nullptr;
  SecretText text(secret_password_lookup_sync(&kSecretSchema, nullptr, &error, "environment",
                                              environment.c_str(), "kind", kind, nullptr));
  if (error) {
    throw SecretStoreError(kLookupFailed, KeyringCause("looking up", kind, error));
  }
  return text;
}

void StoreSecret(const std::string& environment, const char* kind, const char* label,
                 const char* secret) {
  g_autoptr(GError) error = nullptr;
  if (!secret_password_store_sync(&kSecretSchema, SECRET_COLLECTION_DEFAULT, label, secret, nullptr,
                                  &error, "environment", environment.c_str(), "kind", kind,
                                  nullptr)) {
    throw SecretStoreError(kStoreFailed, KeyringCause("storing", kind, error));
  }
}

void ClearSecret(const std::string& environment, const char* kind) {
  g_autoptr(GError) error = nullptr;
  // Whether an item was there does not matter: absent is what we want.
  secret_password_clear_sync(&kSecretSchema, nullptr, &error, "environment", environment.c_str(),
                             "kind", kind, nullptr);
  if (error) {
    throw SecretStoreError(kClearFailed, KeyringCause("clearing", kind, error));
  }
}

// Runs the environment's awg with one subcommand. `input` goes to its
// standard input unchanged. A child that exits before reading it cannot
// kill us with SIGPIPE: GIO's socket class, which the keyring lookup before
// every run has brought up, ignores that signal process-wide.
std::string RunKeyTool(const std::string& environment, const char* subcommand,
                       const std::string* input) {
  const std::string path = std::string(TARNIVEX_BUILD_TOOLS_ROOT) + "/" + environment + "/bin/awg";
  const gchar* argv[] = {path.c_str(), subcommand, nullptr};
  const auto flags = static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE |
      (input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE));
  const std::string tool = std::string("awg ") + subcommand;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) process = g_subprocess_newv(argv, flags, &error);
  if (!process) {
    throw SecretStoreError(kIdentityFailed, tool + " could not be started: " + error->message);
  }
  gchar* raw_output = nullptr;
  const gboolean exchanged = g_subprocess_communicate_utf8(
      process, input ? input->c_str() : nullptr, nullptr, &raw_output, nullptr, &error);
  // genkey's output is the private key itself.
  const WipedGString output(raw_output);
  if (!exchanged) {
    // Also output that is not UTF-8; GLib's text names no byte of it.
    throw SecretStoreError(kIdentityFailed, "talking to " + tool + " failed: " + error->message);
  }
  if (!g_subprocess_get_if_exited(process)) {
    throw SecretStoreError(kIdentityFailed, tool + " was killed by signal " +
                                                std::to_string(g_subprocess_get_term_sig(process)));
  }
  if (const int status = g_subprocess_get_exit_status(process); status != 0) {
    throw SecretStoreError(kIdentityFailed, tool + " exited with status " + std::to_string(status));
  }
  std::string result = output ? output.get() : "";
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
    result.pop_back();
  }
  return result;
}

// One lock per environment: serialises the look-up-or-create of the
// identity within this process.
std::mutex& IdentityCreationLock(const std::string& environment) {
  static std::mutex production;
  static std::mutex pilot;
  static std::mutex local;
  return environment == "production" ? production : environment == "pilot" ? pilot : local;
}

std::string StringValue(const Value* value, const char* message) {
  const std::string* text = value ? value->as<std::string>() : nullptr;
  if (!text) {
    throw std::runtime_error(message);
  }
  return *text;
}

std::vector<std::string> ReadStringList(const Value& value, const char* message,
                                        std::size_t max_count) {
  const ValueList* list = value.as<ValueList>();
  if (!list || list->empty() || list->size() > max_count) {
    throw std::runtime_error(message);
  }
  std::vector<std::string> result;
  result.reserve(list->size());
  for (const Value& entry : *list) {
    const std::string* text = entry.as<std::string>();
    if (!text) {
      throw std::runtime_error(message);
    }
    result.push_back(*text);
  }
  return result;
}

// The text an AmneziaWG parameter value is written as. A value of another
// type is a bad parameter; a bad string is a bad value.
std::string ParameterText(const Value& value) {
  if (const bool* flag = value.as<bool>()) {
    return *flag ? "on" : "off";
  }
  if (const std::int64_t* number = value.as<std::int64_t>()) {
    return std::to_string(*number);
  }
  if (const double* real = value.as<double>()) {
    // Enough digits to read back the same double, '.' in every locale.
    static_assert(G_ASCII_DTOSTR_BUF_SIZE == 39);
    char buffer[39];
    return g_ascii_dtostr(buffer, sizeof buffer, *real);
  }
  if (const std::string* text = value.as<std::string>()) {
    if (text->empty() || text->size() > kMaxParameterText ||
        text->find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      throw std::runtime_error(kInvalidParameters);
    }
    return *text;
  }
  throw std::runtime_error(kInvalidAwgParameter);
}

// The stored item: a key file with the profile text and the DNS list. The
// key file keeps its own unescaped and escaped copies of the profile text,
// which GLib frees without wiping and we cannot reach; the key file lives
// only for the few calls that need it.
WipedGString SerializeProfile(const std::string& configuration,
                              const std::vector<std::string>& dns_servers) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_key_file_set_string(file, kProfileGroup, "Configuration", configuration.c_str());
  std::vector<const gchar*> list;
  for (const std::string& server : dns_servers) {
    list.push_back(server.c_str());
  }
  g_key_file_set_string_list(file, kProfileGroup, "DnsServers", list.data(), list.size());
  return WipedGString(g_key_file_to_data(file, nullptr, nullptr));
}

}  // namespace

namespace detail {

std::string BuildConfiguration(const Value& parameters, const std::string& private_key,
                               std::vector<std::string>& dns_servers) {
  const std::string address = StringValue(parameters.find("address"), kIncomplete);
  const std::string endpoint = StringValue(parameters.find("endpoint"), kIncomplete);
  const std::string server_key = StringValue(parameters.find("serverPublicKey"), kIncomplete);

  // The address in its network's canonical form and the endpoint's host in
  // labels, as the service reads them: it refuses a whole profile for any
  // other text, so none is stored. Routes follow the same rule below.
  if (!IsIpv4Network(address) || !IsEndpointShape(endpoint) || !IsKey(server_key)) {
    throw std::runtime_error(kInvalidParameters);
  }
  const std::string_view port_text = std::string_view(endpoint).substr(endpoint.rfind(':') + 1);
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port < 1 || port > 65535) {
    throw std::runtime_error(kInvalidEndpoint);
  }

  const Value* dns_value = parameters.find("dnsServers");
  if (!dns_value || !dns_value->is<ValueList>()) {
    throw std::runtime_error(kIncomplete);
  }
  std::vector<std::string> dns = ReadStringList(*dns_value, kInvalidDns, kMaxDnsServers);
  for (const std::string& server : dns) {
    if (!IsIpv4Address(server)) {
      throw std::runtime_error(kInvalidDns);
    }
  }

  const Value* routes_value = parameters.find("allowedIps");
  if (!routes_value || !routes_value->is<ValueList>()) {
    throw std::runtime_error(kIncomplete);
  }
  const std::vector<std::string> routes =
      ReadStringList(*routes_value, kInvalidRoutes, kMaxAllowedIps);
  bool full_route = false;
  for (const std::string& route : routes) {
    if (!IsIpv4Network(route)) {
      throw std::runtime_error(kInvalidRoutes);
    }
    full_route = full_route || route == "0.0.0.0/0";
  }
  if (!full_route) {
    throw std::runtime_error(kNoFullRoute);
  }

  const Value* awg_value = parameters.find("awgParameters");
  const ValueMap* awg = awg_value ? awg_value->as<ValueMap>() : nullptr;
  if (!awg) {
    throw std::runtime_error(kIncomplete);
  }
  std::vector<std::pair<std::string, std::string>> awg_lines;
  for (const auto& [key, value] : *awg) {
    const std::string* name = key.as<std::string>();
    if (!name || !IsAwgName(*name)) {
      throw std::runtime_error(kInvalidAwgParameter);
    }
    // The text as the service will read it, in the form and range of the
    // parameter's kind: a number out of range, a fraction or a switch given
    // to a counter is refused here rather than by the service at connect
    // time.
    std::string text = ParameterText(value);
    if (!IsAwgValue(*name, text)) {
      throw std::runtime_error(kInvalidAwgParameter);
    }
    awg_lines.emplace_back(*name, std::move(text));
  }
  if (awg_lines.empty()) {
    throw std::runtime_error(kNoAwgParameters);
  }
  if (!AwgParametersAgree(awg_lines)) {
    throw std::runtime_error(kInvalidAwgParameter);
  }

  // The pieces in order. The size is known before anything is copied, so a
  // refused profile never holds the key and the accepted one is written
  // into one allocation: no reallocation leaves an unwiped copy behind.
  std::vector<std::string_view> pieces = {"[Interface]\nPrivateKey = ", private_key,
                                          "\nAddress = ", address, "\n"};
  for (const auto& [name, text] : awg_lines) {
    pieces.insert(pieces.end(), {name, " = ", text, "\n"});
  }
  pieces.insert(pieces.end(), {"\n[Peer]\nPublicKey = ", server_key, "\nEndpoint = ", endpoint,
                               "\nAllowedIPs = "});
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) {
      pieces.push_back(", ");
    }
    pieces.push_back(routes[i]);
  }
  pieces.push_back("\nPersistentKeepalive = 25\n");

  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  // The value rules keep what the provider sends well within the limit (each
  // parameter once, no value over 512 bytes); this holds the whole text to
  // it, the stored private key included.
  if (size > kMaxConfiguration) {
    throw std::runtime_error(kTooLarge);
  }
  std::string configuration;
  configuration.reserve(size);
  for (const std::string_view piece : pieces) {
    configuration.append(piece);
  }
  dns_servers = std::move(dns);
  return configuration;
}

}  // namespace detail

std::string GetOrCreatePublicKey(const std::string& environment) {
  RequireEnvironment(environment);
  std::string private_key;
  const WipeOnExit wipe_private_key(private_key);
  {
    // Two first calls at once would each generate and store a key, and the
    // later store would replace the key the earlier caller has already
    // handed out. The lock keeps that from happening within this process;
    // reading the item back after storing makes a second host process that
    // raced us converge on whichever key the keyring kept. Across processes
    // the window is narrowed, not closed: the keyring has no
    // compare-and-set.
    const std::lock_guard lock(IdentityCreationLock(environment));
    SecretText stored = LookupSecret(environment, kIdentityKind);
    if (!stored) {
      std::string generated = RunKeyTool(environment, "genkey", nullptr);
      const WipeOnExit wipe_generated(generated);
      if (!IsKey(generated)) {
        throw SecretStoreError(kIdentityFailed, "awg genkey printed no key");
      }
      StoreSecret(environment, kIdentityKind, kIdentityLabel, generated.c_str());
      stored = LookupSecret(environment, kIdentityKind);
      if (!stored) {
        throw SecretStoreError(kStoreFailed, "the identity item was gone right after storing it");
      }
    }
    private_key = stored.get();
  }
  std::string public_key = RunKeyTool(environment, "pubkey", &private_key);
  Wipe(private_key);
  if (!IsKey(public_key)) {
    Wipe(public_key);
    throw SecretStoreError(kIdentityFailed, "awg pubkey printed no key");
  }
  return public_key;
}

void ClearIdentity(const std::string& environment) {
  RequireEnvironment(environment);
  // Profile first: if it cannot go, the identity it was built from stays.
  ClearSecret(environment, kProfileKind);
  ClearSecret(environment, kIdentityKind);
}

void SaveTunnelProfile(const std::string& environment, const engine::Value& parameters) {
  RequireEnvironment(environment);
  std::string private_key;
  const WipeOnExit wipe_private_key(private_key);
  {
    const SecretText stored = LookupSecret(environment, kIdentityKind);
    if (!stored) {
      throw std::runtime_error(kIdentityNotReady);
    }
    private_key = stored.get();
  }
  std::vector<std::string> dns_servers;
  std::string configuration = detail::BuildConfiguration(parameters, private_key, dns_servers);
  const WipeOnExit wipe_configuration(configuration);
  Wipe(private_key);
  const WipedGString serialized = SerializeProfile(configuration, dns_servers);
  StoreSecret(environment, kProfileKind, kProfileLabel, serialized.get());
}

TunnelProfile ReadTunnelProfile(const std::string& environment) {
  RequireEnvironment(environment);
  SecretText stored = LookupSecret(environment, kProfileKind);
  if (!stored) {
    throw std::runtime_error(kNoProfile);
  }
  TunnelProfile profile;
  try {
    {
      // Short-lived for the reason given at SerializeProfile.
      g_autoptr(GKeyFile) file = g_key_file_new();
      if (!g_key_file_load_from_data(file, stored.get(), static_cast<gsize>(-1), G_KEY_FILE_NONE,
                                     nullptr)) {
        throw std::runtime_error(kInvalidLocalProfile);
      }
      const WipedGString configuration(
          g_key_file_get_string(file, kProfileGroup, "Configuration", nullptr));
      gsize count = 0;
      g_auto(GStrv) dns =
          g_key_file_get_string_list(file, kProfileGroup, "DnsServers", &count, nullptr);
      if (!configuration || !dns || count < 1 || count > kMaxDnsServers) {
        throw std::runtime_error(kInvalidLocalProfile);
      }
      profile.configuration = configuration.get();
      for (gsize i = 0; i < count; ++i) {
        if (!IsIpv4Address(dns[i])) {
          throw std::runtime_error(kInvalidLocalProfile);
        }
        profile.dns_servers.emplace_back(dns[i]);
      }
    }
    stored.reset();
    if (profile.configuration.empty() || profile.configuration.size() > kMaxConfiguration ||
        profile.dns_servers.empty()) {
      throw std::runtime_error(kInvalidLocalProfile);
    }
  } catch (...) {
    Wipe(profile.configuration);
    throw;
  }
  return profile;
}

bool HasTunnelProfile(const std::string& environment) {
  RequireEnvironment(environment);
  return LookupSecret(environment, kProfileKind) != nullptr;
}

}  // namespace tarnivex
