#include "ui/message_in_view.h"

#include <atk/atk.h>
#include <glibmm/main.h>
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
  // After the layout (which runs at a higher priority than this idle) has
  // placed what just appeared.
  pending_ = Glib::signal_idle().connect(
      [this, &first, &last] {
        scrollTo(first, last);
        return false;
      },
      Glib::PRIORITY_DEFAULT_IDLE);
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
