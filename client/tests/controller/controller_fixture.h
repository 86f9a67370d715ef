// The controller on a virtual clock with the three scripted collaborators,
// plus the handful of exchanges most scenarios start from (a signed-in
// customer with this computer's device in a given state).
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_value.h"
#include "app_controller.h"
#include "async/scheduler.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "config/app_environment.h"
#include "controller_fakes.h"
#include "security/session_store.h"

namespace tarnivex::client {

void PrintTo(VpnConnectionState state, std::ostream* out);
void PrintTo(VpnTransition transition, std::ostream* out);

namespace ctltest {

using namespace std::chrono_literals;

// The texts the screens show, as the user reads them.
namespace text {
inline constexpr char kNetwork[] =
    "No se pudo conectar con Tarnivex. Comprueba internet e inténtalo de nuevo.";
inline constexpr char kCustomerOnly[] =
    "Esta app es solo para clientes. El personal debe iniciar sesión desde el portal.";
inline constexpr char kAccountCreated[] = "Cuenta creada. Inicia sesión para continuar.";
inline constexpr char kSecureStore[] =
    "No se pudo acceder al almacenamiento seguro de este dispositivo.";
inline constexpr char kSignInGeneric[] =
    "No se pudo iniciar sesión. Comprueba la conexión e inténtalo de nuevo.";
inline constexpr char kRefreshGeneric[] = "No se pudo actualizar el estado de la cuenta.";
inline constexpr char kBadCredentials[] = "Nombre de usuario o contraseña incorrectos.";
inline constexpr char kServiceDown[] = "El servicio no está disponible. Inténtalo más tarde.";
inline constexpr char kRequestFailed[] = "No se pudo completar la solicitud. Inténtalo de nuevo.";
inline constexpr char kNoEntitlement[] =
    "Tu cuenta todavía no tiene acceso VPN. Un operador debe habilitarlo.";
inline constexpr char kLimitChoose[] =
    "La cuenta alcanzó el límite de dispositivos. Revisa la antigüedad y elige cuál retirar.";
inline constexpr char kLimitAllRevoking[] =
    "Todas las plazas están en proceso de retirada. Espera la confirmación del nodo antes de "
    "conectar.";
inline constexpr char kStillProvisioning[] =
    "El nodo aún está preparando este dispositivo. La app seguirá actualizando el estado.";
inline constexpr char kAccessRetryFailed[] =
    "No se pudo comprobar el acceso. Seguiremos intentándolo.";
inline constexpr char kRevokeFailed[] = "No se pudo revocar este dispositivo. Inténtalo de nuevo.";
inline constexpr char kOtherVpn[] = "Desconecta la otra VPN activa antes de iniciar Tarnivex.";
inline constexpr char kVpnNotAuthorized[] =
    "No se creó el dispositivo porque el sistema no autorizó la VPN.";
inline constexpr char kReplaceNotAuthorized[] =
    "No se reemplazó ningún dispositivo porque el sistema no autorizó la VPN.";
inline constexpr char kTunnelFailed[] = "No se pudo iniciar el túnel VPN.";
inline constexpr char kTunnelStopFailed[] = "No se pudo detener el túnel VPN.";
inline constexpr char kDeviceFailedClosed[] =
    "Tarnivex marcó este dispositivo con un error. Se cerró el túnel; vuelve a conectar para "
    "registrarlo de nuevo.";
inline constexpr char kDeviceGoneClosed[] =
    "Este dispositivo ya no está registrado en Tarnivex. Se cerró el túnel.";
inline constexpr char kAccessWithdrawnClosed[] =
    "Tu cuenta ya no tiene acceso VPN activo. Se cerró el túnel.";
inline constexpr char kPrepareFailed[] = "No se pudo preparar el dispositivo.";
inline constexpr char kReplaceGeneric[] =
    "No se pudo reemplazar el dispositivo. Inténtalo de nuevo.";
}  // namespace text

// Store keys of the pilot build.
std::string StoreKey(std::string_view name);
inline const std::string kRefreshTokenKey = StoreKey(SessionStore::kRefreshTokenKey);
inline const std::string kDeviceIdKey = StoreKey(SessionStore::kDeviceIdKey);
inline const std::string kBoundAccountKey = StoreKey(SessionStore::kBoundAccountKey);

// API answers the scenarios use.
Json AccountJson(const std::string& id = "acc-1", Json roles = Json::array({"CUSTOMER"}));
Json SessionJson(const std::string& access, const std::string& refresh);
Json TunnelJson();
Json DeviceJson(const std::string& id, const std::string& state, bool withTunnel = true,
                const std::string& name = "Portátil de Ana");
Json RecordJson(const std::string& id, const std::string& state, const std::string& createdAt,
                const std::string& name);
// What GET /access answers when the account has access.
Json AccessGranted();

// The device's path segment as the controller must send it.
std::string DevicePath(const std::string& id, const std::string& rest = "");

// True when `expected` appear in `entries` in this order (others may lie
// between them).
::testing::AssertionResult InOrder(const std::vector<std::string>& entries,
                                   const std::vector<std::string>& expected);

// Public throughout, so table rows can script a scenario from outside.
class ControllerTest : public ::testing::Test {
 public:
  ControllerTest();
  ~ControllerTest() override;

  static AppEnvironment Pilot();

  // Creates the controller (not yet initialised) and counts its notifications.
  void Build(AppEnvironment environment = Pilot());

  void TearDown() override;

  // Starts an operation the way a screen does (not awaited), then lets
  // everything that takes no time happen. The flag turns true when it ends;
  // a failure it ends with goes to `failures`.
  std::shared_ptr<bool> Start(Task<void> operation);
  // Runs what the main loop has ready and the timers due now.
  void Settle() { clock.Advance(0ms); }

  // A customer already signed in on this computer: a stored refresh token,
  // this account bound, and (unless `deviceState` is empty) the device
  // "d-1" stored and answered by the API in that state. The session-binding
  // and GET /access answers stay as they are for every later poll. Clears
  // every record afterwards, so a test sees only what follows.
  void StartSignedIn(const std::string& deviceState, bool hasAccess = true);
  // From StartSignedIn: the tunnel is reported as `state` by an event.
  void TunnelIs(VpnConnectionState state);
  void ClearRecords();
  // dispose(), once: the fixture disposes at the end unless a test did.
  void Dispose();

  VirtualClock clock;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>(journal);
  std::shared_ptr<FakeSecureStorage> storage = std::make_shared<FakeSecureStorage>(journal);
  std::shared_ptr<FakeVpnPlatform> host = std::make_shared<FakeVpnPlatform>(journal);
  std::shared_ptr<SessionStore> sessions = std::make_shared<SessionStore>(storage, "linux.pilot");
  std::unique_ptr<AppController> controller;
  int notifications = 0;
  // The lines the controller logged at message level (the causes of the
  // failures it showed), kept here rather than printed: a failing test's
  // output stays readable. Warnings still reach standard error.
  std::vector<std::string> logLines;
  bool disposed = false;
  // The end flags of every operation Start() began.
  std::vector<std::shared_ptr<bool>> started;
  std::vector<std::exception_ptr> failures;
  // Last: goes first, so no operation of a test outlives the controller.
  TaskScope operations;

 private:
  static void CaptureLog(const gchar* domain, GLogLevelFlags level, const gchar* message,
                         gpointer self);
  GLogFunc previousLog_ = nullptr;
};

}  // namespace ctltest
}  // namespace tarnivex::client
