/*
 * Checks how an ApiException's status and optional code select the Spanish sentence returned by
 * safeMessage(), and how both appear in what(). A table of rows feeds one parameterized test,
 * which builds an exception from each row and compares it with a sentence spelled out here. Rows
 * in which code and status point to different sentences fix the order of the lookup: a known code
 * first, then the status, then the generic text.
 */
#include "api/api_exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace tarnivex::client {
namespace {

// The expected sentences are repeated as literals, so a change of wording on either side fails the
// rows that use it until both agree.
constexpr const char* kTimeout =
    "La conexión con Tarnivex tardó demasiado. Comprueba internet e inténtalo de nuevo.";
constexpr const char* kNoConnection =
    "No se pudo conectar con Tarnivex. Comprueba internet e inténtalo de nuevo.";
constexpr const char* kNoEntitlement =
    "Tu cuenta todavía no tiene acceso VPN. Un operador debe habilitarlo.";
constexpr const char* kDeviceLimit = "La cuenta alcanzó el límite de dispositivos registrados.";
constexpr const char* kNode = "El nodo VPN no está disponible. Inténtalo más tarde.";
constexpr const char* kCheckInput = "Revisa los datos ingresados e inténtalo de nuevo.";
constexpr const char* kDuplicate = "Ese nombre de usuario o correo ya está en uso.";
constexpr const char* kCredentials = "Nombre de usuario o contraseña incorrectos.";
constexpr const char* kForbidden = "La operación no está permitida para esta cuenta.";
constexpr const char* kConflict = "No se pudo completar por un conflicto de cuenta o dispositivo.";
constexpr const char* kUnavailable = "El servicio no está disponible. Inténtalo más tarde.";
constexpr const char* kGeneric = "No se pudo completar la solicitud. Inténtalo de nuevo.";

// One row: the exception's two inputs and the sentence they must yield. An absent code stands for
// an exception that carries a status alone.
struct MessageCase {
  int status;
  std::optional<std::string> code;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. A row without a code prints as, for example, 401_no_code.
void PrintTo(const MessageCase& c, std::ostream* out) {
  // Spaces shown, so names stay apart and readable.
  std::string code = c.code.value_or("no_code");
  // The row with a trailing space prints as 409_DUPLICATE_EMAIL+, which tells it from
  // 409_DUPLICATE_EMAIL.
  std::replace(code.begin(), code.end(), ' ', '+');
  *out << c.status << "_" << code;
}

class ApiExceptionSafeMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ApiExceptionSafeMessageTest, GivesTheTextOfTheFirstMatchingRow) {
  const MessageCase& c = GetParam();
  const ApiException error(c.status, c.code);
  // The sentence is only a view of the error: status and code must also come back unchanged, even
  // a code such as EXPIRED that has no sentence of its own.
  EXPECT_EQ(error.safeMessage(), c.message);
  EXPECT_EQ(error.statusCode(), c.status);
  EXPECT_EQ(error.code(), c.code);
}

// Neighbouring rows pin the edges: 499 expects the generic text while 500 and 599 expect
// kUnavailable, and 500 with NETWORK_TIMEOUT expects kTimeout because the code wins.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, ApiExceptionSafeMessageTest,
    ::testing::Values(
        // Each code, under a status whose own row would say something else:
        // codes are tried before statuses.
        MessageCase{0, "NETWORK_TIMEOUT", kTimeout}, MessageCase{500, "NETWORK_TIMEOUT", kTimeout},
        MessageCase{0, "NETWORK_ERROR", kNoConnection},
        MessageCase{401, "NETWORK_ERROR", kNoConnection},
        MessageCase{403, "NO_ENTITLEMENT", kNoEntitlement},
        MessageCase{409, "DEVICE_LIMIT_REACHED", kDeviceLimit},
        MessageCase{503, "NODE_UNAVAILABLE", kNode}, MessageCase{409, "NODE_NOT_CONFIGURED", kNode},
        MessageCase{400, "INVALID_USERNAME", kCheckInput},
        MessageCase{401, "INVALID_PASSWORD", kCheckInput},
        MessageCase{422, "INVALID_EMAIL", kCheckInput},
        MessageCase{409, "DUPLICATE_USERNAME", kDuplicate},
        MessageCase{409, "DUPLICATE_EMAIL", kDuplicate},
        // Statuses, with no code or one the table does not know.
        MessageCase{401, std::nullopt, kCredentials}, MessageCase{401, "EXPIRED", kCredentials},
        MessageCase{403, std::nullopt, kForbidden}, MessageCase{409, std::nullopt, kConflict},
        MessageCase{500, std::nullopt, kUnavailable}, MessageCase{503, "BUSY", kUnavailable},
        MessageCase{599, std::nullopt, kUnavailable},
        // INVALID_RESPONSE has no row: its 502 decides.
        MessageCase{502, "INVALID_RESPONSE", kUnavailable},
        // Everything else below 500, status 0 with another code included.
        MessageCase{499, std::nullopt, kGeneric}, MessageCase{404, std::nullopt, kGeneric},
        MessageCase{302, std::nullopt, kGeneric}, MessageCase{0, "SOMETHING", kGeneric},
        MessageCase{400, std::nullopt, kGeneric},
        // Exact comparison: case matters, and so does white space.
        MessageCase{403, "no_entitlement", kForbidden},
        MessageCase{409, "DUPLICATE_EMAIL ", kConflict},
        MessageCase{0, "network_timeout", kGeneric}));

TEST(ApiExceptionTest, WhatNamesStatusAndCodeOnly) {
  EXPECT_STREQ(ApiException(502, "INVALID_RESPONSE").what(),
               "API request failed with status 502 (INVALID_RESPONSE)");
  // Without a code the parentheses go too, rather than staying empty.
  EXPECT_STREQ(ApiException(401).what(), "API request failed with status 401");
  EXPECT_FALSE(ApiException(401).code().has_value());
}

}  // namespace
}  // namespace tarnivex::client
