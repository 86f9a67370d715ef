// A customer signs in from the form: the real controller and API client
// talk HTTPS to a local server playing the provider, and the shell swaps
// the sign-in page for the home page greeting the account by name.
#include <gtest/gtest.h>
#include <gtkmm/label.h>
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
#include "ui/customer_home_screen.h"
#include "ui/sign_in_screen.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;

testing::ScriptedReply JsonReply(const Json& body) {
  return testing::ScriptedReply{200, "application/json", body.dump()};
}

// The first label under `widget` whose text starts with `prefix`.
Gtk::Label* FindLabel(Gtk::Widget& widget, const std::string& prefix) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    if (label->get_text().raw().rfind(prefix, 0) == 0)
      return label;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Label* found = FindLabel(*child, prefix))
        return found;
    }
  }
  return nullptr;
}

class PagesEndToEndTest : public testing::PageDisplayTest {};

TEST_F(PagesEndToEndTest, SigningInFromTheFormGreetsTheCustomer) {
  ASSERT_TRUE(g_tls_backend_supports_tls(g_tls_backend_get_default()))
      << "no TLS backend: glib-networking is not installed";
  GTlsCertificate* certificate = testing::ServerCertificate();
  testing::ApiTestServer server(certificate);
  g_object_unref(certificate);
  const Json account{{"id", "acc-1"}, {"username", "ana_1"}, {"roles", {"CUSTOMER"}}};
  server.Script(
      "/v1/auth/login",
      JsonReply({{"accessToken", "at-1"}, {"refreshToken", "rt-1"}, {"account", account}}));
  server.Script("/v1/auth/me", JsonReply(account));
  server.Script("/v1/access", JsonReply({{"vpn", true}}));

  // The controller as the startup builds it, with the secure store and the
  // host in memory.
  auto journal = std::make_shared<ctltest::Journal>();
  auto api = std::make_shared<ApiClient>(server.baseUri("/"), "linux",
                                         testing::FixtureText("test_ca.pem"), 30s, 30s);
  auto storage = std::make_shared<ctltest::FakeSecureStorage>(journal);
  auto host = std::make_shared<ctltest::FakeVpnPlatform>(journal);
  GLibScheduler scheduler;
  const auto environment =
      AppEnvironment::fromValues("pilot", "https://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(environment.isConfigured());
  AppController controller(environment, api, std::make_shared<SessionStore>(storage, "linux.pilot"),
                           host, scheduler);
  AppControllerScreens screens(controller);

  ::tarnivex::testing::TempDir dir;
  auto preferences = PreferencesStore::OpenAt(dir / "preferences.ini");
  Gtk::Window window;
  window.set_default_size(360, 690);
  auto controls = engine::WindowControlsFor(GTK_WIDGET(window.gobj()));
  testing::RecordingUrlOpener opener;
  {
    TarnivexClientApp app(screens, *preferences, *controls, opener);
    window.add(app);
    window.show_all();

    // The root page starts the controller: nothing stored, so the form.
    ASSERT_TRUE(testing::RunUntil(
        [&] { return dynamic_cast<SignInScreen*>(&app.rootScreen().page()) != nullptr; }));
    auto& form = dynamic_cast<SignInScreen&>(app.rootScreen().page());
    form.usernameField().entry().set_text("  ana_1 ");
    form.passwordField().entry().set_text("contraseña segura");
    form.mainButton().clicked();

    ASSERT_TRUE(testing::RunUntil([&] {
      return dynamic_cast<CustomerHomeScreen*>(&app.rootScreen().page()) != nullptr;
    })) << controller.notice().value_or("(no notice)");
    auto& home = dynamic_cast<CustomerHomeScreen&>(app.rootScreen().page());
    testing::RunPending();
    Gtk::Label* greeting = FindLabel(home, "Hola, ");
    ASSERT_NE(greeting, nullptr);
    EXPECT_EQ(greeting->get_text(), "Hola, ana_1");
    window.remove();
  }
  // The page sent the user name as typed; the controller trimmed it.
  bool loggedIn = false;
  for (const auto& request : server.requests()) {
    if (request.method == "POST" && request.path == "/v1/auth/login") {
      loggedIn = true;
      EXPECT_EQ(Json::parse(request.body),
                Json({{"username", "ana_1"}, {"password", "contraseña segura"}}));
    }
  }
  EXPECT_TRUE(loggedIn);
  EXPECT_TRUE(controller.disposed());
}

}  // namespace
}  // namespace tarnivex::client
