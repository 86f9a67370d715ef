// Every page and dialog of the shell walked through ATK, as a screen reader
// sees it: each button, image, entry and dialog with its role and name, in
// one golden list kept beside this test. A control without a name, or one
// named by an icon glyph (a private-use character), fails here.
#include <atk/atk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/client_app.h"
#include "client_test_support/page_test_support.h"
#include "client_test_support/scripted_controller.h"
#include "support/temp_dir.h"
#include "ui/customer_home_screen.h"

namespace tarnivex::client {
namespace {

bool Interesting(AtkRole role) {
  switch (role) {
    case ATK_ROLE_PUSH_BUTTON:
    case ATK_ROLE_TOGGLE_BUTTON:
    case ATK_ROLE_RADIO_BUTTON:
    case ATK_ROLE_IMAGE:
    case ATK_ROLE_ICON:
    case ATK_ROLE_DIALOG:
    case ATK_ROLE_ALERT:
    case ATK_ROLE_TEXT:
    case ATK_ROLE_ENTRY:
    case ATK_ROLE_PASSWORD_TEXT:
      return true;
    default:
      return false;
  }
}

// True when `text` holds a character of the Unicode private-use area, where
// the icon font keeps its glyphs.
bool HasPrivateUse(const std::string& text) {
  return text.find("\xee") != std::string::npos || text.find("\xef\x80") != std::string::npos;
}

// "role: name" for every visible control under `object`, depth first
// (scrolled out of view counts: a screen reader reaches it).
void Walk(AtkObject* object, std::vector<std::string>& out) {
  AtkStateSet* states = atk_object_ref_state_set(object);
  const bool visible = atk_state_set_contains_state(states, ATK_STATE_VISIBLE);
  g_object_unref(states);
  if (!visible)
    return;
  const AtkRole role = atk_object_get_role(object);
  if (Interesting(role)) {
    const char* name = atk_object_get_name(object);
    out.push_back(std::string(atk_role_get_name(role)) + ": " + (name ? name : "(no name)"));
  }
  const int children = atk_object_get_n_accessible_children(object);
  for (int i = 0; i < children; ++i) {
    if (AtkObject* child = atk_object_ref_accessible_child(object, i)) {
      Walk(child, out);
      g_object_unref(child);
    }
  }
}

class AccessibilityGoldenTest : public testing::PageDisplayTest {};

TEST_F(AccessibilityGoldenTest, EveryPageAndDialogNamesItsControls) {
  testing::ScriptedController controller;
  ::tarnivex::testing::TempDir dir;
  auto preferences = PreferencesStore::OpenAt(dir / "preferences.ini");
  Gtk::Window window;
  window.set_default_size(360, 850);
  auto controls = engine::WindowControlsFor(GTK_WIDGET(window.gobj()));
  testing::RecordingUrlOpener opener;
  TarnivexClientApp app(controller, *preferences, *controls, opener);
  window.add(app);
  window.show_all();
  ASSERT_TRUE(testing::RunUntil([&] { return app.get_mapped(); }));

  std::vector<std::string> seen;
  auto snapshot = [&](const std::string& title) {
    testing::RunPending();
    seen.push_back("# " + title);
    Walk(gtk_widget_get_accessible(GTK_WIDGET(window.gobj())), seen);
  };

  snapshot("loading");
  controller.Set(true, false);
  snapshot("sign-in");
  controller.registrationModeState = true;
  controller.Notify();
  snapshot("sign-in, creating an account");
  controller.registrationModeState = false;

  // Home with every card: a registered, active device that may be revoked,
  // and an account at its device limit.
  controller.SignIn("ana");
  controller.hasVpnAccessState = true;
  controller.deviceIdState = "d-1";
  controller.deviceNameState = "Portátil";
  controller.deviceStateState = "ACTIVE";
  controller.canRevokeState = true;
  controller.canStartVpnActionState = true;
  controller.candidates = {testing::MakeDevice("d-2", "Móvil", "ACTIVE"),
                           testing::MakeDevice("d-3", "Tableta", "REVOKING")};
  controller.Notify();
  snapshot("home");

  auto& home = dynamic_cast<CustomerHomeScreen&>(app.rootScreen().page());
  home.deviceCard().revokeButton().clicked();
  ASSERT_TRUE(testing::RunUntil([&] { return app.dialogs().dialog() != nullptr; }));
  snapshot("revoke dialog");
  app.dialogs().dialog()->noButton().clicked();
  ASSERT_TRUE(testing::RunUntil([&] { return app.dialogs().dialog() == nullptr; }));
  EXPECT_THAT(controller.calls, ::testing::Not(::testing::Contains("revokeThisDevice")));

  home.replacementCard().rows().front()->chooseButton()->clicked();
  ASSERT_TRUE(testing::RunUntil([&] { return app.dialogs().dialog() != nullptr; }));
  snapshot("replacement dialog");
  app.dialogs().dialog()->noButton().clicked();
  ASSERT_TRUE(testing::RunUntil([&] { return app.dialogs().dialog() == nullptr; }));

  app._openSettings();
  snapshot("settings");

  std::string text;
  for (const std::string& line : seen) {
    EXPECT_EQ(line.find("(no name)"), std::string::npos) << line;
    EXPECT_FALSE(HasPrivateUse(line)) << line;
    text += line + "\n";
  }
  const std::string goldenPath = std::string(TARNIVEX_SHELL_TEST_DIR) + "/accessibility.golden";
  std::ifstream golden(goldenPath);
  std::stringstream expected;
  expected << golden.rdbuf();
  if (expected.str() != text) {
    std::ofstream(std::string(TARNIVEX_TEST_ARTIFACTS_DIR) + "/accessibility.actual") << text;
    ADD_FAILURE() << "The accessible controls differ from " << goldenPath
                  << "; what was seen is in accessibility.actual:\n"
                  << text;
  }
  window.remove();
}

}  // namespace
}  // namespace tarnivex::client
