// The texts the controller shows, kept in one place so the three parts of
// the controller cannot drift apart on a word.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "api/api_exception.h"
#include "shown_text.h"
#include "vpn/platform_exception.h"

namespace tarnivex::client::controller_detail {

inline constexpr char kAccountCreated[] = "Cuenta creada. Inicia sesión para continuar.";
inline constexpr char kStaffRefused[] =
    "Esta app es solo para clientes. El personal debe iniciar sesión desde el portal.";
inline constexpr char kSecureStoreFailed[] =
    "No se pudo acceder al almacenamiento seguro de este dispositivo.";
inline constexpr char kSignInFailed[] =
    "No se pudo iniciar sesión. Comprueba la conexión e inténtalo de nuevo.";
inline constexpr char kRefreshFailed[] = "No se pudo actualizar el estado de la cuenta.";
inline constexpr char kDeviceLimit[] =
    "La cuenta alcanzó el límite de dispositivos. Revisa la antigüedad y elige cuál retirar.";
inline constexpr char kAllSlotsRevoking[] =
    "Todas las plazas están en proceso de retirada. Espera la confirmación del nodo antes de "
    "conectar.";
inline constexpr char kStillProvisioning[] =
    "El nodo aún está preparando este dispositivo. La app seguirá actualizando el estado.";
inline constexpr char kAccessCheckFailed[] =
    "No se pudo comprobar el acceso. Seguiremos intentándolo.";
inline constexpr char kRevokeFailed[] = "No se pudo revocar este dispositivo. Inténtalo de nuevo.";
inline constexpr char kReplacementNotAuthorized[] =
    "No se reemplazó ningún dispositivo porque el sistema no autorizó la VPN.";
inline constexpr char kReplacementHostFailed[] = "No se pudo preparar el dispositivo.";
inline constexpr char kReplacementFailed[] =
    "No se pudo reemplazar el dispositivo. Inténtalo de nuevo.";
inline constexpr char kOtherVpnActive[] =
    "Desconecta la otra VPN activa antes de iniciar Tarnivex.";
inline constexpr char kVpnNotAuthorized[] =
    "No se creó el dispositivo porque el sistema no autorizó la VPN.";
inline constexpr char kTunnelFailed[] = "No se pudo iniciar el túnel VPN.";
// The provider no longer stands behind this computer's tunnel, so it was
// closed.
inline constexpr char kDeviceFailedClosed[] =
    "Tarnivex marcó este dispositivo con un error. Se cerró el túnel; vuelve a conectar para "
    "registrarlo de nuevo.";
inline constexpr char kDeviceGoneClosed[] =
    "Este dispositivo ya no está registrado en Tarnivex. Se cerró el túnel.";
inline constexpr char kAccessWithdrawnClosed[] =
    "Tu cuenta ya no tiene acceso VPN activo. Se cerró el túnel.";
inline constexpr char kTunnelStopFailed[] = "No se pudo detener el túnel VPN.";

// «name» as the replacement texts quote a device, cut as every name the
// window shows.
inline std::string Quoted(std::string_view name) {
  return "«" + ShownText(name) + "»";
}

// What kind of failure `failure` is, for the tables of messages.
enum class FailureKind { api, platform, other };

inline FailureKind KindOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException&) {
    return FailureKind::api;
  } catch (const PlatformException&) {
    return FailureKind::platform;
  } catch (...) {
    return FailureKind::other;
  }
}

// An ApiException's safeMessage; a host error's own message when
// `hostMessage` is set and it has one; `fallback` for everything else.
inline std::string NoticeFor(std::exception_ptr failure, std::string_view fallback,
                             bool hostMessage) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& error) {
    return error.safeMessage();
  } catch (const PlatformException& error) {
    if (hostMessage && error.hasMessage())
      return error.message();
  } catch (...) {
  }
  return std::string(fallback);
}

}  // namespace tarnivex::client::controller_detail
