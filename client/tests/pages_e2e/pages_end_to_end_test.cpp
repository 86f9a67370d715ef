// A customer signs in from the form: the real controller and API client
// talk HTTPS to a local server playing the provider, and the shell swaps
// the sign-in page for the home page greeting the account by name.
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <string>

#include "real_api_window.h"
#include "ui/customer_home_screen.h"

namespace tarnivex::client {
namespace {

using testing::JsonReply;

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

class PagesEndToEndTest : public testing::RealApiWindowTest {};

TEST_F(PagesEndToEndTest, SigningInFromTheFormGreetsTheCustomer) {
  const Json account{{"id", "acc-1"}, {"username", "ana_1"}, {"roles", {"CUSTOMER"}}};
  server->Script(
      "/v1/auth/login",
      JsonReply({{"accessToken", "at-1"}, {"refreshToken", "rt-1"}, {"account", account}}));
  server->Script("/v1/auth/me", JsonReply(account));
  server->Script("/v1/access", JsonReply({{"vpn", true}}));
  ASSERT_TRUE(Environment().isConfigured());

  // The root page starts the controller: nothing stored, so the form.
  ASSERT_NO_FATAL_FAILURE(SignInFromTheForm("  ana_1 "));
  ASSERT_TRUE(testing::RunUntil([&] {
    return dynamic_cast<CustomerHomeScreen*>(&app->rootScreen().page()) != nullptr;
  })) << controller->notice().value_or("(no notice)");
  auto& home = dynamic_cast<CustomerHomeScreen&>(app->rootScreen().page());
  testing::RunPending();
  Gtk::Label* greeting = FindLabel(home, "Hola, ");
  ASSERT_NE(greeting, nullptr);
  EXPECT_EQ(greeting->get_text(), "Hola, ana_1");
  CloseWindow();
  // The page sent the user name as typed; the controller trimmed it.
  bool loggedIn = false;
  for (const auto& request : server->requests()) {
    if (request.method == "POST" && request.path == "/v1/auth/login") {
      loggedIn = true;
      EXPECT_EQ(Json::parse(request.body),
                Json({{"username", "ana_1"}, {"password", "contraseña segura"}}));
    }
  }
  EXPECT_TRUE(loggedIn);
  EXPECT_TRUE(controller->disposed());
}

}  // namespace
}  // namespace tarnivex::client
