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

// The texts of the two refusals: a full pool, and a caller or uid whose
// authorization is already pending.
constexpr char kTooMany[] = "Too many calls in progress";
constexpr char kOnePerCaller[] = "Too many calls in progress for this user";

void refuseAsTooMany(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation,
                                             "org.freedesktop.DBus.Error.LimitsExceeded", kTooMany);
}

// A refused call that asks polkit: Authorize never fails, so it answers
// false; the others get `text` as LimitsExceeded.
void refuse(GDBusMethodInvocation* invocation, const char* text) {
  if (std::string_view(g_dbus_method_invocation_get_method_name(invocation)) == "Authorize") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation,
                                             "org.freedesktop.DBus.Error.LimitsExceeded", text);
}

// A call nobody waits for any more: released without an answer.
void drop(GDBusMethodInvocation* invocation) {
  g_object_unref(invocation);
}

// Gives the call's place at the gate back, so that the caller's next call is
// admitted as soon as it sees this one's answer. False, with the call
// dropped, when its caller has left the bus.
bool settle(GDBusMethodInvocation* call, CallerGate::Admission& admission) {
  admission.release();
  if (admission.callerLeft().isCancelled()) {
    drop(call);
    return false;
  }
  return true;
}

// Serves an admitted call on a worker. `afterStop` runs once a StopTunnel
// has been answered with a state.
void serveCall(VpnService& service, const std::function<void()>& afterStop,
               GDBusMethodInvocation* call, CallerGate::Admission& admission) {
  if (admission.callerLeft().isCancelled()) {
    // It waited in the queue for a caller who has gone: no pkcheck for it.
    settle(call, admission);
    return;
  }
  const std::string method = g_dbus_method_invocation_get_method_name(call);
  const std::string& sender = admission.caller();
  GVariant* parameters = g_dbus_method_invocation_get_parameters(call);

  if (method == "Authorize") {
    const bool allowed = service.Authorize(sender, &admission);
    if (settle(call, admission)) {
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", allowed));
    }
  } else if (method == "StartTunnel") {
    const Reply reply =
        service.StartTunnel(sender, stringArg(parameters, 0), stringArg(parameters, 1),
                            stringArg(parameters, 2), &admission);
    if (settle(call, admission)) {
      returnReply(call, reply);
    }
  } else if (method == "StopTunnel") {
    const Reply reply = service.StopTunnel(sender, stringArg(parameters, 0), &admission);
    if (settle(call, admission)) {
      returnReply(call, reply);  // the call and its arguments are gone from here on
    }
    if (reply.ok() && afterStop) {
      afterStop();
    }
  } else if (settle(call, admission)) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
  }
}

// Workers and queue lengths per pool. A few threads are plenty for state
// queries: each waits for the same two locks anyway.
constexpr std::size_t kQueryWorkers = 2, kQueryQueue = 8;
// State queries that arrive while one for the same environment waits are
// answered by its single run; beyond this many one batch refuses more.
constexpr std::size_t kMaxQueryBatch = 256;
// The calls that ask polkit. pkcheck may wait up to its deadline for
// someone to answer an authentication dialog, and a worker waits with it.
// The gate lets each uid have one call in that state, and only calls that
// polkit let through go on past it, so callers that polkit does not let
// through hold at most one worker per uid, however many calls and
// connections they open. The user at the machine, whom polkit lets through
// at once, therefore finds a free worker unless this many other users each
// sit in a dialog at that very moment: an unprivileged user has one uid of
// their own, so that takes as many accounts acting together. Beyond them a
// call waits in the queue, for at most one pkcheck deadline.
constexpr std::size_t kCallerWorkers = 16, kCallerQueue = 16;
// How long the bus may take to tell a caller's uid.
constexpr gint kUserLookupTimeoutMs = 10'000;

}  // namespace

// A call waiting for the bus to tell its caller's uid. Holds its own
// reference to the cancellable, which says whether the object is still
// there to serve it.
struct VpnServiceExport::UserLookup {
  VpnServiceExport* self;
  GDBusMethodInvocation* invocation;
  std::shared_ptr<CallerGate::Admission> admission;
  GCancellable* cancellable;

  ~UserLookup() { g_object_unref(cancellable); }
};

VpnServiceExport::VpnServiceExport(GDBusConnection* connection, VpnService& service)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      service_(service),
      lookups_(g_cancellable_new()),
      queries_(kQueryWorkers, kQueryQueue),
      callers_(kCallerWorkers, kCallerQueue) {}

VpnServiceExport::~VpnServiceExport() {
  service_.setSignalSink(nullptr);
  g_cancellable_cancel(lookups_);
  g_object_unref(lookups_);
  if (departures_ != 0) {
    g_dbus_connection_signal_unsubscribe(connection_, departures_);
  }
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
  // Sent before the name is requested, so the bus has the match in place
  // before any caller can reach the name.
  departures_ = g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &VpnServiceExport::onNameOwnerChanged, this, nullptr);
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
  done = callers_.finish(std::chrono::milliseconds(0)) && done;
  if (done) {
    return true;
  }
  return queries_.finish(left()) && callers_.finish(left());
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

void VpnServiceExport::admitCall(GDBusMethodInvocation* invocation) {
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  std::shared_ptr<CallerGate::Admission> admission = gate_.enter(sender ? sender : "");
  if (!admission) {
    refuse(invocation, kOnePerCaller);
    return;
  }
  // Asked of the bus anew for every call: it knows the uid of each
  // connection for certain, and a unique name is never given out again.
  auto* lookup =
      new UserLookup{this, invocation, std::move(admission), G_CANCELLABLE(g_object_ref(lookups_))};
  g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixUser",
                         g_variant_new("(s)", sender ? sender : ""), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kUserLookupTimeoutMs, lookups_,
                         &VpnServiceExport::onCallerUser, lookup);
}

void VpnServiceExport::onCallerUser(GObject* connection, GAsyncResult* result, gpointer data) {
  std::unique_ptr<UserLookup> lookup(static_cast<UserLookup*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  guint32 uid = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
  }
  const bool callerGone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  g_clear_error(&error);
  if (g_cancellable_is_cancelled(lookup->cancellable)) {
    drop(lookup->invocation);  // the object is gone; so is the process, shortly
    return;
  }
  if (callerGone || lookup->admission->callerLeft().isCancelled()) {
    lookup->admission->release();
    drop(lookup->invocation);
    return;
  }
  if (!reply) {
    // The bus could not say who calls: too busy to serve the call.
    lookup->admission->release();
    refuse(lookup->invocation, kTooMany);
    return;
  }
  lookup->self->queueAdmittedCall(lookup->invocation, std::move(lookup->admission), uid);
}

void VpnServiceExport::queueAdmittedCall(GDBusMethodInvocation* invocation,
                                         std::shared_ptr<CallerGate::Admission> admission,
                                         uid_t uid) {
  if (!gate_.bindUser(*admission, uid)) {
    admission->release();
    refuse(invocation, kOnePerCaller);
    return;
  }
  const bool queued = callers_.trySubmit(
      [this, invocation, admission] { serveCall(service_, afterStop_, invocation, *admission); });
  if (!queued) {
    admission->release();
    refuse(invocation, kTooMany);
  }
}

void VpnServiceExport::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar*, GVariant* parameters,
                                          gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
    return;
  }
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  // A unique name that loses its owner is a connection that closed; it is
  // never given out again.
  if (name[0] == ':' && newOwner[0] == '\0') {
    static_cast<VpnServiceExport*>(data)->gate_.callerLeft(name);
  }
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
  self->admitCall(invocation);
}

std::string busErrorName(std::string_view shortName) {
  return std::string(kInterfaceName) + ".Error." + std::string(shortName);
}

}  // namespace tarnivex::vpnd
