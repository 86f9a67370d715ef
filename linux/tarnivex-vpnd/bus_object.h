// The thin D-Bus layer: exports a VpnService on a connection, serves its
// calls on bounded worker pools and turns Replies into D-Bus replies.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "call_pool.h"
#include "vpn_service.h"

namespace tarnivex::vpnd {

// The exported object. Calls are served on three small pools: state queries,
// tunnel changes and Authorize each have workers of their own, so callers
// waiting on an authentication dialog can never leave a state query queued
// behind them. A call that finds its pool's queue full is answered
// org.freedesktop.DBus.Error.LimitsExceeded at once. State queries for one
// environment that arrive while a run for it is queued share that run, so a
// flood of them costs one run, and each waits for at most two.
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
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  CallPool& poolFor(const std::string& method);
  void queueStateQuery(GDBusMethodInvocation* invocation);

  GDBusConnection* connection_;
  VpnService& service_;
  std::function<void()> afterStop_;
  guint registration_ = 0;
  std::mutex batchMutex_;
  std::map<std::string, std::vector<GDBusMethodInvocation*>> waitingQueries_;
  CallPool queries_;
  CallPool changes_;
  CallPool authorizations_;
};

// The full D-Bus error name for a short one, e.g. "…ClientVpn1.Error.Busy".
std::string busErrorName(std::string_view shortName);

}  // namespace tarnivex::vpnd
