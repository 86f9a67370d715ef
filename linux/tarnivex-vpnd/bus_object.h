// The thin D-Bus layer: exports a VpnService on a connection, serves its
// calls on bounded worker pools and turns Replies into D-Bus replies.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "call_pool.h"
#include "caller_gate.h"
#include "vpn_service.h"

namespace tarnivex::vpnd {

// The exported object. Calls are served on two small pools: state queries
// have workers of their own, so callers waiting on an authentication dialog
// can never leave a state query queued behind them; Authorize, StartTunnel
// and StopTunnel, which ask polkit, share the other. Those pass the caller
// gate first: the bus tells the caller's uid, and a second call of a caller
// or uid whose authorization is still pending is refused at once, as is a
// call that finds its pool's queue full (org.freedesktop.DBus.Error.
// LimitsExceeded; Authorize, which never fails, answers false). A caller
// that leaves the bus takes its call with it: queued, it never runs; in
// pkcheck, the run is ended. State queries for one environment that arrive
// while a run for it is queued share that run, so a flood of them costs one
// run, and each waits for at most two.
class VpnServiceExport {
 public:
  VpnServiceExport(GDBusConnection* connection, VpnService& service);
  // Unregisters the object; finishCalls() must have returned true first,
  // or the process must end without running destructors.
  ~VpnServiceExport();
  VpnServiceExport(const VpnServiceExport&) = delete;
  VpnServiceExport& operator=(const VpnServiceExport&) = delete;

  // Registers the object and routes the service's signals to the
  // connection. False with `error` set when the bus refused it.
  bool registerObject(std::string* error);

  // Run on the worker that served a StopTunnel, once that call has been
  // answered with a state. Set before registerObject(); must not throw.
  void setAfterStop(std::function<void()> hook) { afterStop_ = std::move(hook); }

  // Takes no more calls and waits at most `timeout` for those in flight.
  bool finishCalls(std::chrono::milliseconds timeout);

 private:
  struct UserLookup;

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static void onCallerUser(GObject* connection, GAsyncResult* result, gpointer lookup);
  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer self);
  void queueStateQuery(GDBusMethodInvocation* invocation);
  // Admits a call that asks polkit, or refuses it; see the class comment.
  void admitCall(GDBusMethodInvocation* invocation);
  void queueAdmittedCall(GDBusMethodInvocation* invocation,
                         std::shared_ptr<CallerGate::Admission> admission, uid_t uid);

  GDBusConnection* connection_;
  VpnService& service_;
  std::function<void()> afterStop_;
  guint registration_ = 0;
  guint departures_ = 0;
  // Cancelled when the object goes, so no uid lookup answers into it.
  GCancellable* lookups_;
  std::mutex batchMutex_;
  std::map<std::string, std::vector<GDBusMethodInvocation*>> waitingQueries_;
  CallerGate gate_;
  CallPool queries_;
  CallPool callers_;
};

// The full D-Bus error name for a short one, e.g. "…ClientVpn1.Error.Busy".
std::string busErrorName(std::string_view shortName);

}  // namespace tarnivex::vpnd
