// The whole product driven through its window, as a person would: a new
// account, its access, the first connection with the device's registration,
// packets through the real tunnel, a network change, the provider failing
// the device (the tunnel closes, and connecting registers it again),
// disconnecting, revoking the device, signing out and in again. The desktop is the `local` build
// against the provider stand-in, both in a namespace of their own; the
// service is the real one in the client's namespace. Widgets are found by
// accessible name and role over AT-SPI and clicked where they are.
//
// The stand-in's access tokens live a few seconds, so the client meets 401s
// and refreshes its session during the run; each step leaves a screenshot in
// the tree's test-artifacts/e2e, and a failure prints the programs' logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dev_network.h"
#include "support/dev_stack.h"
#include "support/gui_driver.h"
#include "support/netns_lab.h"
#include "support/private_bus.h"
#include "support/run_command.h"
#include "support/sanitizer_report.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr char kArtifacts[] = TARNIVEX_GUI_E2E_ARTIFACTS;
constexpr char kTunnelInterface[] = "tarnivex-local0";
constexpr char kPassword[] = "e2e-password-1234";
// Labels of the keyring items the desktop keeps per environment.
constexpr char kDeviceKeyLabel[] = "Tarnivex Linux device key";
constexpr char kProfileLabel[] = "Tarnivex Linux tunnel profile";
constexpr char kDeviceFailedNotice[] =
    "Tarnivex marcó este dispositivo con un error. Se cerró el túnel; vuelve a conectar para "
    "registrarlo de nuevo.";

// Short enough that the client's session expires several times in a run,
// long enough that each of its requests gets through with a fresh token.
constexpr int kAccessTokenLifetimeMs = 6000;
// A new account waits for access until the test grants it, once it has
// seen the waiting state: however slow the machine, it cannot pass unseen.
constexpr int kAccessDelayMs = 600'000;
// Each of these states shows long enough to be seen also on a loaded
// machine, where one look of the driver can take seconds.
constexpr int kProvisioningDelayMs = 15000;
constexpr int kRevokeDelayMs = 12000;

constexpr auto kStep = 30s;  // the longest any one step may take

std::string missingTool() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/x11vnc", "/usr/bin/gnome-keyring-daemon",
                           "/usr/bin/dbus-daemon", "/usr/bin/setpriv", "/usr/bin/ping"}) {
    if (::access(tool, X_OK) != 0) {
      return std::string(tool) + " is missing";
    }
  }
  return GuiDriver::unavailableReason();
}

// The service's StateChanged signals on the private system bus, as they
// come, heard on a thread with a main loop of its own.
class ServiceStates {
 public:
  explicit ServiceStates(const std::string& busAddress)
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this, busAddress] { run(busAddress); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return ready_; });
  }
  ~ServiceStates() {
    // Runs inside the loop, so it can never come before the loop runs.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool subscribed() {
    std::lock_guard lock(mutex_);
    return subscribed_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return states_.size();
  }
  std::vector<std::string> since(size_t from) {
    std::lock_guard lock(mutex_);
    return {states_.begin() + static_cast<long>(std::min(from, states_.size())), states_.end()};
  }
  // Until the states since `from` hold `sequence` in that order (others may
  // come between), or `limit` passes.
  bool waitForSequence(size_t from, const std::vector<std::string>& sequence,
                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      size_t next = 0;
      for (size_t i = from; i < states_.size() && next < sequence.size(); ++i) {
        if (states_[i] == sequence[next]) {
          ++next;
        }
      }
      return next == sequence.size();
    });
  }

 private:
  void run(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = connectToBusAddress(address);
    guint subscription = 0;
    bool subscribed = false;
    if (connection) {
      subscription = g_dbus_connection_signal_subscribe(
          connection, nullptr, "com.tarnivex.ClientVpn1", "StateChanged", "/com/tarnivex/ClientVpn",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ServiceStates::onSignal, this, nullptr);
      // A round trip: the match rule is in place once it returns.
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      subscribed = reply != nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      subscribed_ = subscribed;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (connection) {
      g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer self) {
    const gchar* environment = nullptr;
    const gchar* state = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
      return;
    }
    g_variant_get(parameters, "(&s&s)", &environment, &state);
    auto* states = static_cast<ServiceStates*>(self);
    if (std::string_view(environment) == "local") {
      std::lock_guard lock(states->mutex_);
      states->states_.push_back(state);
    }
    states->changed_.notify_all();
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool subscribed_ = false;
  std::vector<std::string> states_;
};

// Labels of the desktop's items in the private keyring, asked on the
// session bus as the secret service's own clients ask.
std::vector<std::string> keyringLabels(const std::string& sessionBus) {
  std::vector<std::string> labels;
  g_autoptr(GDBusConnection) connection = connectToBusAddress(sessionBus);
  if (!connection) {
    throw std::runtime_error("cannot reach the private session bus");
  }
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.tarnivex.ClientVpn");
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) found = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
      G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!found) {
    throw std::runtime_error(std::string("the keyring did not answer: ") + error->message);
  }
  for (const int list : {0, 1}) {  // unlocked, then locked
    g_autoptr(GVariant) paths = g_variant_get_child_value(found, static_cast<gsize>(list));
    GVariantIter iter;
    g_variant_iter_init(&iter, paths);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) {
      g_autoptr(GVariant) label = g_dbus_connection_call_sync(
          connection, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (label) {
        g_autoptr(GVariant) value = g_variant_get_child_value(label, 0);
        g_autoptr(GVariant) text = g_variant_get_variant(value);
        labels.push_back(g_variant_get_string(text, nullptr));
      }
    }
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  return labels;
}

// A new username each run: 3 to 32 letters, digits or underscores.
std::string freshUsername() {
  std::random_device random;
  return "e2e_" + std::to_string(random() % 1'000'000'000u);
}

// The sanitizer options this test runs with, for the desktop it starts.
std::vector<std::string> sanitizerEnvironment() {
  std::vector<std::string> result;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value && *value) {
      result.push_back(std::string(name) + "=" + value);
    }
  }
  return result;
}

struct GuiEndToEnd : ::testing::Test {
  void SetUp() override {
    std::string reason = NetnsLab::unavailableReason();
    if (reason.empty()) {
      reason = missingTool();
    }
    if (!reason.empty()) {
      GTEST_SKIP() << "end-to-end GUI test skipped: " << reason;
    }
    std::error_code ec;
    std::filesystem::remove_all(kArtifacts, ec);
    std::filesystem::create_directories(kArtifacts);

    DevStackOptions options;
    options.name = "tvx-e2e";
    options.sandbox = TARNIVEX_GUI_E2E_SANDBOX;
    options.serviceBinary = TARNIVEX_GUI_E2E_SERVICE;
    options.servicePolicy = TARNIVEX_GUI_E2E_POLICY;
    options.devstackBinary = TARNIVEX_GUI_E2E_DEVSTACK;
    options.desktopBinary = TARNIVEX_GUI_E2E_DESKTOP;
    options.port = 8080;  // the one the `local` client talks to
    options.appNamespace = true;
    options.accessibility = true;
    options.desktopEnvironment = sanitizerEnvironment();
    options.keepLogsIn = std::string(kArtifacts) + "/logs";
    // Another run on this machine (a benchmark) is waited for, not met.
    options.machineWait = 5min;
    options.progress = [this](const std::string& line) { progress_ += line + "\n"; };
    stack_ = std::make_unique<DevStack>(options);
    stack_->start();
    gui_ = std::make_unique<GuiDriver>(*stack_);
  }

  void TearDown() override {
    if (!stack_) {
      return;
    }
    if (HasFailure()) {
      printLogs();
    }
    gui_.reset();
    stack_->stop();
    // What the desktop and the service said once they ended (a sanitizer's
    // report comes at exit).
    for (const char* log : {"tarnivex-desktop.log", "tarnivex-vpnd.log"}) {
      const std::string file = std::string(kArtifacts) + "/logs/" + log;
      EXPECT_EQ(sanitizerReport(fileExists(file) ? readTextFile(file) : ""), "") << log;
    }
  }

  void printLogs() {
    std::string text = "DevStack:\n" + progress_;
    // A start that failed has stopped already: its logs are in the kept copy.
    const std::string kept = std::string(kArtifacts) + "/logs";
    const std::string& live = stack_->info().logDir;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(!live.empty() && fileExists(live) ? live : kept, ec)) {
      // x11vnc only tells how to view the display.
      if (entry.path().filename() != "x11vnc.log") {
        text += "\n==== " + entry.path().filename().string() + " ====\n" +
                readTextFile(entry.path().string());
      }
    }
    std::printf("%s\n", text.c_str());
  }

  // One step of the journey, with its screenshot whatever came of it.
  void step(const std::string& name, const std::function<void()>& body) {
    SCOPED_TRACE(name);
    ++steps_;
    std::string failure;
    try {
      body();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02d-", steps_);
    try {
      gui_->screenshot(std::string(kArtifacts) + "/" + prefix + name + ".png");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    if (!failure.empty()) {
      FAIL() << failure;
    }
  }

  nlohmann::json control(const std::string& route, const nlohmann::json& body) {
    const DevStack::HttpReply reply = stack_->standInRequest("POST", route, body.dump());
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  CommandOutput inClient(const std::vector<std::string>& argv) const {
    return runCommand(NetnsLab::inNamespace(stack_->info().clientNamespace, argv));
  }
  // The node's tunnel address answers only through the tunnel (see
  // support/dev_network.h). The first packet may wait for the handshake: a
  // few tries at most.
  bool pingNode() const {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (inClient({"/usr/bin/ping", "-c", "1", "-W", "2", DevNetwork::kNodeTunnelAddress}).ok()) {
        return true;
      }
    }
    return false;
  }
  bool tunnelUp() const {
    return inClient({"/usr/sbin/ip", "link", "show", "dev", kTunnelInterface}).ok();
  }
  std::string nodePeers() const {
    return runCommand(NetnsLab::inNamespace(
                          stack_->info().nodeNamespace,
                          {"/usr/bin/wg", "show", stack_->info().nodeInterface, "peers"}))
        .out;
  }
  // Until the widget shows whole inside the window, without scrolling to
  // it.
  void waitWhollyInSight(const std::string& role, const std::string& name) const {
    const auto end = Clock::now() + kStep;
    for (;;) {
      const auto window = gui_->find("frame", "*");
      const auto widget = gui_->find(role, name);
      if (window && widget && widget->y >= window->y &&
          widget->y + widget->height <= window->y + window->height) {
        return;
      }
      if (Clock::now() >= end) {
        throw std::runtime_error(role + " \"" + name + "\" never came wholly into sight");
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string standInLog() const {
    return readTextFile(stack_->info().logDir + "/tarnivex-devstack.log");
  }
  // Until `seen` holds for the stand-in's log, looked at again every
  // 100 ms, or `limit` has passed; whether it held.
  bool waitForStandInLog(const std::function<bool(const std::string&)>& seen,
                         Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (seen(standInLog())) {
        return true;
      }
      if (Clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string progress_;
  int steps_ = 0;
  std::unique_ptr<DevStack> stack_;
  std::unique_ptr<GuiDriver> gui_;
};

TEST_F(GuiEndToEnd, NewAccountConnectsSurvivesANetworkChangeRevokesAndSignsInAgain) {
  ServiceStates states(stack_->info().systemBusAddress);
  ASSERT_TRUE(states.subscribed()) << "cannot hear the service on its bus";
  control("/control/settings", {{"accessDelayMs", kAccessDelayMs},
                                {"provisioningDelayMs", kProvisioningDelayMs},
                                {"revokeDelayMs", kRevokeDelayMs},
                                {"accessTokenLifetimeMs", kAccessTokenLifetimeMs}});
  const std::string username = freshUsername();

  step("sign-in", [&] { gui_->waitFor("push button", "Iniciar sesión", kStep); });
  ASSERT_FALSE(HasFailure()) << gui_->tree();

  step("create-account", [&] {
    // The form's own switch; the form then asks for an email too, and its
    // main button is the one "Crear cuenta".
    gui_->click("push button", "Crear cuenta", kStep);
    gui_->waitFor("text", "Correo electrónico (opcional)", kStep);
    gui_->fill("text", "Nombre de usuario", username);
    gui_->fill("password text", "Contraseña", kPassword);
    gui_->click("push button", "Crear cuenta");
  });
  ASSERT_FALSE(HasFailure());

  step("preparing-access", [&] { gui_->reveal("*", "Preparando acceso VPN", kStep); });
  control("/control/grant-access", {{"username", username}});
  step("access-granted", [&] {
    gui_->reveal("*", "Acceso habilitado", kStep);
    gui_->waitFor("push button", "Conectar y registrar", kStep);
  });
  ASSERT_FALSE(HasFailure());

  const size_t beforeConnect = states.count();
  step("connect-and-register", [&] {
    gui_->click("push button", "Conectar y registrar", kStep);
    gui_->reveal("*", "Preparando el túnel", kStep);
  });
  step("connected", [&] { gui_->reveal("*", "Conectado", kStep); });
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(states.waitForSequence(beforeConnect, {"CONNECTED"}, 5s))
      << ::testing::PrintToString(states.since(beforeConnect));
  EXPECT_TRUE(pingNode()) << "no answer from the node through the tunnel";
  EXPECT_THAT(nodePeers(), ::testing::Not(::testing::IsEmpty()));

  // Another network: the service rebuilds its tunnel on the new default
  // route, and the window shows the connection again. The route must really
  // change (another protocol) for the kernel to tell anyone.
  const size_t beforeChange = states.count();
  step("network-change", [&] {
    runOrThrow({"/usr/sbin/ip", "-n", stack_->info().clientNamespace, "route", "replace", "default",
                "via", DevNetwork::kNodeAddress, "dev", "veth-client", "proto", "static"});
    EXPECT_TRUE(states.waitForSequence(beforeChange, {"CONNECTING", "CONNECTED"}, kStep))
        << "states since the change:" << ::testing::PrintToString(states.since(beforeChange));
    gui_->reveal("*", "Conectado", kStep);
  });
  EXPECT_TRUE(pingNode()) << "no traffic through the rebuilt tunnel";

  // The provider fails the device while it carries traffic: the window
  // closes the tunnel and says why where the customer looks, and
  // "Conectar" registers this computer again.
  step("device-failed", [&] {
    control("/control/fail-device", {{"username", username}});
    gui_->click("push button", "Actualizar estado", kStep);
    gui_->reveal("*", "Listo para conectar", kStep);
    // The notice comes into sight by itself: waited for, never scrolled to.
    waitWhollyInSight("alert", kDeviceFailedNotice);
  });
  EXPECT_FALSE(tunnelUp()) << "the tunnel of a FAILED device is still up";
  // The same notice in either theme.
  for (const char* theme : {"Claro", "Oscuro"}) {
    step(std::string("notice-") + (theme == std::string("Claro") ? "light" : "dark"), [&] {
      gui_->click("push button", "Ajustes", kStep);
      gui_->click("radio button", theme, kStep);
      gui_->click("push button", "Volver", kStep);
      waitWhollyInSight("alert", kDeviceFailedNotice);
    });
  }
  const size_t beforeReconnect = states.count();
  step("registering-again", [&] {
    gui_->click("push button", "Conectar", kStep);
    gui_->reveal("*", "Preparando el túnel", kStep);
  });
  step("connected-again", [&] { gui_->reveal("*", "Conectado", kStep); });
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(states.waitForSequence(beforeReconnect, {"CONNECTED"}, 5s))
      << ::testing::PrintToString(states.since(beforeReconnect));
  EXPECT_TRUE(pingNode()) << "no traffic through the tunnel of the device registered again";

  // Failed again, but disconnected before the window learns of it: the
  // device then reads FAILED with the tunnel down, and "Conectar" must
  // still register it again rather than do nothing.
  step("failed-after-disconnect", [&] {
    control("/control/fail-device", {{"username", username}});
    gui_->click("push button", "Desconectar", kStep);
    gui_->reveal("*", "Listo para conectar", kStep);
    gui_->click("push button", "Actualizar estado", kStep);
    gui_->reveal("*", "No se pudo completar el registro", kStep);
  });
  step("registering-once-more", [&] {
    gui_->click("push button", "Conectar", kStep);
    gui_->reveal("*", "Preparando el túnel", kStep);
  });
  step("connected-once-more", [&] { gui_->reveal("*", "Conectado", kStep); });
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(pingNode()) << "no traffic after registering once more";

  // Signing out takes the tunnel down; signing in again on this computer
  // finds its device as it was, with nothing to register.
  step("signed-out-while-connected", [&] {
    gui_->click("push button", "Cerrar sesión", kStep);
    gui_->waitFor("push button", "Iniciar sesión", kStep);
  });
  EXPECT_FALSE(tunnelUp()) << "signing out left the tunnel up";
  step("same-device-after-sign-in", [&] {
    gui_->fill("text", "Nombre de usuario", username);
    gui_->fill("password text", "Contraseña", kPassword);
    gui_->click("push button", "Iniciar sesión");
    gui_->reveal("*", "Dispositivo activo", kStep);
    gui_->reveal("push button", "Conectar", kStep);
  });
  step("connected-same-device", [&] {
    gui_->click("push button", "Conectar", kStep);
    gui_->reveal("*", "Conectado", kStep);
  });
  ASSERT_FALSE(HasFailure());

  step("disconnected", [&] {
    gui_->click("push button", "Desconectar", kStep);
    gui_->reveal("*", "Listo para conectar", kStep);
  });
  EXPECT_FALSE(tunnelUp()) << kTunnelInterface << " is still there";
  // Both items are there until the device is revoked: their absence later
  // is the revocation's doing.
  EXPECT_THAT(keyringLabels(stack_->info().sessionBusAddress),
              ::testing::IsSupersetOf({kDeviceKeyLabel, kProfileLabel}));

  step("revoking", [&] {
    gui_->click("push button", "Revocar este dispositivo", kStep);
    gui_->click("push button", "Revocar", kStep);
    gui_->reveal("*", "Revocación en curso", kStep);
  });
  step("revoked", [&] {
    gui_->waitGone("*", "Revocación en curso", kStep);
    gui_->waitGone("image", "Equipo", kStep);
    gui_->waitGone("push button", "Revocar este dispositivo", kStep);
  });
  EXPECT_EQ(nodePeers(), "") << "the node still has the revoked device's peer";
  const std::vector<std::string> items = keyringLabels(stack_->info().sessionBusAddress);
  EXPECT_THAT(items, ::testing::Not(::testing::Contains(kDeviceKeyLabel)));
  EXPECT_THAT(items, ::testing::Not(::testing::Contains(kProfileLabel)));
  ASSERT_FALSE(HasFailure());

  step("signed-out", [&] {
    gui_->click("push button", "Cerrar sesión", kStep);
    gui_->waitFor("push button", "Iniciar sesión", kStep);
  });
  // By keyboard alone: Tab reaches the fields in reading order, and Enter
  // in the password field signs in.
  step("signed-in-again-by-keyboard", [&] {
    gui_->waitFor("text", "Nombre de usuario", kStep);
    gui_->tabTo("text: Nombre de usuario", 12);
    gui_->key("ctrl+a");
    gui_->type(username);
    gui_->key("Tab");
    EXPECT_EQ(gui_->focused(), "password text: Contraseña");
    gui_->type(kPassword);
    gui_->key("Return");
    gui_->waitFor("push button", "Conectar y registrar", kStep);
  });

  // On the home page the focus shows where it is, and Enter acts.
  step("keyboard-focus-on-home", [&] {
    const GuiDriver::Box refresh = gui_->reveal("push button", "Actualizar estado", kStep);
    const std::vector<std::uint32_t> unfocused = gui_->pixels(refresh);
    gui_->tabTo("push button: Actualizar estado", 12);
    EXPECT_NE(gui_->pixels(refresh), unfocused) << "no focus look on the focused button";
    const auto accessReads = [](const std::string& log) {
      size_t count = 0;
      for (size_t at = log.find("GET /v1/access"); at != std::string::npos;
           at = log.find("GET /v1/access", at + 1)) {
        ++count;
      }
      return count;
    };
    const size_t before = accessReads(standInLog());
    gui_->key("Return");
    EXPECT_TRUE(
        waitForStandInLog([&](const std::string& log) { return accessReads(log) > before; }, kStep))
        << "Enter on Actualizar estado asked nothing";
    gui_->key("Tab");
    EXPECT_EQ(gui_->focused(), "push button: Cerrar sesión") << "Tab left the reading order";
  });

  // Every access token ends at once: the next request meets a 401, the
  // session is refreshed and the person stays signed in.
  step("refreshed", [&] {
    control("/control/expire-access-tokens", nlohmann::json::object());
    gui_->click("push button", "Actualizar estado", kStep);
    const auto refreshedSinceExpiry = [](const std::string& log) {
      const size_t expired = log.rfind("POST /control/expire-access-tokens");
      return expired != std::string::npos &&
             log.find("POST /v1/auth/refresh 200", expired) != std::string::npos;
    };
    EXPECT_TRUE(waitForStandInLog(refreshedSinceExpiry, kStep)) << standInLog();
    gui_->reveal("push button", "Conectar y registrar", kStep);
  });

  // The session outlived several access tokens: the client met 401s and
  // refreshed, and never had a refresh refused.
  const std::string requests = standInLog();
  EXPECT_THAT(requests, HasSubstr(" 401"));
  EXPECT_THAT(requests, HasSubstr("POST /v1/auth/refresh 200"));
  EXPECT_THAT(requests, ::testing::Not(HasSubstr("POST /v1/auth/refresh 401")));
}

// A desktop this process cannot reach itself, as one inside a container:
// every command goes through the session's wrapper and the probe reads the
// screen. The run's own desktop stands in for it, so what the probe reads can
// be held against what the driver reads directly.
TEST_F(GuiEndToEnd, ADesktopOutOfReachIsDrivenThroughItsWrapper) {
  GuiSession session = GuiDriver::sessionOf(*stack_);
  std::vector<std::vector<std::string>> wrapped;
  session.wrap = [this, &wrapped](const std::vector<std::string>& argv) {
    wrapped.push_back(argv);
    std::vector<std::string> command = {"/usr/bin/env"};
    const std::vector<std::string> inApp = stack_->inAppNamespace(argv);
    command.insert(command.end(), inApp.begin(), inApp.end());
    return command;
  };
  session.displayReachable = false;
  ASSERT_EQ(GuiDriver::unavailableReason(session), "");
  const GuiDriver remote(session);

  const GuiDriver::Box button = remote.waitFor("push button", "Iniciar sesión", kStep);
  // The window may still be settling: the two reads agree once it is
  // still.
  std::vector<std::uint32_t> seen, direct;
  for (const auto end = Clock::now() + kStep; Clock::now() < end;) {
    seen = remote.pixels(button);
    direct = gui_->pixels(button);
    if (seen == direct) {
      break;
    }
  }
  EXPECT_EQ(seen, direct);
  EXPECT_EQ(seen.size(), static_cast<size_t>(button.width) * button.height);
  EXPECT_GT(std::set<std::uint32_t>(seen.begin(), seen.end()).size(), 1u)
      << "the button reads as one colour";

  // A PNG of the window: its size is in the header's first chunk.
  const auto window = gui_->find("frame", "*");
  ASSERT_TRUE(window.has_value()) << gui_->tree();
  const TempDir folder;
  const std::string shot = folder / "remote.png";
  remote.screenshot(shot);
  const std::string png = readTextFile(shot);
  ASSERT_GE(png.size(), 24u);
  const auto bigEndian = [&png](size_t at) {
    return static_cast<int>(
        static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
        static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(bigEndian(16), window->width);
  EXPECT_EQ(bigEndian(20), window->height);

  remote.click("push button", "Crear cuenta", kStep);
  remote.waitFor("text", "Correo electrónico (opcional)", kStep);
  // The probe's read of the screen and xdotool's click went through the
  // wrapper.
  for (const auto& [program, word] :
       {std::pair<std::string, std::string>{GuiDriver::builtProbe(), "pixels"},
        {"/usr/bin/xdotool", "click"}}) {
    EXPECT_THAT(wrapped, ::testing::Contains(::testing::AllOf(::testing::Contains(program),
                                                              ::testing::Contains(word))))
        << program << " " << word;
  }
}

}  // namespace
}  // namespace tarnivex::testing
