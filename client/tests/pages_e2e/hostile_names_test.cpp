// A provider that answers a megabyte-long account or device name: the real
// API client refuses the answer, the customer reads the invalid-answer
// message, and the window keeps answering. No label of the window ever gets
// more than a short name to lay out.
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>

#include "controller_fixture.h"
#include "real_api_window.h"

namespace tarnivex::client {
namespace {

using testing::JsonReply;

constexpr char kInvalidAnswer[] = "El servicio no está disponible. Inténtalo más tarde.";
const std::string kMegabyteName = "ana" + std::string(1 << 20, 'x');

// Every label under `widget`, depth first.
void ForEachLabel(Gtk::Widget& widget, const std::function<void(Gtk::Label&)>& visit) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget))
    visit(*label);
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children())
      ForEachLabel(*child, visit);
  }
}

bool ShowsText(Gtk::Widget& root, const std::string& text) {
  bool found = false;
  ForEachLabel(root, [&](Gtk::Label& label) {
    found = found || (label.get_mapped() && label.get_text().raw() == text);
  });
  return found;
}

std::size_t LongestLabel(Gtk::Widget& root) {
  std::size_t longest = 0;
  ForEachLabel(root,
               [&](Gtk::Label& label) { longest = std::max(longest, label.get_text().size()); });
  return longest;
}

struct HugeNameCase {
  const char* name;
  // What the provider answers beyond the sign-in itself, and what this
  // computer has stored.
  std::function<void(testing::ApiTestServer&, ctltest::FakeSecureStorage&)> script;
};

void PrintTo(const HugeNameCase& c, std::ostream* out) {
  *out << c.name;
}

class HugeNameTest : public testing::RealApiWindowTest,
                     public ::testing::WithParamInterface<HugeNameCase> {};

TEST_P(HugeNameTest, RefusedAsAnInvalidAnswerWhileTheWindowKeepsAnswering) {
  server->Script("/v1/auth/login",
                 JsonReply({{"accessToken", "at-1"}, {"refreshToken", "rt-1"}, {"account", {}}}));
  GetParam().script(*server, *storage);
  ASSERT_NO_FATAL_FAILURE(SignInFromTheForm("ana"));

  // The message shows on whichever page the customer is left on.
  ASSERT_TRUE(testing::RunUntil([&] { return ShowsText(*app, kInvalidAnswer); }))
      << controller->notice().value_or("(no notice)");
  EXPECT_EQ(controller->notice(), kInvalidAnswer);
  EXPECT_LT(LongestLabel(*app), 1000u);

  // The window still turns its main loop: a frame is drawn and an idle
  // callback runs, each within the bounded wait.
  int frames = 0;
  const guint tick = window.add_tick_callback(
      [&frames](const Glib::RefPtr<Gdk::FrameClock>&) { return ++frames < 2; });
  EXPECT_TRUE(testing::RunUntil([&] { return frames >= 2; }));
  if (frames < 2)
    window.remove_tick_callback(tick);
  bool idled = false;
  Glib::signal_idle().connect_once([&idled] { idled = true; });
  EXPECT_TRUE(testing::RunUntil([&] { return idled; }));
}

INSTANTIATE_TEST_SUITE_P(
    Names, HugeNameTest,
    ::testing::Values(
        HugeNameCase{"AccountName",
                     [](testing::ApiTestServer& server, ctltest::FakeSecureStorage&) {
                       server.Script("/v1/auth/me", JsonReply({{"id", "acc-1"},
                                                               {"username", kMegabyteName},
                                                               {"roles", {"CUSTOMER"}}}));
                     }},
        HugeNameCase{
            "DeviceName", [](testing::ApiTestServer& server, ctltest::FakeSecureStorage& storage) {
              server.Script(
                  "/v1/auth/me",
                  JsonReply({{"id", "acc-1"}, {"username", "ana"}, {"roles", {"CUSTOMER"}}}));
              server.Script("/v1/access", JsonReply({{"vpn", true}}));
              // This computer's device, registered before.
              storage.items[ctltest::kDeviceIdKey] = "d-1";
              storage.items[ctltest::kBoundAccountKey] = "acc-1";
              server.Script(
                  "/v1/devices/d-1/session-binding",
                  JsonReply({{"id", "d-1"}, {"name", kMegabyteName}, {"state", "ACTIVE"}}));
            }}));

}  // namespace
}  // namespace tarnivex::client
