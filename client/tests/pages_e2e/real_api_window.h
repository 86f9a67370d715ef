// The window over the controller as the startup builds it: the real
// controller and API client, talking HTTPS to a local server playing the
// provider, with the secure store and the host in memory. A test scripts
// the server and this computer's stored items, then signs in from the form.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/api_client.h"
#include "api_test_server.h"
#include "app/app_controller_screens.h"
#include "app/client_app.h"
#include "app_controller.h"
#include "async/scheduler.h"
#include "client_test_support/page_test_support.h"
#include "client_test_support/scripted_controller.h"
#include "controller_fakes.h"
#include "security/session_store.h"
#include "support/temp_dir.h"
#include "ui/sign_in_screen.h"

namespace tarnivex::client::testing {

inline ScriptedReply JsonReply(const Json& body) {
  return ScriptedReply{200, "application/json", body.dump()};
}

class RealApiWindowTest : public PageDisplayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_tls_backend_supports_tls(g_tls_backend_get_default()))
        << "no TLS backend: glib-networking is not installed";
    GTlsCertificate* certificate = ServerCertificate();
    server = std::make_unique<ApiTestServer>(certificate);
    g_object_unref(certificate);
  }

  void TearDown() override { CloseWindow(); }

  // The pilot environment, with the server as its API.
  AppEnvironment Environment() const {
    return AppEnvironment::fromValues("pilot",
                                      "https://127.0.0.1:" + std::to_string(server->port()));
  }

  // Builds the controller and opens the window on the app, whose root page
  // starts the controller; once the form shows, signs in from it as
  // `username`.
  void SignInFromTheForm(const std::string& username) {
    using namespace std::chrono_literals;
    api = std::make_shared<ApiClient>(server->baseUri("/"), "linux", FixtureText("test_ca.pem"),
                                      30s, 30s);
    controller = std::make_unique<AppController>(
        Environment(), api, std::make_shared<SessionStore>(storage, "linux.pilot"), host,
        scheduler);
    screens = std::make_unique<AppControllerScreens>(*controller);
    preferences = PreferencesStore::OpenAt(dir / "preferences.ini");
    window.set_default_size(360, 690);
    controls = engine::WindowControlsFor(GTK_WIDGET(window.gobj()));
    app = std::make_unique<TarnivexClientApp>(*screens, *preferences, *controls, opener);
    window.add(*app);
    window.show_all();

    ASSERT_TRUE(RunUntil(
        [&] { return dynamic_cast<SignInScreen*>(&app->rootScreen().page()) != nullptr; }));
    auto& form = dynamic_cast<SignInScreen&>(app->rootScreen().page());
    form.usernameField().entry().set_text(username);
    form.passwordField().entry().set_text("contraseña segura");
    form.mainButton().clicked();
  }

  // Takes the app out of the window and destroys it, which disposes of the
  // controller.
  void CloseWindow() {
    if (!app)
      return;
    window.remove();
    app.reset();
  }

  std::unique_ptr<ApiTestServer> server;
  std::shared_ptr<ctltest::Journal> journal = std::make_shared<ctltest::Journal>();
  std::shared_ptr<ctltest::FakeSecureStorage> storage =
      std::make_shared<ctltest::FakeSecureStorage>(journal);
  std::shared_ptr<ctltest::FakeVpnPlatform> host =
      std::make_shared<ctltest::FakeVpnPlatform>(journal);
  std::shared_ptr<ApiClient> api;
  GLibScheduler scheduler;
  std::unique_ptr<AppController> controller;
  std::unique_ptr<AppControllerScreens> screens;
  ::tarnivex::testing::TempDir dir;
  std::unique_ptr<PreferencesStore> preferences;
  Gtk::Window window;
  std::unique_ptr<engine::WindowControls> controls;
  RecordingUrlOpener opener;
  std::unique_ptr<TarnivexClientApp> app;
};

}  // namespace tarnivex::client::testing
