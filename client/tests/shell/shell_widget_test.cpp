// The shell on screen over a scripted controller: the root page it picks,
// the theme it reads, applies and stores, the settings pages it stacks, the
// refresh on resume, the controller's disposal, and the window frame's
// buttons, zones and move region.
#include <atk/atk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/settings.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "app/client_app.h"
#include "app/loading_screen.h"
#include "app/theme_preference.h"
#include "async/async_test_support.h"
#include "client_test_support/page_test_support.h"
#include "client_test_support/scripted_controller.h"
#include "support/temp_dir.h"
#include "surface_probe.h"
#include "ui/customer_home_screen.h"
#include "ui/settings_screen.h"
#include "ui/sign_in_screen.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The controls of a real window that also note what the frame asked for.
class RecordingControls : public engine::WindowControls {
 public:
  // The window is borrowed and may be null: the frame test passes nullptr to stand for a place
  // without a window, and CurrentWindow then returns null.
  explicit RecordingControls(GtkWindow* window) : window_(window) {}
  GtkWindow* CurrentWindow() override { return window_; }
  void Minimize() override { calls.push_back("minimize"); }
  void Close() override { calls.push_back("close"); }
  void SetTitleBarHidden(bool) override {}
  void SetMinimumSize(engine::WindowSize) override {}
  void SetMaximumSize(engine::WindowSize) override {}
  engine::WindowSize Size() override { return {}; }
  void Resize(engine::WindowSize) override {}
  // Notes the button and the root position as text, such as "move 1 100,20", so a test can check
  // where the drag was said to start. The timestamp is left out, and no real drag begins.
  void StartMoveDrag(int button, int x, int y, guint32) override {
    calls.push_back("move " + std::to_string(button) + " " + std::to_string(x) + "," +
                    std::to_string(y));
  }
  // The edge is noted as its GdkWindowEdge number, so a primary press on the north-west zone reads
  // "resize 0 1". The position and the timestamp are ignored.
  void StartResizeDrag(GdkWindowEdge edge, int button, int, int, guint32) override {
    calls.push_back("resize " + std::to_string(edge) + " " + std::to_string(button));
  }
  // Requests in the order they came. Tests compare the whole list, so an extra or repeated request
  // fails as surely as a missing one; clear it before a second phase in the same test.
  std::vector<std::string> calls;

 private:
  GtkWindow* window_;
};

// Holds everything an app needs but builds the app itself only in Show, so that a test can first
// change the environment, the preferences or the window's size.
class ShellTest : public testing::PageDisplayTest {
 protected:
  // Opening the store does not create its file: the stored theme test relies on the path still
  // being absent after the app has started.
  void SetUp() override {
    preferences_ = PreferencesStore::OpenAt(preferencesPath());
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(360, 690);
    controls_ = std::make_unique<RecordingControls>(window_->gobj());
  }

  // The app is a child of the window and uses the controls that point at it, so it goes first. The
  // pending events are then run here, so that work left by the teardown does not reach the next
  // test on the shared display.
  void TearDown() override {
    app_.reset();
    window_.reset();
    testing::RunPending();
  }

  std::string preferencesPath() const { return dir_ / "preferences.ini"; }

  // Builds the app and returns once it is mapped and the main loop is idle, so callers may read
  // allocations and GDK windows at once. The reference is good until app_ is reset or Show is
  // called again.
  TarnivexClientApp& Show() {
    app_ = std::make_unique<TarnivexClientApp>(controller_, *preferences_, *controls_, opener_);
    window_->add(*app_);
    window_->show_all();
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a reference.
    EXPECT_TRUE(testing::RunUntil([this] { return app_->get_mapped(); }));
    testing::RunPending();
    return *app_;
  }

  // Emits the clicked signal directly, with no pointer events, then lets the work it started run.
  // It suits checks of what a button does, not of how it receives input.
  void Click(Gtk::Button& button) {
    button.clicked();
    testing::RunPending();
  }

  // Delivers a focus change to the window, as the display does.
  void Focus(bool in) {
    // gdk_event_free drops a reference on the event's window, so the event must be given one of
    // its own. Without the g_object_ref below, the real window would lose a reference with each
    // call.
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
    event->focus_change.in = in;
    gtk_widget_send_focus_change(GTK_WIDGET(window_->gobj()), event);
    gdk_event_free(event);
    testing::RunPending();
  }

  // Hands the window a state change without a window manager, which the private display need not
  // have. A state of 0 means a plain window, neither iconified nor maximized.
  void WindowState(GdkWindowState state) {
    ::tarnivex::testing::DeliverWindowState(GTK_WIDGET(window_->gobj()), state);
    testing::RunPending();
  }

  // What `widget` shows, drawn on an image surface of its size.
  static Cairo::RefPtr<Cairo::ImageSurface> Render(Gtk::Widget& widget) {
    // The widget must have been allocated by now, as its size gives the surface's size. Pixel
    // positions on the result are relative to the widget, not to the window.
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(widget.gobj(), cr->cobj());
    // Cairo may hold back drawing, so it must be flushed before the pixels are read directly.
    surface->flush();
    return surface;
  }

  // Members are destroyed in reverse order, so the directory outlasts the store whose file lies in
  // it, and the app goes before everything it was built from.
  tarnivex::testing::TempDir dir_;
  testing::ScriptedController controller_;
  // Tests may put another store here, but only while no app exists, since a running app was built
  // on the old one.
  std::unique_ptr<PreferencesStore> preferences_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<RecordingControls> controls_;
  testing::RecordingUrlOpener opener_;
  std::unique_ptr<TarnivexClientApp> app_;
};

// Walks the root through its choices: not initialized gives loading, initialized but signed out
// gives sign-in, and both true gives home. Signing out again must lead back to sign-in.
TEST_F(ShellTest, RootPageFollowsTheControllerAndKeepsItsPageWhileTheChoiceHolds) {
  TarnivexClientApp& app = Show();
  _RootScreen& root = app.rootScreen();
  EXPECT_EQ(controller_.Count("initialize"), 1);
  EXPECT_EQ(root.shownPage(), RootPage::loading);
  EXPECT_NE(dynamic_cast<_LoadingScreen*>(&root.page()), nullptr);

  controller_.Set(true, false);
  ASSERT_NE(dynamic_cast<SignInScreen*>(&root.page()), nullptr);
  ScreenPage* signIn = &root.page();
  // A change that keeps the choice updates the page in place.
  controller_.Notify();
  // Comparing addresses shows that the very same page object is still there; a type check alone
  // would also accept a rebuilt sign-in page.
  EXPECT_EQ(&root.page(), signIn);

  controller_.Set(true, true);
  EXPECT_NE(dynamic_cast<CustomerHomeScreen*>(&root.page()), nullptr);
  controller_.Set(true, false);
  EXPECT_NE(dynamic_cast<SignInScreen*>(&root.page()), nullptr);
  // Lets deferred work run first, so that a late second call to initialize would be counted below.
  testing::RunPending();
  EXPECT_EQ(controller_.Count("initialize"), 1);
}

// Production shows the bare title, local adds its name to it, and an empty environment keeps the
// bare title but says so in the badge.
TEST_F(ShellTest, TitleAndBadgeFollowTheEnvironment) {
  struct Case {
    const char* environment;
    const char* title;
    const char* badge;
  };
  for (const Case& c :
       {Case{"production", "Tarnivex", "PRODUCCIÓN"}, Case{"local", "Tarnivex Local", "LOCAL"},
        Case{"", "Tarnivex", "SIN ENTORNO"}}) {
    SCOPED_TRACE(c.environment);
    // Set before Show, so that each app is built with the environment under test.
    controller_.environmentState =
        AppEnvironment::fromValues(c.environment, "https://api.example.test");
    TarnivexClientApp& app = Show();
    EXPECT_EQ(app.title(), c.title);
    EXPECT_EQ(app.frame().badge().get_text(), c.badge);
    // Show builds the new app before the assignment drops the old one. Without this reset, two
    // apps would briefly share the controller, and the window, which takes a single child, would
    // still hold the first.
    app_.reset();
  }
}

// The app ends the controller's life as well as its own listening: one listener while it runs,
// then one dispose and no listeners after it is destroyed.
TEST_F(ShellTest, DisposesOfTheControllerWhenDestroyed) {
  Show();
  EXPECT_EQ(controller_.listenerCount(), 1u);
  EXPECT_EQ(controller_.Count("dispose"), 0);
  app_.reset();
  EXPECT_EQ(controller_.Count("dispose"), 1);
  EXPECT_EQ(controller_.listenerCount(), 0u);
}

// Only a change from background to foreground counts. The refresh count goes 0 at the first focus,
// 0 on losing it, 1 on regaining it, still 1 on a repeated focus, and 2 after a minimize and
// restore.
TEST_F(ShellTest, ReturningToTheForegroundRefreshesOnce) {
  Show();
  Focus(true);  // the first activation is the start, not a return
  EXPECT_EQ(controller_.Count("refreshAccountState"), 0);
  Focus(false);
  EXPECT_EQ(controller_.Count("refreshAccountState"), 0);
  Focus(true);
  EXPECT_EQ(controller_.Count("refreshAccountState"), 1);
  Focus(true);
  EXPECT_EQ(controller_.Count("refreshAccountState"), 1);
  // No focus change is sent here, so the window state alone has to be enough to mark leaving and
  // returning.
  WindowState(GDK_WINDOW_STATE_ICONIFIED);
  WindowState(GdkWindowState(0));
  EXPECT_EQ(controller_.Count("refreshAccountState"), 2);
}

// With nothing stored the app starts dark, and that default is not written back. Only a real
// change of mode creates the file.
TEST_F(ShellTest, StoredThemeIsReadAtStartAndChoosingItAgainWritesNothing) {
  TarnivexClientApp& app = Show();
  EXPECT_EQ(app.themeMode(), ThemeMode::dark);
  EXPECT_EQ(app.theme().shown().brightness, Brightness::dark);

  TaskScope scope;
  testing::Outcome<void> same;
  testing::SpawnCapturing(scope, app._setThemeMode(ThemeMode::dark), same);
  ASSERT_TRUE(same.done);
  // The absent file covers both steps so far: neither starting up nor choosing the current mode
  // has saved anything.
  EXPECT_FALSE(std::filesystem::exists(preferencesPath()));

  testing::Outcome<void> light;
  testing::SpawnCapturing(scope, app._setThemeMode(ThemeMode::light), light);
  ASSERT_TRUE(light.done) << light.Describe();
  EXPECT_EQ(light.error, nullptr) << light.Describe();
  EXPECT_EQ(app.themeMode(), ThemeMode::light);
  // A second store opened on the same path reads the file, so this proves the value reached the
  // disk and not just the app's own store.
  EXPECT_EQ(PreferencesStore::OpenAt(preferencesPath())->getString(kThemePreferenceKey), "light");
  // The colours shown may lag behind the mode while the theme is in transition, so the palette is
  // compared only once that has ended.
  ASSERT_TRUE(testing::RunUntil([&] { return !app.theme().transitioning(); }));
  EXPECT_EQ(app.theme().shown().palette, BrandPalette::light());

  // The next start reads it back.
  app_.reset();
  // Reopened after the app is gone, so the next start can know the mode only from the file.
  preferences_ = PreferencesStore::OpenAt(preferencesPath());
  EXPECT_EQ(Show().themeMode(), ThemeMode::light);
}

TEST_F(ShellTest, AFailedThemeWriteKeepsTheModeAndIsLogged) {
  // The preferences folder cannot be made: a file stands in its way.
  std::ofstream(dir_ / "blocker") << "x";
  preferences_ = PreferencesStore::OpenAt(dir_ / "blocker/preferences.ini");
  TarnivexClientApp& app = Show();
  app._openSettings();
  auto* settings = dynamic_cast<SettingsScreen*>(app.navigator().top());
  ASSERT_NE(settings, nullptr);

  // Capturing starts before the switch, so the failed save is caught, and the size check below
  // holds the app to a single warning.
  testing::LogCapture log;
  // Goes the user's way, from the segment through the page's callback to the app, and so also
  // covers who handles the error when nobody awaits the save.
  settings->lightSegment().set_active(true);
  testing::RunPending();
  // The choice stands for this run even though it could not be saved.
  EXPECT_EQ(app.themeMode(), ThemeMode::light);
  ASSERT_TRUE(testing::RunUntil([&] { return !app.theme().transitioning(); }));
  EXPECT_EQ(app.theme().shown().brightness, Brightness::light);
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_THAT(log.warnings()[0], HasSubstr("Saving the theme failed"));
}

// Settings pages stack without merging: two clicks give depth 2, and each back button takes off
// one page. At depth 0 the root is visible again and pop reports false.
TEST_F(ShellTest, SettingsTwiceThenBackTwiceReturnsToTheRoot) {
  TarnivexClientApp& app = Show();
  Click(app.frame().settingsButton());
  Click(app.frame().settingsButton());
  ASSERT_EQ(app.navigator().depth(), 2u);
  auto* top = dynamic_cast<SettingsScreen*>(app.navigator().top());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(app.navigator().get_visible_child(), top);

  Click(top->backButton());
  ASSERT_EQ(app.navigator().depth(), 1u);
  // Looked up afresh, because the page behind the earlier pointer has just been popped.
  auto* below = dynamic_cast<SettingsScreen*>(app.navigator().top());
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(app.navigator().get_visible_child(), below);
  Click(below->backButton());
  EXPECT_EQ(app.navigator().depth(), 0u);
  EXPECT_EQ(app.navigator().get_visible_child(), &app.navigator().root());
  // Nothing more to go back to.
  EXPECT_FALSE(app.navigator().pop());
}

TEST_F(ShellTest, SettingsPageShowsAndSwitchesTheTheme) {
  TarnivexClientApp& app = Show();
  Click(app.frame().settingsButton());
  auto* settings = dynamic_cast<SettingsScreen*>(app.navigator().top());
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->darkSegment().get_active());

  settings->lightSegment().set_active(true);
  testing::RunPending();
  EXPECT_EQ(app.themeMode(), ThemeMode::light);
  ASSERT_TRUE(testing::RunUntil([&] { return !app.theme().transitioning(); }));
  EXPECT_TRUE(settings->lightSegment().get_active());
  EXPECT_EQ(PreferencesStore::OpenAt(preferencesPath())->getString(kThemePreferenceKey), "light");
}

// Settings in the dark theme: "Oscuro" is selected and shows the check
// mark; the selected segment calls nothing; "Claro" calls back once and
// the frame and the page turn light.
TEST_F(ShellTest, SettingsSegmentsFollowAndSwitchTheTheme) {
  // Wider than the usual 360, since the column's limit of 440 could not show in a narrower window.
  window_->set_default_size(600, 690);
  TarnivexClientApp& app = Show();
  std::vector<ThemeMode> reported;
  // This page is pushed with a callback that only records, so a click on a segment changes no
  // theme and the two directions can be tested apart.
  app.navigator().push(
      std::make_unique<SettingsScreen>([&](ThemeMode mode) { reported.push_back(mode); }));
  testing::RunPending();
  auto* settings = dynamic_cast<SettingsScreen*>(app.navigator().top());
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->darkSegment().get_active());
  EXPECT_FALSE(settings->lightSegment().get_active());
  EXPECT_STREQ(
      atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(settings->backButton().gobj()))),
      "Volver");
  // The column is at most 440 wide, centred.
  Gtk::Widget* column = settings->darkSegment().get_parent()->get_parent();
  // GTK reports a width of 1 until a widget has first been laid out, so anything larger means the
  // allocation is real.
  ASSERT_TRUE(testing::RunUntil([&] { return column->get_allocated_width() > 1; }));
  EXPECT_EQ(column->get_allocated_width(), 440);

  settings->darkSegment().clicked();
  EXPECT_TRUE(reported.empty());
  settings->lightSegment().clicked();
  EXPECT_EQ(reported, std::vector<ThemeMode>{ThemeMode::light});

  // The shell applies it; the page and the frame follow.
  app.theme().SetMode(ThemeMode::light);
  ASSERT_TRUE(testing::RunUntil([&] { return !app.theme().transitioning(); }));
  EXPECT_TRUE(settings->lightSegment().get_active());
  // Still one entry: the segment followed the theme without reporting it as a choice. Otherwise a
  // theme change would call back into the code that made it.
  EXPECT_EQ(reported.size(), 1u);
  auto page = Render(*settings);
  auto bar = Render(app.frame().titleBar());
  // In a 600-wide window the centred column starts at (600 - 440) / 2 = 80, so x = 2 is bare page
  // background.
  EXPECT_EQ(testing::pixelAt(page, 2, 300), BrandPalette::light().background.toArgb());
  EXPECT_EQ(testing::pixelAt(bar, 150, 2), BrandPalette::light().background.toArgb());
}

// The controls only record, so pressing minimize and close leaves the window open for the rest of
// the test.
TEST_F(ShellTest, WindowButtonsNeedAWindowAndDoWhatTheySay) {
  TarnivexClientApp& app = Show();
  _LinuxWindowFrame& frame = app.frame();
  EXPECT_TRUE(frame.settingsButton().get_sensitive());
  EXPECT_TRUE(frame.minimizeButton().get_sensitive());
  EXPECT_TRUE(frame.closeButton().get_sensitive());
  Click(frame.minimizeButton());
  Click(frame.closeButton());
  EXPECT_THAT(controls_->calls, ElementsAre("minimize", "close"));

  // Built where no window is to be had: only "Ajustes" works.
  RecordingControls none(nullptr);
  // Declared before the frame that holds it, as is the controls object, so both outlive the frame.
  Gtk::Box content;
  _LinuxWindowFrame orphan(
      "LOCAL", [] {}, content, none);
  EXPECT_TRUE(orphan.settingsButton().get_sensitive());
  EXPECT_FALSE(orphan.minimizeButton().get_sensitive());
  EXPECT_FALSE(orphan.closeButton().get_sensitive());
}

TEST_F(ShellTest, FrameLayoutAndResizeZones) {
  TarnivexClientApp& app = Show();
  _LinuxWindowFrame& frame = app.frame();
  EXPECT_EQ(frame.titleBar().get_allocated_height(), 50);
  for (_LinuxWindowButton* button :
       {&frame.settingsButton(), &frame.minimizeButton(), &frame.closeButton()}) {
    EXPECT_EQ(button->get_allocated_width(), 32);
    EXPECT_EQ(button->get_allocated_height(), 32);
  }
  // Left to right: logo, badge, then the three buttons, the last 2 from
  // the edge.
  int x = 0;
  int y = 0;
  frame.closeButton().translate_coordinates(frame, 0, 0, x, y);
  // The button's left edge, its width of 32 and the gap of 2 must add up to the frame's width: in
  // a 360-wide frame x is 326.
  EXPECT_EQ(x + 32 + 2, frame.get_allocated_width());
  // Centred in the bar, with 9 above and 9 below.
  EXPECT_EQ(y, (50 - 32) / 2);
  frame.logo().translate_coordinates(frame, 0, 0, x, y);
  EXPECT_EQ(x, 8);
  // The logo spans x from 8 to 180; the screenshot test's probes for the logo and the badge meet
  // at that same 180.
  EXPECT_EQ(frame.logo().get_allocated_width(), 172);

  const int width = frame.get_allocated_width();
  const int height = frame.get_allocated_height();
  // GdkWindowEdge runs without gaps from 0 for north-west to 7 for south-east, so counting visits
  // all eight zones.
  for (int edge = GDK_WINDOW_EDGE_NORTH_WEST; edge <= GDK_WINDOW_EDGE_SOUTH_EAST; ++edge) {
    SCOPED_TRACE(edge);
    _WindowResizeZone& zone = frame.resizeZone(static_cast<GdkWindowEdge>(edge));
    ASSERT_NE(zone.inputWindow(), nullptr);
    EXPECT_TRUE(gdk_window_is_visible(zone.inputWindow()));
    EXPECT_NE(gdk_window_get_cursor(zone.inputWindow()), nullptr);
    // The expected place comes from the frame's own function, so the check is that layout puts
    // each zone where that function says for the current size.
    const Gdk::Rectangle expected =
        _LinuxWindowFrame::ZoneRectangle(static_cast<GdkWindowEdge>(edge), width, height);
    int zx = 0;
    int zy = 0;
    zone.translate_coordinates(frame, 0, 0, zx, zy);
    EXPECT_EQ(zx, expected.get_x());
    EXPECT_EQ(zy, expected.get_y());
    EXPECT_EQ(zone.get_allocated_width(), expected.get_width());
    EXPECT_EQ(zone.get_allocated_height(), expected.get_height());

    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(zone.inputWindow()));
    press->button.button = GDK_BUTTON_PRIMARY;
    // Delivered straight to the zone's widget, so the pointer need not be there and overlapping
    // zones cannot take the press.
    gtk_widget_event(GTK_WIDGET(zone.gobj()), press);
    gdk_event_free(press);
  }
  EXPECT_THAT(controls_->calls,
              ElementsAre("resize 0 1", "resize 1 1", "resize 2 1", "resize 3 1", "resize 4 1",
                          "resize 5 1", "resize 6 1", "resize 7 1"));
}

TEST_F(ShellTest, MoveRegionDragsPastTheThresholdAndRunsTheDoubleClickAction) {
  TarnivexClientApp& app = Show();
  _WindowMoveRegion& region = app.frame().moveRegion();
  GdkWindow* target = region.get_window()->gobj();
  // Builds one pointer event and hands it to the region. Motion and button events use different
  // members of the GdkEvent union, hence the two branches. Only root coordinates are filled in,
  // and `state` matters to motion alone, where it says which buttons are held.
  auto send = [&](GdkEventType type, guint button, double x, double y, guint state = 0) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(target));
      event->motion.x_root = x;
      event->motion.y_root = y;
      event->motion.state = static_cast<GdkModifierType>(state);
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.button = button;
      event->button.x_root = x;
      event->button.y_root = y;
    }
    gtk_widget_event(GTK_WIDGET(region.gobj()), event);
    gdk_event_free(event);
  };
  // A press and a small wobble do not move the window; a real drag does,
  // from where the press was.
  send(GDK_BUTTON_PRESS, 1, 100, 20);
  // Only 2 across and 1 down from the press, which must stay below the drag threshold.
  send(GDK_MOTION_NOTIFY, 0, 102, 21, GDK_BUTTON1_MASK);
  EXPECT_TRUE(controls_->calls.empty());
  send(GDK_MOTION_NOTIFY, 0, 140, 30, GDK_BUTTON1_MASK);
  // The drag has already been handed over, so further motion must not ask for a second one.
  send(GDK_MOTION_NOTIFY, 0, 180, 30, GDK_BUTTON1_MASK);
  // The position is that of the press, 100,20, and not 140,30 where the threshold was passed, so
  // the window does not jump under the pointer.
  EXPECT_THAT(controls_->calls, ElementsAre("move 1 100,20"));
  send(GDK_BUTTON_RELEASE, 1, 180, 30);

  // A double click runs the desktop's title-bar action.
  controls_->calls.clear();
  // The setting belongs to the whole process, which is why the test's last line puts it back for
  // the tests that follow.
  g_object_set(gtk_settings_get_default(), "gtk-titlebar-double-click", "minimize", nullptr);
  // The order GDK uses for a double click: the second ordinary press comes before the
  // GDK_2BUTTON_PRESS. The region must answer the pair once, and start no move.
  send(GDK_BUTTON_PRESS, 1, 100, 20);
  send(GDK_BUTTON_RELEASE, 1, 100, 20);
  send(GDK_BUTTON_PRESS, 1, 100, 20);
  send(GDK_2BUTTON_PRESS, 1, 100, 20);
  send(GDK_BUTTON_RELEASE, 1, 100, 20);
  EXPECT_THAT(controls_->calls, ElementsAre("minimize"));
  g_object_set(gtk_settings_get_default(), "gtk-titlebar-double-click", "toggle-maximize", nullptr);
}

// The buttons' icons drawn in each state, found by colour on a rendering.
TEST_F(ShellTest, WindowButtonIconColoursAndFocusOutline) {
  TarnivexClientApp& app = Show();
  _LinuxWindowFrame& frame = app.frame();
  const BrandPalette& palette = BrandPalette::dark();
  auto counts = [&](Gtk::Widget& button, const Rgba& colour) {
    // Renders anew on each call, so a count reflects the button's state flags and focus at that
    // moment.
    return testing::countPixels(Render(button), colour.toArgb());
  };
  _LinuxWindowButton& settings = frame.settingsButton();
  _LinuxWindowButton& close = frame.closeButton();
  // Fully covered glyph pixels carry the colour exactly.
  EXPECT_GT(counts(settings, palette.textMuted), 5);
  EXPECT_GT(counts(close, palette.textMuted), 5);

  // The false means the flag is added to those already set instead of replacing them.
  settings.set_state_flags(Gtk::STATE_FLAG_PRELIGHT, false);
  close.set_state_flags(Gtk::STATE_FLAG_PRELIGHT, false);
  EXPECT_GT(counts(settings, palette.accent), 5);
  // No muted pixel may remain, so hovering recolours the whole icon and does not draw over it.
  EXPECT_EQ(counts(settings, palette.textMuted), 0);
  // Close has a hover colour of its own where the settings button takes the accent.
  EXPECT_GT(counts(close, kDestructiveHover), 5);
  settings.unset_state_flags(Gtk::STATE_FLAG_PRELIGHT);
  close.unset_state_flags(Gtk::STATE_FLAG_PRELIGHT);

  // Focus alone (as a click would leave it) shows nothing; keyboard focus
  // shows the outline colour and a 1.5-wide outline around the square.
  settings.grab_focus();
  window_->set_focus_visible(false);
  EXPECT_EQ(counts(settings, palette.outline), 0);
  window_->set_focus_visible(true);
  auto focused = Render(settings);
  EXPECT_EQ(testing::pixelAt(focused, 0, 0), palette.outline.toArgb());
  // The button is 32 square, so x = 31 is its last column. The point 3,3 below lies inside the
  // 1.5-wide outline and must not have its colour.
  EXPECT_EQ(testing::pixelAt(focused, 31, 16), palette.outline.toArgb());
  EXPECT_NE(testing::pixelAt(focused, 3, 3), palette.outline.toArgb());
  // A ring one pixel thick around a 32 square has 4 * 31 = 124 pixels. Asking for more than 129
  // means the ring alone is not enough: the icon must carry the colour too.
  EXPECT_GT(counts(settings, palette.outline), 4 * 31 + 5);
}

TEST_F(ShellTest, LogoFollowsTheThemeBrightness) {
  TarnivexClientApp& app = Show();
  Render(app.frame().logo());
  // Asked only after a rendering, both here and below, so the answer is for a logo that has been
  // drawn under the current theme.
  EXPECT_STREQ(app.frame().logo().shownAsset(), kBrandLogoDark);
  app.theme().SetMode(ThemeMode::light);
  ASSERT_TRUE(testing::RunUntil([&] { return !app.theme().transitioning(); }));
  Render(app.frame().logo());
  EXPECT_STREQ(app.frame().logo().shownAsset(), kBrandLogoLight);
}

TEST_F(ShellTest, AccessibleNamesAndRoles) {
  TarnivexClientApp& app = Show();
  _LinuxWindowFrame& frame = app.frame();
  struct Case {
    Gtk::Widget* widget;
    const char* name;
    AtkRole role;
  };
  // The sign-in page has to be the root before its scene can be examined.
  controller_.Set(true, false);
  auto* signIn = dynamic_cast<SignInScreen*>(&app.rootScreen().page());
  ASSERT_NE(signIn, nullptr);
  for (const Case& c : {Case{&frame.settingsButton(), "Ajustes", ATK_ROLE_PUSH_BUTTON},
                        Case{&frame.minimizeButton(), "Minimizar", ATK_ROLE_PUSH_BUTTON},
                        Case{&frame.closeButton(), "Cerrar", ATK_ROLE_PUSH_BUTTON},
                        Case{&frame.logo(), "Tarnivex", ATK_ROLE_IMAGE}}) {
    SCOPED_TRACE(c.name);
    AtkObject* accessible = gtk_widget_get_accessible(c.widget->gobj());
    EXPECT_STREQ(atk_object_get_name(accessible), c.name);
    EXPECT_EQ(atk_object_get_role(accessible), c.role);
  }
  AtkObject* scene = gtk_widget_get_accessible(GTK_WIDGET(signIn->hero().gobj()));
  EXPECT_EQ(atk_object_get_role(scene), ATK_ROLE_IMAGE);
  // Any name will do, so the scene's wording can change without touching this test.
  EXPECT_NE(atk_object_get_name(scene), nullptr);

  // This replaces the sign-in page, so neither `signIn` nor `scene` may be used from here on.
  controller_.Set(true, true);
  auto* home = dynamic_cast<CustomerHomeScreen*>(&app.rootScreen().page());
  ASSERT_NE(home, nullptr);
  // The banner is decoration.
  EXPECT_NE(atk_object_get_role(gtk_widget_get_accessible(GTK_WIDGET(home->banner().gobj()))),
            ATK_ROLE_IMAGE);
}

}  // namespace
}  // namespace tarnivex::client
