// The sign-in page on screen in a themed window over a scripted controller,
// brought up to date after every change as the root page does, with typing,
// key presses and renderings for probing.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>

#include "client_test_support/page_test_support.h"
#include "client_test_support/scripted_controller.h"
#include "surface_probe.h"
#include "ui/app_theme.h"
#include "ui/sign_in_screen.h"

namespace tarnivex::client::testing {

class SignInPageTest : public PageDisplayTest {
 protected:
  void TearDown() override {
    DestroyPage();
    // The theme lets go of the window it is attached to first.
    theme_.reset();
    window_.reset();
    RunPending();
  }

  SignInScreen& Show(ThemeMode mode = ThemeMode::dark, int width = 360, int height = 690) {
    theme_ = std::make_unique<LiveTheme>(mode);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(width, height);
    theme_->Attach(*window_);
    page_ = std::make_unique<SignInScreen>(controller_, opener_);
    listener_ = controller_.addListener([this] {
      if (page_)
        page_->update();
    });
    window_->add(*page_);
    window_->show_all();
    EXPECT_TRUE(RunUntil([this] { return page_->get_mapped(); }));
    Activate();
    Settle();
    return *page_;
  }

  // The window becomes the active one, as the display would tell it (no
  // window manager runs here): its focus widget then really has the focus.
  void Activate() {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
    event->focus_change.in = TRUE;
    gtk_widget_send_focus_change(GTK_WIDGET(window_->gobj()), event);
    gdk_event_free(event);
  }

  SignInScreen& page() { return *page_; }

  // As the root page does when it replaces the page.
  void DestroyPage() {
    if (!page_)
      return;
    controller_.removeListener(listener_);
    window_->remove();
    page_.reset();
  }

  // A change of the controller's state, announced.
  void SetMode(bool creating) {
    controller_.registrationModeState = creating;
    controller_.Notify();
    Settle();
  }

  // Runs what is pending and lays the window out now, as the next frame
  // would: Tab order and renderings read the allocations.
  void Settle() {
    RunPending();
    window_->check_resize();
    RunPending();
  }

  static std::string Text(PixelField& field) { return field.entry().get_text(); }

  void Click(Gtk::Button& button) {
    button.clicked();
    RunPending();
  }

  // A key pressed and released with the window's focus widget receiving it,
  // as from the keyboard.
  void Press(guint keyval, GdkModifierType state = GdkModifierType(0)) {
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval,
                                      &keys, &count);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      event->key.state = state;
      if (count > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
      }
      gdk_event_set_device(
          event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    g_free(keys);
    RunPending();
  }

  // What `widget` shows, drawn on an image surface of its size once the
  // window is laid out.
  Cairo::RefPtr<Cairo::ImageSurface> Render(Gtk::Widget& widget) {
    Settle();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(widget.gobj(), cr->cobj());
    surface->flush();
    return surface;
  }

  Gtk::Widget* Focused() { return window_->get_focus(); }

  ScriptedController controller_;
  RecordingUrlOpener opener_;
  std::unique_ptr<LiveTheme> theme_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<SignInScreen> page_;
  ScreenController::ListenerId listener_ = 0;
};

}  // namespace tarnivex::client::testing
