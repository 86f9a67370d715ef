#include "ui/message_in_view.h"

#include <atk/atk.h>
#include <gdkmm/frameclock.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/bin.h>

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

void ViewRevealer::reveal(Gtk::Widget& first, Gtk::Widget& last) {
  pending_.disconnect();
  const Glib::RefPtr<Gdk::FrameClock> clock = scroller_.get_frame_clock();
  if (!clock)
    return;  // not on screen: nothing to bring into sight
  // Once a frame has laid out what just appeared (its paint comes after
  // the layout): an idle or a timer could come before the frame clock's
  // layout and find it without a place yet.
  pending_ = clock->signal_paint().connect([this, &first, &last] {
    pending_.disconnect();
    scrollTo(first, last);
  });
  scroller_.queue_draw();
}

void ViewRevealer::scrollTo(Gtk::Widget& first, Gtk::Widget& last) {
  auto* viewport = dynamic_cast<Gtk::Bin*>(scroller_.get_child());
  Gtk::Widget* content = viewport ? viewport->get_child() : nullptr;
  if (!content || !first.get_visible() || !last.get_visible())
    return;
  int x = 0;
  int top = 0;
  int bottom = 0;
  if (!first.translate_coordinates(*content, 0, 0, x, top) ||
      !last.translate_coordinates(*content, 0, last.get_allocated_height(), x, bottom))
    return;
  scroller_.get_vadjustment()->clamp_page(top - kMargin, bottom + kMargin);
}

}  // namespace tarnivex::client
