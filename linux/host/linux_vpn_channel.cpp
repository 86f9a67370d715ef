/*
 * Connects the client's VPN calls and its state stream to the Linux VPN service. The window title
 * and device name are answered on the spot, other methods go to DispatchVpnMethodAsync, and
 * exceptions thrown on the way become error answers. A listen selects one environment, subscribes
 * to the service's signals and sends a first state; later signals are filtered by that environment
 * and leave through the same SendState. Cancelling or destroying the object ends the subscription,
 * whose callback holds a bare pointer to it.
 */
#include "linux_vpn_channel.h"

#include <glib.h>

#include <exception>
#include <string_view>

#include "vpn_async_method.h"
#include "vpn_secret_store.h"
#include "vpn_service_client.h"

namespace tarnivex {

namespace {

constexpr char kInvalidArgument[] = "VPN_INVALID_ARGUMENT";
constexpr char kInvalidArgumentMessage[] = "El nombre de la ventana no es válido.";
constexpr char kInvalidEnvironment[] = "VPN_INVALID_ENVIRONMENT";
constexpr char kInvalidEnvironmentMessage[] = "El entorno de Tarnivex no es válido.";
constexpr char kOperationFailed[] = "VPN_OPERATION_FAILED";
constexpr char kSecureStorageFailed[] = "VPN_SECURE_STORAGE_FAILED";
constexpr char kGenericFailure[] = "No se pudo completar la operación segura de VPN.";
constexpr char kServiceUnavailable[] = "VPN_SERVICE_UNAVAILABLE";
constexpr char kServiceUnavailableMessage[] = "El servicio VPN de Linux no está disponible.";
// Looked for in exception texts to choose the error code, so rewording those messages changes the
// code the client receives.
constexpr std::string_view kSecureStorageMarker = "almacén seguro";
constexpr std::size_t kDeviceNameLimit = 80;

std::string ReadEnvironment(const engine::Value& arguments) {
  const engine::Value* value = arguments.find("environment");
  const std::string* environment = value ? value->as<std::string>() : nullptr;
  // A missing entry, a value that is not a string and an unlisted name all end in the same error.
  // The comparison is exact, so "Local" is refused.
  if (!environment ||
      (*environment != "production" && *environment != "local" && *environment != "pilot")) {
    throw ServiceFailure{kInvalidEnvironment, kInvalidEnvironmentMessage};
  }
  return *environment;
}

// The failure as a listen's answer: the message once more as details.
engine::MethodError ListenError(const ServiceFailure& failure) {
  return {failure.code, failure.message, engine::Value(failure.message)};
}

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence. Continuation bytes are 10xxxxxx.
std::string CutAtCharacter(const std::string& text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  // text[end] is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so the end moves back to that character's lead byte. For "aé" (3 bytes) and a limit
  // of 2, text[2] is a continuation byte, end becomes 1 and the result is "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    end--;
  return text.substr(0, end);
}

}  // namespace

// The limit counts bytes, not characters, and only the end is cut, so the brand survives.
// "Tarnivex" takes 8 bytes and the separator 4 in UTF-8, which leaves 68 of the 80 for the host
// name; "Tarnivex Local" leaves 62.
std::string DeviceNameFor(const std::string& environment, const std::string& host_name) {
  const char* brand = environment == "local"   ? "Tarnivex Local"
                      : environment == "pilot" ? "Tarnivex Piloto"
                                               : "Tarnivex";
  return CutAtCharacter(std::string(brand) + " \u00B7 " + host_name, kDeviceNameLimit);
}

LinuxVpnChannel::LinuxVpnChannel(engine::View* view, GtkWindow* window)
    : LinuxVpnChannel(view->messenger(), window) {}

LinuxVpnChannel::LinuxVpnChannel(engine::Messenger& messenger, GtkWindow* window)
    : window_(window) {
  auto codec = std::make_shared<const engine::StandardMethodCodec>();
  method_channel_ = engine::MethodChannel::Create(messenger, kVpnMethodChannel, codec);
  // The handlers registered here and below receive a bare pointer to this object.
  method_channel_->SetMethodCallHandler(&LinuxVpnChannel::HandleMethod, this);
  event_channel_ = engine::EventChannel::Create(messenger, kVpnStateChannel, codec);
  event_channel_->SetStreamHandlers(&LinuxVpnChannel::HandleListen, &LinuxVpnChannel::HandleCancel,
                                    this);
}

LinuxVpnChannel::~LinuxVpnChannel() {
  // Goes before the channels are dropped, because a state signal reaches event_channel_ through
  // this object. An id of 0 means there is no subscription.
  if (state_subscription_ != 0) {
    UnsubscribeVpnStates(state_subscription_);
    state_subscription_ = 0;
  }
  method_channel_ = nullptr;
  event_channel_ = nullptr;
  listening_environment_.clear();
}

void LinuxVpnChannel::HandleMethod(engine::MethodChannel*, std::shared_ptr<engine::MethodCall> call,
                                   void* user_data) {
  auto* self = static_cast<LinuxVpnChannel*>(user_data);
  const std::string& method = call->name();
  const engine::Value& arguments = call->arguments();
  try {
    if (method == "setWindowTitle") {
      const std::string* title = arguments.as<std::string>();
      if (!title)
        throw ServiceFailure{kInvalidArgument, kInvalidArgumentMessage};
      gtk_window_set_title(self->window_, title->c_str());
      call->RespondSuccess();
    } else if (method == "deviceName") {
      // A call without any argument value asks for the production name.
      const std::string environment =
          arguments.isNull() ? "production" : ReadEnvironment(arguments);
      call->RespondSuccess(DeviceNameFor(environment, g_get_host_name()));
    } else {
      // The environment is checked before the method name, so an unknown method with a bad
      // environment gets the environment error, not "not implemented".
      const std::string environment = ReadEnvironment(arguments);
      // The call is shared with the dispatcher, which takes over answering it when it returns
      // true; only a refusal is answered here.
      if (!DispatchVpnMethodAsync(call, method, environment))
        call->RespondNotImplemented();
    }
  } catch (const ServiceFailure& failure) {
    call->RespondError(failure.code, failure.message);
  } catch (const std::exception& error) {
    const std::string text = error.what();
    // The exception's own text goes to the client as the message; only the code depends on the
    // marker.
    call->RespondError(text.find(kSecureStorageMarker) != std::string::npos ? kSecureStorageFailed
                                                                            : kOperationFailed,
                       text);
  } catch (...) {
    call->RespondError(kOperationFailed, kGenericFailure);
  }
}

ServiceResult<std::string> LinuxVpnChannel::StateForEnvironment(const std::string& environment) {
  auto state = GetVpnServiceState(environment);
  // The profile is looked up only for a successful "DISCONNECTED" answer; a failure or any other
  // state passes through unchanged.
  if (state.ok && state.value == "DISCONNECTED" && !HasTunnelProfile(environment)) {
    state.value = "NO_PROFILE";
  }
  return state;
}

std::optional<engine::MethodError> LinuxVpnChannel::HandleListen(engine::EventChannel*,
                                                                 const engine::Value& arguments,
                                                                 void* user_data) {
  auto* self = static_cast<LinuxVpnChannel*>(user_data);
  try {
    self->listening_environment_ = ReadEnvironment(arguments);
    // A new listen replaces the earlier subscription. Overwriting its id instead would leave it
    // running with no way to end it, and each signal would be handled twice.
    if (self->state_subscription_ != 0) {
      UnsubscribeVpnStates(self->state_subscription_);
      self->state_subscription_ = 0;
    }
    auto subscription = SubscribeVpnStates(&LinuxVpnChannel::HandleVpnState, self, nullptr);
    if (!subscription.ok)
      return ListenError(subscription.failure);
    self->state_subscription_ = subscription.value;

    // Asked for after subscribing, so that a change of state during the query is still signalled
    // instead of falling between the two steps.
    auto state = self->StateForEnvironment(self->listening_environment_);
    if (!state.ok) {
      UnsubscribeVpnStates(self->state_subscription_);
      self->state_subscription_ = 0;
      return ListenError(state.failure);
    }
    // Gives the client a state at once; otherwise it would know none until the next change.
    self->SendState(state.value);
    return std::nullopt;
  } catch (const ServiceFailure& failure) {
    return ListenError(failure);
  } catch (...) {
    // The stream failed to start, so it must not run on: a subscription
    // left behind would keep sending events for a listen the client was
    // told had failed.
    if (self->state_subscription_ != 0) {
      UnsubscribeVpnStates(self->state_subscription_);
      self->state_subscription_ = 0;
    }
    self->listening_environment_.clear();
    return engine::MethodError{kServiceUnavailable, kServiceUnavailableMessage, engine::Value()};
  }
}

std::optional<engine::MethodError> LinuxVpnChannel::HandleCancel(engine::EventChannel*,
                                                                 const engine::Value&,
                                                                 void* user_data) {
  auto* self = static_cast<LinuxVpnChannel*>(user_data);
  if (self->state_subscription_ != 0) {
    UnsubscribeVpnStates(self->state_subscription_);
    // Clearing the id keeps a later listen or the destructor from ending the same subscription
    // again.
    self->state_subscription_ = 0;
  }
  self->listening_environment_.clear();
  return std::nullopt;
}

void LinuxVpnChannel::HandleVpnState(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GVariant* parameters, gpointer user_data) {
  auto* self = static_cast<LinuxVpnChannel*>(user_data);
  // The shape is checked first because g_variant_get requires a value that matches its format
  // string.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
    return;
  const gchar* environment = nullptr;
  const gchar* state = nullptr;
  // The & in the format borrows both strings from parameters without copying, so they need no
  // freeing but must not be kept after this callback.
  g_variant_get(parameters, "(&s&s)", &environment, &state);
  if (self->listening_environment_ == environment)
    self->SendState(state);
}

void LinuxVpnChannel::SendState(const std::string& state) {
  // An empty environment means nobody is listening, so a state arriving then is dropped.
  if (!event_channel_ || listening_environment_.empty())
    return;
  // The client sees only this fixed set of words. "DISCONNECTED" is absent from the list because
  // the fallback already yields it, as it does for any unrecognised state.
  const bool known = state == "BUSY" || state == "ERROR" || state == "CONNECTED" ||
                     state == "CONNECTING" || state == "NO_PROFILE";
  event_channel_->SendEvent(known ? state : "DISCONNECTED");
}

}  // namespace tarnivex
