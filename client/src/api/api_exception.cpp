/*
 * Turns a failed call's HTTP status and optional code into two texts: a diagnostic line built once
 * at construction, and a Spanish message chosen on request. The choice goes through the code table
 * first and falls back to the status, so an unknown code still yields a message.
 */
#include "api/api_exception.h"

#include <string_view>
#include <utility>

namespace tarnivex::client {
namespace {

// Rows own no text: both views must refer to storage that outlives the table, as string literals
// do.
struct CodeMessage {
  std::string_view code;
  std::string_view message;
};

constexpr std::string_view kNodeUnavailable =
    "El nodo VPN no está disponible. Inténtalo más tarde.";
constexpr std::string_view kCheckInput = "Revisa los datos ingresados e inténtalo de nuevo.";
constexpr std::string_view kDuplicate = "Ese nombre de usuario o correo ya está en uso.";

// Tried top to bottom, before any status; codes compare exactly.
constexpr CodeMessage kCodeMessages[] = {
    {"NETWORK_TIMEOUT",
     "La conexión con Tarnivex tardó demasiado. Comprueba internet e inténtalo de nuevo."},
    {"NETWORK_ERROR", "No se pudo conectar con Tarnivex. Comprueba internet e inténtalo de nuevo."},
    {"NO_ENTITLEMENT", ApiException::kNoEntitlementMessage},
    {"DEVICE_LIMIT_REACHED", "La cuenta alcanzó el límite de dispositivos registrados."},
    {"NODE_UNAVAILABLE", kNodeUnavailable},
    {"NODE_NOT_CONFIGURED", kNodeUnavailable},
    {"INVALID_USERNAME", kCheckInput},
    {"INVALID_PASSWORD", kCheckInput},
    {"INVALID_EMAIL", kCheckInput},
    {"DUPLICATE_USERNAME", kDuplicate},
    {"DUPLICATE_EMAIL", kDuplicate},
};

// Status 409 with DUPLICATE_EMAIL gives "API request failed with status 409 (DUPLICATE_EMAIL)";
// without a code the parentheses are left out.
std::string Describe(int statusCode, const std::optional<std::string>& code) {
  std::string text = "API request failed with status " + std::to_string(statusCode);
  if (code.has_value()) {
    text += " (" + *code + ")";
  }
  return text;
}

}  // namespace

// Describe reads the members, since `code` has been moved from by then; what_ must therefore stay
// declared after both.
ApiException::ApiException(int statusCode, std::optional<std::string> code)
    : statusCode_(statusCode), code_(std::move(code)), what_(Describe(statusCode_, code_)) {}

std::string ApiException::safeMessage() const {
  if (code_.has_value()) {
    for (const auto& row : kCodeMessages) {
      if (*code_ == row.code) {
        return std::string(row.message);
      }
    }
  }
  // INVALID_RESPONSE has no row above, so with status 502 it falls through to the >= 500 text.
  if (statusCode_ == 401) {
    return "Nombre de usuario o contraseña incorrectos.";
  }
  if (statusCode_ == 403) {
    return "La operación no está permitida para esta cuenta.";
  }
  if (statusCode_ == 409) {
    return "No se pudo completar por un conflicto de cuenta o dispositivo.";
  }
  if (statusCode_ >= 500) {
    return "El servicio no está disponible. Inténtalo más tarde.";
  }
  // Catches the remaining statuses, such as 404 or 0, when no row matched.
  return "No se pudo completar la solicitud. Inténtalo de nuevo.";
}

}  // namespace tarnivex::client
