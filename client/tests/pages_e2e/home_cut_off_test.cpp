// The home page over the real controller, on a virtual clock with the
// provider and the host scripted in memory: while the window says
// "Conectado", the provider stops standing behind the tunnel. The page must
// then show the tunnel down, say why where the customer looks, and offer a
// main button that either acts or is off for the reason shown.
#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <string>

#include "app/app_controller_screens.h"
#include "app_controller.h"
#include "async/scheduler.h"
#include "async/task_scope.h"
#include "client_test_support/page_test_support.h"
#include "controller_fixture.h"
#include "security/session_store.h"
#include "ui/customer_home_screen.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using ctltest::Ok;
using State = VpnConnectionState;

// One way the provider can withdraw its backing, with what the page must show afterwards. `answer`
// rescripts the API only once the fixture is connected. `buttonEnabled` is an expectation and also
// decides whether the test goes on to press the button.
struct CutOffRow {
  const char* name;
  std::function<void(ctltest::FakeApi&)> answer;
  const char* notice;
  const char* title;
  const char* button;
  bool buttonEnabled;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const CutOffRow& row, std::ostream* out) {
  *out << row.name;
}

class HomeCutOffTest : public testing::PageDisplayTest,
                       public ::testing::WithParamInterface<CutOffRow> {
 protected:
  // Storage and answers have to be in place before `initialize()` is spawned, because start-up
  // reads them. The result is a signed-in account with a stored device, an active binding and a
  // connected tunnel.
  void SetUp() override {
    storage->items[ctltest::kRefreshTokenKey] = "rt-0";
    storage->items[ctltest::kBoundAccountKey] = "acc-1";
    storage->items[ctltest::kDeviceIdKey] = "d-1";
    api->Next("POST", "/auth/refresh", Ok(ctltest::SessionJson("at-1", "rt-1")));
    api->Next("GET", "/auth/me", Ok(ctltest::AccountJson()));
    api->Always("GET", "/access", Ok(ctltest::AccessGranted()));
    api->Always("POST", "/devices/d-1/session-binding", Ok(ctltest::DeviceJson("d-1", "ACTIVE")));
    host->tunnel = State::connected;
    host->disconnectStopsTunnel = true;

    controller = std::make_unique<AppController>(ctltest::ControllerTest::Pilot(), api, sessions,
                                                 host, clock);
    screens = std::make_unique<AppControllerScreens>(*controller);
    page = std::make_unique<CustomerHomeScreen>(*screens, [] {});
    // Added once the page exists, since the callback dereferences `page` on every notification.
    controller->addListener([this] { page->update(); });
    window.set_default_size(380, 730);
    window.add(*page);
    window.show_all();
    testing::RunUntil([this] { return page->get_mapped(); });
    operations.Spawn(controller->initialize(), "initialize");
    Settle();
    host->emit(State::connected);
    Settle();
  }

  // The controller is disposed and its work drained while the page and window still exist. The
  // page is then taken out of the window, because the fixture's own pointer destroys it.
  void TearDown() override {
    controller->dispose();
    Settle();
    window.remove();
  }

  // Advancing by zero gives work already due its turn without using up any of the poll period; GTK
  // then handles what that work changed.
  void Settle() {
    clock.Advance(0ms);
    testing::RunPending();
  }

  _TunnelCard& card() { return page->tunnelCard(); }
  // Only the vertical extent counts: with a page size of 600, a widget 50 high passes with its top
  // anywhere from 0 to 550. A hidden widget, or one whose coordinates cannot be translated, counts
  // as out of sight.
  bool WhollyInSight(Gtk::Widget& widget) {
    int x = 0;
    int top = 0;
    if (!widget.get_visible() ||
        !widget.translate_coordinates(*page->scroller().get_child(), 0, 0, x, top))
      return false;
    return top >= 0 && top + widget.get_allocated_height() <=
                           page->scroller().get_vadjustment()->get_page_size();
  }
  // A hidden notice reads as empty whatever its label still holds, so comparing the text also
  // checks visibility.
  std::string noticeShown() {
    return page->notice().get_visible() ? page->notice().message().get_text().raw() : std::string();
  }

  VirtualClock clock;
  // The API, storage and host fakes all share this one journal.
  std::shared_ptr<ctltest::Journal> journal = std::make_shared<ctltest::Journal>();
  std::shared_ptr<ctltest::FakeApi> api = std::make_shared<ctltest::FakeApi>(journal);
  std::shared_ptr<ctltest::FakeSecureStorage> storage =
      std::make_shared<ctltest::FakeSecureStorage>(journal);
  std::shared_ptr<ctltest::FakeVpnPlatform> host =
      std::make_shared<ctltest::FakeVpnPlatform>(journal);
  std::shared_ptr<SessionStore> sessions = std::make_shared<SessionStore>(storage, "linux.pilot");
  std::unique_ptr<AppController> controller;
  std::unique_ptr<AppControllerScreens> screens;
  Gtk::Window window;
  std::unique_ptr<CustomerHomeScreen> page;
  // Declared last so that it is destroyed first, while the controller and page its tasks may use
  // are still alive.
  TaskScope operations;
};

TEST_P(HomeCutOffTest, PollShowsTheTunnelClosedWhyAndAButtonThatActsOrSaysWhyNot) {
  const CutOffRow& row = GetParam();
  // Without a connected start, a closed tunnel later on would prove nothing.
  ASSERT_EQ(card().title().get_text(), "Conectado");
  ASSERT_TRUE(card().mainButton().is_sensitive());

  row.answer(*api);
  // One whole period of virtual time makes the next poll due, and it meets the answer just
  // scripted.
  clock.Advance(AppController::kActivePollPeriod);
  Settle();
  // The title alone could change with the tunnel still up, so the host must also have been asked
  // to disconnect.
  EXPECT_GT(host->Count("disconnect"), 0u);
  EXPECT_EQ(card().title().get_text(), row.title);
  EXPECT_EQ(noticeShown(), row.notice);
  // Where the customer looks: wholly in sight, however the page settled.
  EXPECT_TRUE(testing::RunUntil([&] {
    // Settled again on each try, because the virtual clock does not move by itself.
    Settle();
    return WhollyInSight(page->notice());
  })) << "the notice is out of sight";
  EXPECT_EQ(card().mainButton().text(), row.button);
  // An assertion, since the branch below presses the button on the row's word.
  ASSERT_EQ(card().mainButton().is_sensitive(), row.buttonEnabled);

  if (row.buttonEnabled) {
    // Pressing it shows the connect under way and registers again.
    auto registering = api->Hold("POST", "/devices", ctltest::Fail(503));
    // The registration's answer is held back beforehand, so the connecting state lasts long enough
    // to be checked.
    card().mainButton().clicked();
    Settle();
    EXPECT_EQ(card().title().get_text(), "Conectando…");
    EXPECT_EQ(api->Count("POST", "/devices"), 1u);
    // Lets the 503 through; the failed attempt must leave the customer a message.
    registering->Open();
    Settle();
    EXPECT_FALSE(noticeShown().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HomeCutOffTest,
    ::testing::Values(
        CutOffRow{"DeviceFailed",
                  [](ctltest::FakeApi& api) {
                    // Takes the place of the ACTIVE answer that SetUp gave for this path.
                    api.Always("POST", "/devices/d-1/session-binding",
                               Ok(ctltest::DeviceJson("d-1", "FAILED")));
                  },
                  ctltest::text::kDeviceFailedClosed, "Listo para conectar", "Conectar", true},
        CutOffRow{"DeviceRevoked",
                  [](ctltest::FakeApi& api) {
                    api.Always("POST", "/devices/d-1/session-binding",
                               Ok(ctltest::DeviceJson("d-1", "REVOKED", false)));
                  },
                  ctltest::text::kDeviceGoneClosed, "Sin configurar", "Conectar y registrar", true},
        CutOffRow{"DeviceUnknown",
                  [](ctltest::FakeApi& api) {
                    // A 404 for the device must look to the customer just like a REVOKED one: same
                    // notice, title and button.
                    api.Always("POST", "/devices/d-1/session-binding",
                               ctltest::Fail(404, "DEVICE_NOT_FOUND"));
                  },
                  ctltest::text::kDeviceGoneClosed, "Sin configurar", "Conectar y registrar", true},
        CutOffRow{"AccessEmpty",
                  [](ctltest::FakeApi& api) { api.Always("GET", "/access", ctltest::Empty()); },
                  ctltest::text::kAccessWithdrawnClosed, "Listo para conectar", "Conectar", false},
        CutOffRow{"AccessRefused",
                  [](ctltest::FakeApi& api) {
                    // A refusal and an empty answer must end alike, with the button off, since
                    // connecting again cannot help without access.
                    api.Always("GET", "/access", ctltest::Fail(403, "NO_ENTITLEMENT"));
                  },
                  ctltest::text::kAccessWithdrawnClosed, "Listo para conectar", "Conectar", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnivex::client
