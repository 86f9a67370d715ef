// tarnivex-vpnd: the privileged tunnel service of one environment. It takes
// no arguments and reads no configuration; everything is fixed at build time.
#include <gio/gio.h>
#include <glib-unix.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "bus_object.h"
#include "cancellation.h"
#include "environment.h"
#include "log.h"
#include "own_binary.h"
#include "route_monitor.h"
#include "service_config.h"
#include "vpn_service.h"

#if !defined(TARNIVEX_BUILD_ENVIRONMENT) || !defined(TARNIVEX_BUILD_RUNTIME_DIR) || \
    !defined(TARNIVEX_BUILD_TOOLS_ROOT) || !defined(TARNIVEX_BUILD_PKCHECK) ||      \
    !defined(TARNIVEX_BUILD_IP) || !defined(TARNIVEX_BUILD_RESOLVECTL) ||           \
    !defined(TARNIVEX_BUILD_NFT)
#error "the build must name the environment and the paths of this binary"
#endif

namespace {

using namespace tarnivex::vpnd;

constexpr char kBuildEnvironment[] = TARNIVEX_BUILD_ENVIRONMENT;

// Constants of this build: the binary reads no environment variable and no
// file to find its tools or its runtime directory.
ToolPaths buildToolPaths() {
  return {.runtimeDir = TARNIVEX_BUILD_RUNTIME_DIR,
          .toolsRoot = TARNIVEX_BUILD_TOOLS_ROOT,
          .pkcheck = TARNIVEX_BUILD_PKCHECK,
          .ip = TARNIVEX_BUILD_IP,
          .resolvectl = TARNIVEX_BUILD_RESOLVECTL,
          .nft = TARNIVEX_BUILD_NFT};
}
// DBUS_NAME_FLAG_DO_NOT_QUEUE alone: no queueing, no replacing, not replaceable.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

// Asks the bus for the name ourselves, because only its reply code says
// whether we really became the owner.
bool ownBusName(GDBusConnection* connection, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 code = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
  }
  if (error == nullptr && code == kPrimaryOwner) {
    return true;
  }
  const std::string errorText = error ? error->message : "";
  logError("failed to own VPN service bus name",
           {{"error", errorText}, {"reply", std::to_string(code)}});
  g_clear_error(&error);
  return false;
}

// Calls still in flight at shutdown get this long to answer (their
// authorizations are cancelled, and the tunnel is already down by then).
constexpr std::chrono::seconds kCallDrainLimit{10};

#ifdef TARNIVEX_TEST_SEAMS
// Test builds only: TARNIVEX_TEST_PAUSE_AT names a step at which the service
// stops for good (with its locks held) after creating the file named by
// TARNIVEX_TEST_PAUSE_NOTE, so a test can kill it exactly there.
void installTestPause(VpnService& service) {
  const char* step = std::getenv("TARNIVEX_TEST_PAUSE_AT");
  const char* note = std::getenv("TARNIVEX_TEST_PAUSE_NOTE");
  if (step == nullptr || note == nullptr) {
    return;
  }
  service.setStepHook([pauseAt = std::string(step), note = std::string(note)](std::string_view s) {
    if (s != pauseAt) {
      return;
    }
    if (FILE* f = std::fopen(note.c_str(), "w")) {
      std::fclose(f);
    }
    for (;;) {
      ::pause();
    }
  });
}
#endif

gboolean quitOnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  // Read first: the file this process runs, before anything could replace it.
  const std::optional<OwnBinary> program = OwnBinary::ofThisProcess();

  // A log stream that went away must not end the service halfway through a
  // tunnel change; children get the default disposition back.
  std::signal(SIGPIPE, SIG_IGN);

  if (!isValidEnvironment(kBuildEnvironment)) {
    logError("invalid build environment");
    return 1;
  }

  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (connection == nullptr) {
    logError("system bus unavailable");
    return 1;
  }
  // Losing the bus must not take the tunnel down behind the user's back: the
  // service keeps it, and its route monitor, until it is told to stop.
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  VpnService service(deriveServiceConfig(kBuildEnvironment, buildToolPaths()));
  service.loadActiveEnvironment();
#ifdef TARNIVEX_TEST_SEAMS
  installTestPause(service);
#endif

  // SIGTERM and SIGINT are caught from here on; they end the main loop once
  // it runs, so a stop request that arrives during startup is not lost.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint onTerm = g_unix_signal_add(SIGTERM, quitOnSignal, loop);
  const guint onInt = g_unix_signal_add(SIGINT, quitOnSignal, loop);

  VpnServiceExport exported(connection, service);
  // A package upgrade puts a new program in place and leaves this process
  // serving its tunnel. Once no tunnel of its own is left, it gives way: the
  // next call makes the bus start the new one.
  if (program) {
    exported.setAfterStop([&program, &service, loop] {
      if (program->replaced() && service.closeIfIdle()) {
        logError("program file replaced on disk: leaving so that the bus starts the new one",
                 {{"path", program->path()}});
        g_main_loop_quit(loop);
      }
    });
  }
  std::string exportError;
  if (!exported.registerObject(&exportError)) {
    logError("failed to export VPN service");
    g_object_unref(connection);
    return 1;
  }
  // Before the name is owned, so no client sees a crashed predecessor's
  // leftovers (calls would queue until the main loop runs anyway).
  service.recoverAtStartup();
  if (!ownBusName(connection, service.config().bus)) {
    g_object_unref(connection);
    return 1;
  }

  Cancellation cancel;
  std::thread monitor(monitorDefaultRoute, std::ref(service), std::cref(cancel));

  g_main_loop_run(loop);

  cancel.cancel();
  service.shutdown();
  g_source_remove(onTerm);
  g_source_remove(onInt);
  monitor.join();

  if (!exported.finishCalls(kCallDrainLimit)) {
    // A call is still running on the service object: leave without
    // destroying anything it uses. The tunnel was already dealt with.
    std::_Exit(0);
  }
  // The last answers may still wait in the connection's queue: closing
  // alone would drop them, and their callers would learn only that the
  // service went away.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_main_loop_unref(loop);
  g_object_unref(connection);
  return 0;
}
