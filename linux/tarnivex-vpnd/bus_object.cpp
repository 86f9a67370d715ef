#include "bus_object.h"

#include <algorithm>

#include "environment.h"

namespace tarnivex::vpnd {
namespace {

constexpr char kIntrospectionXml[] = R"(<node>
  <interface name="com.tarnivex.ClientVpn1">
    <method name="Authorize">
      <arg name="authorized" type="b" direction="out"/>
    </method>
    <method name="GetState">
      <arg name="environment" type="s" direction="in"/>
      <arg name="state" type="s" direction="out"/>
    </method>
    <method name="StartTunnel">
      <arg name="environment" type="s" direction="in"/>
      <arg name="profile" type="s" direction="in"/>
      <arg name="dns" type="s" direction="in"/>
      <arg name="state" type="s" direction="out"/>
    </method>
    <method name="StopTunnel">
      <arg name="environment" type="s" direction="in"/>
      <arg name="state" type="s" direction="out"/>
    </method>
    <signal name="StateChanged">
      <arg name="environment" type="s"/>
      <arg name="state" type="s"/>
    </signal>
  </interface>
</node>)";

GDBusInterfaceInfo* interfaceInfo() {
  // Parsed once and kept for the life of the process.
  static GDBusInterfaceInfo* const info = [] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospectionXml, nullptr);
    GDBusInterfaceInfo* iface = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return iface;
  }();
  return info;
}

// Every return function takes over the invocation's one reference, so each
// call is answered exactly once.
void returnReply(GDBusMethodInvocation* invocation, const Reply& reply) {
  if (reply.ok()) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", reply.state.c_str()));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, busErrorName(reply.errorName).c_str(),
                                               reply.message.c_str());
  }
}

const char* stringArg(GVariant* parameters, gsize index) {
  GVariant* child = g_variant_get_child_value(parameters, index);
  // The string lives inside `parameters`, which the invocation keeps alive.
  const char* value = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return value;
}

// `afterStop` runs once a StopTunnel has been answered with a state.
void serveCall(VpnService& service, const std::function<void()>& afterStop,
               GDBusMethodInvocation* call) {
  const std::string method = g_dbus_method_invocation_get_method_name(call);
  const char* senderName = g_dbus_method_invocation_get_sender(call);
  const std::string sender = senderName ? senderName : "";
  GVariant* parameters = g_dbus_method_invocation_get_parameters(call);

  if (method == "Authorize") {
    const bool allowed = service.Authorize(sender);
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", allowed));
  } else if (method == "StartTunnel") {
    returnReply(call, service.StartTunnel(sender, stringArg(parameters, 0),
                                          stringArg(parameters, 1), stringArg(parameters, 2)));
  } else if (method == "StopTunnel") {
    const Reply reply = service.StopTunnel(sender, stringArg(parameters, 0));
    returnReply(call, reply);  // the call and its arguments are gone from here on
    if (reply.ok() && afterStop) {
      afterStop();
    }
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
  }
}

void refuseAsTooMany(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(
      invocation, "org.freedesktop.DBus.Error.LimitsExceeded", "Too many calls in progress");
}

// Workers and queue lengths per pool. A few threads are plenty: every
// change waits for the same two locks anyway.
constexpr std::size_t kQueryWorkers = 2, kQueryQueue = 8;
// State queries that arrive while one for the same environment waits are
// answered by its single run; beyond this many one batch refuses more.
constexpr std::size_t kMaxQueryBatch = 256;
constexpr std::size_t kChangeWorkers = 2, kChangeQueue = 8;
constexpr std::size_t kAuthorizeWorkers = 2, kAuthorizeQueue = 8;

}  // namespace

VpnServiceExport::VpnServiceExport(GDBusConnection* connection, VpnService& service)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      service_(service),
      queries_(kQueryWorkers, kQueryQueue),
      changes_(kChangeWorkers, kChangeQueue),
      authorizations_(kAuthorizeWorkers, kAuthorizeQueue) {}

VpnServiceExport::~VpnServiceExport() {
  service_.setSignalSink(nullptr);
  if (registration_ != 0) {
    g_dbus_connection_unregister_object(connection_, registration_);
  }
  g_object_unref(connection_);
}

bool VpnServiceExport::registerObject(std::string* error) {
  static const GDBusInterfaceVTable vtable = {
      &VpnServiceExport::onMethodCall, nullptr, nullptr, {}};
  GError* gerror = nullptr;
  registration_ = g_dbus_connection_register_object(connection_, kObjectPath, interfaceInfo(),
                                                    &vtable, this, nullptr, &gerror);
  if (registration_ == 0) {
    *error = gerror ? gerror->message : "register failed";
    g_clear_error(&gerror);
    return false;
  }
  GDBusConnection* connection = connection_;
  service_.setSignalSink([connection](std::string_view environment, std::string_view state) {
    const std::string e(environment), s(state);
    // Failures to send are not the caller's concern.
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterfaceName, "StateChanged",
                                  g_variant_new("(ss)", e.c_str(), s.c_str()), nullptr);
  });
  return true;
}

bool VpnServiceExport::finishCalls(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const auto left = [end] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()));
  };
  // Each pool is told to stop before any is waited for.
  bool done = queries_.finish(std::chrono::milliseconds(0));
  done = changes_.finish(std::chrono::milliseconds(0)) && done;
  done = authorizations_.finish(std::chrono::milliseconds(0)) && done;
  if (done) {
    return true;
  }
  return queries_.finish(left()) && changes_.finish(left()) && authorizations_.finish(left());
}

void VpnServiceExport::queueStateQuery(GDBusMethodInvocation* invocation) {
  const std::string environment = stringArg(g_dbus_method_invocation_get_parameters(invocation), 0);
  if (!isValidEnvironment(environment)) {
    // Refused without locks or commands, so it needs no worker.
    returnReply(invocation, service_.GetState(environment));
    return;
  }
  std::lock_guard guard(batchMutex_);
  std::vector<GDBusMethodInvocation*>& waiting = waitingQueries_[environment];
  if (waiting.size() >= kMaxQueryBatch) {
    refuseAsTooMany(invocation);
    return;
  }
  waiting.push_back(invocation);
  if (waiting.size() > 1) {
    return;  // the run already queued for this environment answers it too
  }
  const bool queued = queries_.trySubmit([this, environment] {
    std::vector<GDBusMethodInvocation*> callers;
    {
      // Whoever arrives from now on waits for a run that starts after them.
      std::lock_guard guard(batchMutex_);
      callers.swap(waitingQueries_[environment]);
    }
    const Reply reply = service_.GetState(environment);
    for (GDBusMethodInvocation* caller : callers) {
      returnReply(caller, reply);
    }
  });
  if (!queued) {
    for (GDBusMethodInvocation* caller : waiting) {
      refuseAsTooMany(caller);
    }
    waiting.clear();
  }
}

CallPool& VpnServiceExport::poolFor(const std::string& method) {
  if (method == "Authorize") {
    return authorizations_;
  }
  return changes_;
}

void VpnServiceExport::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* method, GVariant*,
                                    GDBusMethodInvocation* invocation, gpointer data) {
  // GDBus has already refused calls whose arguments do not match the
  // signature. Serving happens on a worker; this runs on the main loop.
  auto* self = static_cast<VpnServiceExport*>(data);
  if (std::string_view(method) == "GetState") {
    self->queueStateQuery(invocation);
    return;
  }
  if (!self->poolFor(method).trySubmit(
          [self, invocation] { serveCall(self->service_, self->afterStop_, invocation); })) {
    refuseAsTooMany(invocation);
  }
}

std::string busErrorName(std::string_view shortName) {
  return std::string(kInterfaceName) + ".Error." + std::string(shortName);
}

}  // namespace tarnivex::vpnd
