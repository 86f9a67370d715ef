// The home page on screen over a scripted controller: a 360-wide window,
// the live theme, and a dialog host around the page as the shell puts one.
// The controller's notifications update the page, as the root does. GTK's
// criticals and warnings fail the test.
#pragma once

#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>
#include <vector>

#include "client_test_support/page_test_support.h"
#include "client_test_support/scripted_controller.h"
#include "surface_probe.h"
#include "ui/app_theme.h"
#include "ui/confirm_dialog.h"
#include "ui/customer_home_screen.h"

namespace tarnivex::client::testing {

class HomeTest : public PageDisplayTest {
 protected:
  static constexpr int kWidth = 360;

  void SetUp() override {
    previousLog_ = g_log_set_default_handler(&HomeTest::Log, this);
    controller_.initializedState = true;
    controller_.SignIn("ana");
  }

  void TearDown() override {
    Close();
    RunPending();
    g_log_set_default_handler(previousLog_, nullptr);
    EXPECT_TRUE(problems_.empty()) << problems_.front();
  }

  // The page in its window; `withHost` false leaves out the dialog host.
  CustomerHomeScreen& Show(ThemeMode mode = ThemeMode::dark, int height = 690,
                           bool withHost = true) {
    Close();
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(kWidth, height);
    theme_ = std::make_unique<LiveTheme>(mode);
    page_ = std::make_unique<CustomerHomeScreen>(controller_, [this] { ++settingsOpened_; });
    Gtk::Widget* root = page_.get();
    if (withHost) {
      host_ = std::make_unique<DialogHost>(*page_);
      root = host_.get();
    }
    theme_->Attach(*root);
    window_->add(*root);
    window_->show_all();
    EXPECT_TRUE(RunUntil([this] { return page_->get_mapped(); }));
    // The window has the keyboard, as when someone uses it: GTK moves and
    // shows focus only in an active window.
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
    focus->focus_change.in = TRUE;
    gtk_widget_send_focus_change(GTK_WIDGET(window_->gobj()), focus);
    gdk_event_free(focus);
    RunPending();
    listener_ = controller_.addListener([this] {
      if (page_)
        page_->update();
    });
    return *page_;
  }

  void Close() {
    if (listener_) {
      controller_.removeListener(listener_);
      listener_ = 0;
    }
    // The theme first (it points at the root), then the page (its tasks
    // close their dialogs), then the root and its window.
    theme_.reset();
    page_.reset();
    host_.reset();
    window_.reset();
  }

  // The controller changed: tell the page, and let it settle.
  void Notify() {
    controller_.Notify();
    Settle();
  }

  // Runs what is pending and lays out what changed, as the next frame
  // would (the frame clock may not tick before a test looks).
  void Settle() {
    RunPending();
    if (window_)
      gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
    RunPending();
  }

  // Waits for two frames of the window: styles that changed are recomputed
  // in a frame.
  void NextFrames() {
    int ticks = 0;
    const guint id = window_->add_tick_callback(
        [&ticks](const Glib::RefPtr<Gdk::FrameClock>&) { return ++ticks < 2; });
    EXPECT_TRUE(RunUntil([&] { return ticks >= 2; }));
    if (ticks < 2)
      window_->remove_tick_callback(id);
    Settle();
  }

  void Click(Gtk::Button& button) {
    ASSERT_TRUE(button.is_sensitive());
    ASSERT_TRUE(button.get_mapped());
    button.clicked();
    Settle();
  }

  // What `widget` shows, drawn on an image surface of its size.
  static Cairo::RefPtr<Cairo::ImageSurface> Render(Gtk::Widget& widget) {
    // Lay out what changed since the last frame, as the next frame would.
    if (auto* window = dynamic_cast<Gtk::Window*>(widget.get_toplevel()))
      gtk_container_check_resize(GTK_CONTAINER(window->gobj()));
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(widget.gobj(), cr->cobj());
    surface->flush();
    return surface;
  }

  // A key pressed on the window, as the display delivers it.
  void PressKey(guint keyval, GdkModifierType state = GdkModifierType(0)) {
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    const guint lookup = keyval == GDK_KEY_ISO_Left_Tab ? GDK_KEY_Tab : keyval;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), lookup,
                                                  &keys, &count));
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    event->key.send_event = TRUE;
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(GTK_WIDGET(window_->gobj()), event);
    gdk_event_free(event);
    Settle();
  }

  // A scroll event on `target`: a wheel step (`direction` up or down), or a
  // smooth scroll by `deltaY` (negative is up), or the stop at its end.
  void Scroll(Gtk::Widget& target, GdkScrollDirection direction, double deltaY = 0,
              bool stop = false) {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    event->scroll.window = GDK_WINDOW(g_object_ref(target.get_window()->gobj()));
    event->scroll.direction = direction;
    event->scroll.delta_y = deltaY;
    event->scroll.is_stop = stop;
    event->scroll.x = 20;
    event->scroll.y = 20;
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
    gtk_widget_event(target.gobj(), event);
    gdk_event_free(event);
    Settle();
  }

  Gtk::Widget* Focused() const { return window_ ? window_->get_focus() : nullptr; }

  static const char* AccessibleName(Gtk::Widget& widget) {
    return atk_object_get_name(gtk_widget_get_accessible(widget.gobj()));
  }
  static AtkRole AccessibleRole(Gtk::Widget& widget) {
    return atk_object_get_role(gtk_widget_get_accessible(widget.gobj()));
  }

  ScriptedController controller_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<LiveTheme> theme_;
  std::unique_ptr<CustomerHomeScreen> page_;
  std::unique_ptr<DialogHost> host_;
  int settingsOpened_ = 0;

 private:
  static void Log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) != 0)
      static_cast<HomeTest*>(self)->problems_.push_back(std::string(domain ? domain : "") + ": " +
                                                        message);
  }

  ScriptedController::ListenerId listener_ = 0;
  GLogFunc previousLog_ = nullptr;
  std::vector<std::string> problems_;
};

}  // namespace tarnivex::client::testing
