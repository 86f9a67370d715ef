// The startup in this process, against an engine of the test's own: the real
// messenger with a scripted host on the VPN channel, window controls that
// write down what they are asked, and GTK on a private X server for the
// first page. What the program test cannot see from outside: the order of
// the steps, the wait for the host's answer, the clamping of odd window
// sizes and a startup that fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "app/client_startup.h"
#include "app/loading_screen.h"
#include "bridge_test_support.h"
#include "client_entry.h"
#include "codec.h"
#include "messenger.h"
#include "method_channel.h"
#include "support/main_loop_wait.h"
#include "support/xvfb.h"
#include "ui/brand_icons.h"
#include "vpn/vpn_platform.h"
#include "window_controls.h"

namespace tarnivex::client {
namespace {

using engine::WindowSize;
using tarnivex::testing::RunFor;
using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Describe(WindowSize size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The title this build's environment gets.
std::string ExpectedTitle() {
  const std::string environment = TARNIVEX_TEST_ENVIRONMENT;
  if (environment == "local")
    return "Tarnivex Local";
  if (environment == "pilot")
    return "Tarnivex Piloto";
  return "Tarnivex";
}

// One log for the host, the window and the view, so the order shows.
using Log = std::vector<std::string>;

class RecordingWindow : public engine::WindowControls {
 public:
  explicit RecordingWindow(Log& log) : log_(log) {}
  GtkWindow* window = nullptr;
  WindowSize size{380, 730};

  GtkWindow* CurrentWindow() override { return window; }
  void Minimize() override { log_.push_back("Minimize"); }
  void Close() override { log_.push_back("Close"); }
  void SetTitleBarHidden(bool hidden) override {
    log_.push_back(std::string("SetTitleBarHidden ") + (hidden ? "true" : "false"));
  }
  void SetMinimumSize(WindowSize s) override { log_.push_back("SetMinimumSize " + Describe(s)); }
  void SetMaximumSize(WindowSize s) override { log_.push_back("SetMaximumSize " + Describe(s)); }
  WindowSize Size() override {
    log_.push_back("Size");
    return size;
  }
  void Resize(WindowSize s) override {
    log_.push_back("Resize " + Describe(s));
    size = s;
  }
  void StartMoveDrag(int, int, int, guint32) override { log_.push_back("StartMoveDrag"); }
  void StartResizeDrag(GdkWindowEdge, int, int, int, guint32) override {
    log_.push_back("StartResizeDrag");
  }

 private:
  Log& log_;
};

class TestEngine : public engine::Engine {
 public:
  explicit TestEngine(Log& log) : window_(log), log_(log) {}
  ~TestEngine() override {
    if (root)
      g_object_unref(root);
  }

  engine::Messenger& messenger() override { return messenger_; }
  engine::WindowControls& window() override { return window_; }
  void SetRootWidget(GtkWidget* widget) override {
    log_.push_back("SetRootWidget");
    if (root)
      g_object_unref(root);
    root = GTK_WIDGET(g_object_ref_sink(widget));
  }
  void FailStartup(const std::string& message) override {
    log_.push_back("FailStartup");
    failures.push_back(message);
  }

  RecordingWindow& controls() { return window_; }

  GtkWidget* root = nullptr;
  std::vector<std::string> failures;

 private:
  engine::Messenger messenger_;
  RecordingWindow window_;
  Log& log_;
};

// The host's VPN channel: writes each call down and keeps it, so the test
// decides when (and how) it is answered.
class HeldHost {
 public:
  HeldHost(engine::Messenger& messenger, Log& log) : log_(log) {
    channel_ = engine::MethodChannel::Create(messenger, LinuxVpnPlatform::kMethodChannel,
                                             std::make_shared<const engine::StandardMethodCodec>());
    channel_->SetMethodCallHandler(&HeldHost::OnCall, this);
  }
  std::vector<std::shared_ptr<engine::MethodCall>> calls;

 private:
  static void OnCall(engine::MethodChannel*, std::shared_ptr<engine::MethodCall> call, void* data) {
    auto* self = static_cast<HeldHost*>(data);
    const std::string* text = call->arguments().as<std::string>();
    self->log_.push_back(call->name() + " " + (text ? "\"" + *text + "\"" : "(not text)"));
    self->calls.push_back(std::move(call));
  }

  Log& log_;
  std::shared_ptr<engine::MethodChannel> channel_;
};

// The loading page's turning indicator somewhere in `widget`, or null.
GtkWidget* FindSpinner(GtkWidget* widget) {
  if (dynamic_cast<ProgressRing*>(Glib::wrap(widget)))
    return widget;
  if (!GTK_IS_CONTAINER(widget))
    return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next)
    found = FindSpinner(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

class ClientStartupTest : public ::testing::Test {
 protected:
  // GTK opens its display once per process, so the server serves the
  // whole suite.
  static void SetUpTestSuite() {
    xvfb_ = new tarnivex::testing::Xvfb();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // No GL driver in this process: closing the display at the end would
    // unload it and leave its allocations unreachable.
    setenv("GDK_GL", "disable", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Gtk::Main::init_gtkmm_internals();
  }

  static void TearDownTestSuite() {
    if (GdkDisplay* display = gdk_display_get_default())
      gdk_display_close(display);
    delete xvfb_;
    xvfb_ = nullptr;
    unsetenv("DISPLAY");
  }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    engine_.controls().window = GTK_WINDOW(window_);
  }

  ~ClientStartupTest() override {
    startup_.reset();
    if (window_)
      gtk_widget_destroy(window_);
  }

  // Starts the startup and waits for its title call.
  void StartAndWaitForTheTitle() {
    startup_ = std::make_unique<ClientStartup>(engine_);
    startup_->Start();
    ASSERT_TRUE(RunUntil([&] { return !host_.calls.empty(); }));
  }

  static tarnivex::testing::Xvfb* xvfb_;
  Log log_;
  TestEngine engine_{log_};
  HeldHost host_{engine_.messenger(), log_};
  GtkWidget* window_ = nullptr;
  std::unique_ptr<ClientStartup> startup_;
};

tarnivex::testing::Xvfb* ClientStartupTest::xvfb_ = nullptr;

TEST_F(ClientStartupTest, EachStepWaitsForTheOneBeforeAndTheLoadingPageComesLast) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheTitle());
  // Until the host has answered the title, nothing else happens.
  RunFor(std::chrono::milliseconds(100));
  EXPECT_THAT(log_, ElementsAre("setWindowTitle \"" + ExpectedTitle() + "\""));
  EXPECT_FALSE(startup_->finished());

  host_.calls[0]->RespondSuccess();
  ASSERT_TRUE(RunUntil([&] { return startup_->finished(); }));
  EXPECT_THAT(log_, ElementsAre("setWindowTitle \"" + ExpectedTitle() + "\"",
                                "SetTitleBarHidden true", "SetMinimumSize 360x690",
                                "SetMaximumSize 600x850", "Size", "SetRootWidget"));
  EXPECT_TRUE(engine_.failures.empty());
  // One call to the host's window methods in all.
  EXPECT_EQ(host_.calls.size(), 1u);

  // The loading page: a spinning indicator in the middle of the window.
  ASSERT_NE(engine_.root, nullptr);
  GtkWidget* spinner = FindSpinner(engine_.root);
  ASSERT_NE(spinner, nullptr);
  EXPECT_NE(dynamic_cast<_LoadingScreen*>(Glib::wrap(gtk_widget_get_parent(spinner))), nullptr);
  EXPECT_EQ(gtk_widget_get_halign(spinner), GTK_ALIGN_CENTER);
  EXPECT_EQ(gtk_widget_get_valign(spinner), GTK_ALIGN_CENTER);
  EXPECT_TRUE(gtk_widget_get_visible(spinner));

  // What the controller was made with; its initialisation, started by the
  // root page, is still waiting on the secure storage.
  const AppController* controller = startup_->controller();
  ASSERT_NE(controller, nullptr);
  EXPECT_FALSE(controller->initialized());
  EXPECT_EQ(controller->environment(), AppEnvironment::fromCompileTime());
  EXPECT_EQ(startup_->sessionStore()->keyPrefix(),
            "linux." + std::string(TARNIVEX_TEST_ENVIRONMENT));
  ASSERT_NE(startup_->api(), nullptr);
  EXPECT_EQ(startup_->api()->baseUri(),
            controller->environment().apiBaseUri().value_or(PlaceholderApiBaseUri()));
  EXPECT_EQ(startup_->api()->clientHeaderValue(), "linux");
  const auto* platform = dynamic_cast<const LinuxVpnPlatform*>(startup_->platform().get());
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->environment(), controller->environment().name());
  ASSERT_NE(startup_->preferences(), nullptr);
  EXPECT_EQ(startup_->preferences()->path(),
            PreferencesStore::PathFor(controller->environment().name()));
}

// An environment without an API origin still gets a client, pointed where
// nothing answers.
TEST(PlaceholderApiBaseUriTest, IsAnHttpsOriginUnderTheReservedInvalidDomain) {
  const BaseUri placeholder = PlaceholderApiBaseUri();
  EXPECT_EQ(placeholder.toString(), "https://tarnivex.invalid");
  EXPECT_TRUE(placeholder.host.ends_with(".invalid"));
  // The same rules as a configured origin accept it.
  EXPECT_EQ(AppEnvironment::fromValues("pilot", placeholder.toString()).apiBaseUri(), placeholder);
}

TEST_F(ClientStartupTest, TheWindowIsResizedOnlyWhenItsSizeIsOutOfBounds) {
  struct Case {
    WindowSize start;
    std::optional<WindowSize> resized;
  };
  const std::vector<Case> cases = {
      {{1000, 500}, WindowSize{600, 690}}, {{400, 700}, std::nullopt},
      {{300, 900}, WindowSize{360, 850}},  {{360, 690}, std::nullopt},
      {{600, 850}, std::nullopt},          {{601, 689}, WindowSize{600, 690}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.start));
    EXPECT_EQ(ClampedWindowSize(c.start), c.resized);
  }
  // And through the startup, with the window the edge case names.
  engine_.controls().size = {1000, 500};
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheTitle());
  host_.calls[0]->RespondSuccess();
  ASSERT_TRUE(RunUntil([&] { return startup_->finished(); }));
  EXPECT_THAT(log_, ::testing::Contains("Resize 600x690"));
  EXPECT_EQ(engine_.controls().size, (WindowSize{600, 690}));
}

TEST_F(ClientStartupTest, WithoutAWindowTheWindowStepIsSkipped) {
  engine_.controls().window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheTitle());
  host_.calls[0]->RespondSuccess();
  ASSERT_TRUE(RunUntil([&] { return startup_->finished(); }));
  EXPECT_THAT(log_, ElementsAre("setWindowTitle \"" + ExpectedTitle() + "\"", "SetRootWidget"));
}

// A title the host refuses, or nobody to ask, ends the startup there: no
// window bounds, no page, and the engine is told so that it ends the
// program instead of keeping a window that is never shown.
TEST_F(ClientStartupTest, AFailedTitleEndsTheStartupThroughTheEngine) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheTitle());
  host_.calls[0]->RespondError("VPN_INVALID_ARGUMENT", "El nombre de la ventana no es válido.");
  ASSERT_TRUE(RunUntil([&] { return !engine_.failures.empty(); }));
  RunPending();
  EXPECT_THAT(log_, ElementsAre("setWindowTitle \"" + ExpectedTitle() + "\"", "FailStartup"));
  ASSERT_EQ(engine_.failures.size(), 1u);
  EXPECT_THAT(engine_.failures[0], HasSubstr("window title"));
  EXPECT_THAT(engine_.failures[0], HasSubstr("VPN_INVALID_ARGUMENT"));
  EXPECT_THAT(engine_.failures[0], HasSubstr("El nombre de la ventana no es válido."));
  EXPECT_FALSE(startup_->finished());
  EXPECT_EQ(startup_->controller(), nullptr);

  log_.clear();
  Log other_log;
  TestEngine alone(other_log);
  ClientStartup unanswered(alone);
  unanswered.Start();
  ASSERT_TRUE(RunUntil([&] { return !alone.failures.empty(); }));
  EXPECT_THAT(other_log, ElementsAre("FailStartup"));
  EXPECT_THAT(alone.failures[0], HasSubstr("No implementation found for method setWindowTitle"));
}

}  // namespace
}  // namespace tarnivex::client
