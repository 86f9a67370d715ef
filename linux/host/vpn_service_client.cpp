#include "vpn_service_client.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace tarnivex {
namespace {

// Long enough for an authentication dialog followed by the tunnel start.
constexpr int kCallTimeoutMilliseconds = 95'000;
std::atomic<int> callTimeoutMilliseconds{kCallTimeoutMilliseconds};

constexpr char kUnavailableCode[] = "VPN_SERVICE_UNAVAILABLE";
constexpr char kBusyCode[] = "VPN_BUSY";
constexpr char kStopFailedCode[] = "VPN_STOP_FAILED";

constexpr char kNoBusMessage[] =
    "El servicio VPN de Linux no está disponible. Instala el paquete Tarnivex Linux.";
constexpr char kGenericMessage[] = "No se pudo completar la operación del servicio VPN de Linux.";
constexpr char kBusyMessage[] = "Desconecta la otra VPN activa antes de iniciar Tarnivex.";
constexpr char kStopFailedMessage[] = "No se pudo detener el túnel VPN.";
constexpr char kCannotListenMessage[] = "No se pudo escuchar el estado de la VPN de Linux.";

struct ErrorMapping {
  const char* fragment;
  const char* code;
  const char* message;
};

// Only the error name counts: the service's own message is never shown.
// Tried in this order, the first fragment found anywhere in the name wins.
constexpr std::array<ErrorMapping, 6> kErrorMappings = {{
    {".Error.Busy", kBusyCode, kBusyMessage},
    {".Error.PermissionDenied", "VPN_PERMISSION_DENIED",
     "El sistema no autorizó la operación VPN."},
    {".Error.InvalidProfile", "VPN_PROFILE_INVALID", "El perfil VPN local no es válido."},
    {".Error.StartFailed", "VPN_START_FAILED", "No se pudo iniciar el túnel VPN."},
    {".Error.StopFailed", kStopFailedCode, kStopFailedMessage},
    {".Error.DNSFailed", "VPN_DNS_FAILED", "No se pudo configurar el DNS del túnel VPN."},
}};

// Every service reports on all three environments, so a signal from any of
// them counts; only root may own these names on the system bus.
constexpr std::array<const char*, 3> kServiceNames = {"com.tarnivex.ClientVpn.local",
                                                      "com.tarnivex.ClientVpn.pilot",
                                                      "com.tarnivex.ClientVpn.production"};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The outcome of one bus call: the reply tuple, or the failure to hand on.
struct CallResult {
  VariantPtr reply;
  ServiceFailure failure;
};

ServiceFailure FailureForRemoteError(std::string_view name) {
  for (const ErrorMapping& mapping : kErrorMappings) {
    if (name.find(mapping.fragment) != std::string_view::npos) {
      return {mapping.code, mapping.message};
    }
  }
  return {kUnavailableCode, kGenericMessage};
}

// A new reference to the process's shared system-bus connection, or null;
// why it failed does not matter to the user.
ConnectionPtr SystemBus() {
  g_autoptr(GError) error = nullptr;
  return ConnectionPtr(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
}

// `parameters` is a floating tuple that this call consumes on every path.
CallResult Call(const std::string& environment, const char* method, GVariant* parameters,
                const GVariantType* replyType) {
  const VariantPtr arguments(g_variant_ref_sink(parameters));
  const ConnectionPtr connection = SystemBus();
  if (!connection) {
    return {nullptr, {kUnavailableCode, kNoBusMessage}};
  }
  const std::string busName = kBusNamePrefix + environment;
  g_autoptr(GError) error = nullptr;
  // No flags: the bus may start the service on demand.
  VariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), busName.c_str(), kObjectPath, kInterface, method, arguments.get(),
      replyType, G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds.load(), nullptr, &error));
  if (reply) {
    return {std::move(reply), {}};
  }
  // A time-out, a local error or a reply of the wrong type has no remote
  // name and ends up as the generic failure.
  g_autofree gchar* remoteName = error ? g_dbus_error_get_remote_error(error) : nullptr;
  return {nullptr, FailureForRemoteError(remoteName ? remoteName : "")};
}

// A call answered with one state text. A reply of exactly `failingState`
// (when given) means `failure`; any other reply is the value.
ServiceResult<std::string> StateCall(const std::string& environment, const char* method,
                                     GVariant* parameters, std::string_view failingState = {},
                                     const ServiceFailure& failure = {}) {
  const CallResult result = Call(environment, method, parameters, G_VARIANT_TYPE("(s)"));
  if (!result.reply) {
    return ServiceResult<std::string>::Failure(result.failure);
  }
  const char* text = nullptr;
  g_variant_get(result.reply.get(), "(&s)", &text);
  if (!failingState.empty() && failingState == text) {
    return ServiceResult<std::string>::Failure(failure);
  }
  return ServiceResult<std::string>::Success(text);
}

// The state one subscription needs beside the caller's callback: who owns
// the service names right now. Shared by the signal subscription and the
// three name watches, each holding a reference, because GLib releases each
// of them on its own schedule after unsubscribing. The caller's destroy
// function runs when the last one lets go, so exactly once.
class Subscription {
 public:
  Subscription(GDBusSignalCallback callback, gpointer userData, GDestroyNotify destroy)
      : callback_(callback), userData_(userData), destroy_(destroy) {}
  ~Subscription() {
    if (destroy_) {
      destroy_(userData_);
    }
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  Subscription* ref() {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  static void unref(gpointer data) {
    auto* self = static_cast<Subscription*>(data);
    if (self->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete self;
    }
  }
  // A subscription that never came to be leaves the user data with the caller.
  void forgetCaller() { destroy_ = nullptr; }

  // The watches and the signal were all set up from the subscribing thread's
  // main context, so these three run one at a time, in the order the bus
  // sent the messages behind them: no lock needed for the owners.
  static void onOwnerAppeared(GDBusConnection*, const gchar* name, const gchar* owner,
                              gpointer data) {
    static_cast<Subscription*>(data)->setOwner(name, owner);
  }
  static void onOwnerVanished(GDBusConnection*, const gchar* name, gpointer data) {
    static_cast<Subscription*>(data)->setOwner(name, "");
  }
  static void onStateChanged(GDBusConnection* connection, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* signal, GVariant* parameters,
                             gpointer data) {
    auto* self = static_cast<Subscription*>(data);
    // Any local process may broadcast on the system bus; a forged
    // "CONNECTED" must not reach the host.
    if (!self->isServiceOwner(sender)) {
      return;
    }
    self->callback_(connection, sender, path, interface, signal, parameters, self->userData_);
  }

 private:
  void setOwner(const gchar* name, const gchar* owner) {
    for (size_t i = 0; i < kServiceNames.size(); ++i) {
      if (g_strcmp0(name, kServiceNames[i]) == 0) {
        owners_[i] = owner ? owner : "";
      }
    }
  }
  bool isServiceOwner(const gchar* sender) const {
    if (!sender || !*sender) {
      return false;
    }
    for (const std::string& owner : owners_) {
      if (owner == sender) {
        return true;
      }
    }
    return false;
  }

  GDBusSignalCallback callback_;
  gpointer userData_;
  GDestroyNotify destroy_;
  std::atomic<int> refs_{1};
  std::array<std::string, 3> owners_;
};

// GLib keeps the shared connection only weakly: without a reference of its
// own a subscription would lose its connection once every call had
// released it, and no signal would arrive again.
struct Registration {
  ConnectionPtr connection;
  std::array<guint, 3> watches{};
};

std::mutex registryMutex;
// Never destroyed: a subscription still alive at exit keeps its connection.
std::map<guint, Registration>& Registry() {
  static auto* const registry = new std::map<guint, Registration>();
  return *registry;
}

}  // namespace

ServiceResult<std::string> GetVpnServiceState(const std::string& environment) {
  return StateCall(environment, "GetState", g_variant_new("(s)", environment.c_str()));
}

ServiceResult<bool> AuthorizeVpnStart(const std::string& environment) {
  const auto state = GetVpnServiceState(environment);
  if (!state.ok) {
    return ServiceResult<bool>::Failure(state.failure);
  }
  // Busy already: no point in putting an authentication dialog up.
  if (state.value == "BUSY") {
    return ServiceResult<bool>::Failure({kBusyCode, kBusyMessage});
  }
  const CallResult result =
      Call(environment, "Authorize", g_variant_new("()"), G_VARIANT_TYPE("(b)"));
  if (!result.reply) {
    return ServiceResult<bool>::Failure(result.failure);
  }
  gboolean allowed = FALSE;
  g_variant_get(result.reply.get(), "(b)", &allowed);
  return ServiceResult<bool>::Success(allowed != FALSE);
}

ServiceResult<std::string> StartVpnTunnel(const std::string& environment,
                                          const std::string& profile,
                                          const std::vector<std::string>& dnsServers) {
  std::string dns;
  for (size_t i = 0; i < dnsServers.size(); ++i) {
    if (i > 0) {
      dns += ',';
    }
    dns += dnsServers[i];
  }
  return StateCall(environment, "StartTunnel",
                   g_variant_new("(sss)", environment.c_str(), profile.c_str(), dns.c_str()),
                   "BUSY", {kBusyCode, kBusyMessage});
}

ServiceResult<std::string> StopVpnTunnel(const std::string& environment) {
  return StateCall(environment, "StopTunnel", g_variant_new("(s)", environment.c_str()), "ERROR",
                   {kStopFailedCode, kStopFailedMessage});
}

ServiceResult<std::uint32_t> SubscribeVpnStates(GDBusSignalCallback callback, gpointer userData,
                                                GDestroyNotify destroy) {
  using Result = ServiceResult<std::uint32_t>;
  Registration registration{SystemBus(), {}};
  GDBusConnection* connection = registration.connection.get();
  if (!connection) {
    return Result::Failure({kUnavailableCode, kCannotListenMessage});
  }
  auto* subscription = new Subscription(callback, userData, destroy);
  // The watches come first: the bus answers their owner queries before it
  // routes any StateChanged to us, and both are dispatched in that order,
  // so a signal right after subscribing is not refused for an owner not
  // yet known.
  for (size_t i = 0; i < kServiceNames.size(); ++i) {
    registration.watches[i] = g_bus_watch_name_on_connection(
        connection, kServiceNames[i], G_BUS_NAME_WATCHER_FLAGS_NONE, &Subscription::onOwnerAppeared,
        &Subscription::onOwnerVanished, subscription->ref(), &Subscription::unref);
  }
  const guint id = g_dbus_connection_signal_subscribe(
      connection, nullptr, kInterface, "StateChanged", kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &Subscription::onStateChanged, subscription->ref(),
      &Subscription::unref);
  if (id == 0) {
    // GLib refused without taking the reference meant for it.
    subscription->forgetCaller();
    Subscription::unref(subscription);
    for (const guint watch : registration.watches) {
      g_bus_unwatch_name(watch);
    }
    Subscription::unref(subscription);
    return Result::Failure({kUnavailableCode, kCannotListenMessage});
  }
  Subscription::unref(subscription);
  {
    std::lock_guard guard(registryMutex);
    Registry().emplace(id, std::move(registration));
  }
  return Result::Success(id);
}

void UnsubscribeVpnStates(std::uint32_t subscription) {
  if (subscription == 0) {
    return;
  }
  Registration registration;
  {
    std::lock_guard guard(registryMutex);
    const auto found = Registry().find(subscription);
    // Every subscription of ours is registered; another id is not ours to
    // remove.
    if (found == Registry().end()) {
      return;
    }
    registration = std::move(found->second);
    Registry().erase(found);
  }
  // On the connection it was made on, which the registration kept open.
  g_dbus_connection_signal_unsubscribe(registration.connection.get(), subscription);
  for (const guint watch : registration.watches) {
    g_bus_unwatch_name(watch);
  }
}

void SetVpnServiceCallTimeoutForTesting(int milliseconds) {
  callTimeoutMilliseconds.store(milliseconds);
}

}  // namespace tarnivex
