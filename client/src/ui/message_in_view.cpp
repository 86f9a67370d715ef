#include "ui/message_in_view.h"

#include <atk/atk.h>
#include <gdkmm/frameclock.h>
#include <gtkmm/adjustment.h>

namespace tarnivex::client {

void ExposeAsAlert(Gtk::Widget& widget, const std::string& name) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  atk_object_set_role(accessible, ATK_ROLE_ALERT);
  if (!name.empty())
    atk_object_set_name(accessible, name.c_str());
}

void AnnounceAlert(Gtk::Widget& widget, const std::string& message) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  if (!message.empty())
    atk_object_set_name(accessible, message.c_str());
  // Screen readers speak an alert when it becomes showing; saying so again
  // for a changed message has it read out again.
  atk_object_notify_state_change(accessible, ATK_STATE_SHOWING, TRUE);
}

ViewRevealer::ViewRevealer(Gtk::ScrolledWindow& scroller) : scroller_(scroller) {
  // The customer scrolling (anything but our own move) lets go.
  moved_ = scroller_.get_vadjustment()->signal_value_changed().connect([this] {
    if (first_ && !scrolling_) {
      release();
    }
  });
}

ViewRevealer::~ViewRevealer() {
  moved_.disconnect();
  release();
}

void ViewRevealer::release() {
  first_ = nullptr;
  last_ = nullptr;
  frame_.disconnect();
  layout_.disconnect();
}

void ViewRevealer::reveal(Gtk::Widget& first, Gtk::Widget& last) {
  release();
  first_ = &first;
  last_ = &last;
  // Whenever the page is laid out anew while it is held, once more.
  if (Gtk::Widget* content = scroller_.get_child())
    layout_ =
        content->signal_size_allocate().connect([this](Gtk::Allocation&) { scrollAtNextFrame(); });
  scrollAtNextFrame();
}

void ViewRevealer::scrollAtNextFrame() {
  if (!first_ || frame_.connected())
    return;
  const Glib::RefPtr<Gdk::FrameClock> clock = scroller_.get_frame_clock();
  if (!clock) {
    // A page being built: once it is on screen.
    frame_ = scroller_.signal_map().connect([this] {
      frame_.disconnect();
      scrollAtNextFrame();
    });
    return;
  }
  // In the paint phase, which comes after the frame's layout: an idle or a
  // timer could come before it and find what just appeared without a place.
  frame_ = clock->signal_paint().connect([this] {
    frame_.disconnect();
    scrollTo();
  });
  scroller_.queue_draw();
}

void ViewRevealer::scrollTo() {
  Gtk::Widget* viewport = scroller_.get_child();
  if (!first_ || !viewport || !first_->get_visible() || !last_->get_visible()) {
    release();
    return;
  }
  // Where they lie in the viewport as it shows now, then in the scrolled
  // content: the content's own margins are counted that way.
  int x = 0;
  int top = 0;
  int bottom = 0;
  if (!first_->translate_coordinates(*viewport, 0, 0, x, top) ||
      !last_->translate_coordinates(*viewport, 0, last_->get_allocated_height(), x, bottom))
    return;
  const auto adjustment = scroller_.get_vadjustment();
  const double shown = adjustment->get_value();
  scrolling_ = true;
  adjustment->clamp_page(shown + top - kMargin, shown + bottom + kMargin);
  scrolling_ = false;
}

}  // namespace tarnivex::client
