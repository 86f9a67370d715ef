// Messages that appear on a page without the keyboard going to them (a
// notice, the device-limit chooser): the page scrolls them into sight and
// screen readers read them out, so that nobody misses one that lands below
// the fold.
#pragma once

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>

#include <string>

namespace tarnivex::client {

// Accessible as an alert named `name` (empty: named by its message when
// announced): screen readers read an alert out when it shows.
void ExposeAsAlert(Gtk::Widget& widget, const std::string& name = {});

// Tells screen readers that the alert (re)appeared, so that a new or
// changed one is read out again; `message`, when given, becomes its name.
void AnnounceAlert(Gtk::Widget& widget, const std::string& message = {});

// Scrolls a page the least it takes to show a stretch of its content, once
// the layout that showed it is done. A later request replaces one still
// waiting; nothing runs after the object is gone.
class ViewRevealer {
 public:
  // Room left above and below what is revealed.
  static constexpr double kMargin = 12;

  explicit ViewRevealer(Gtk::ScrolledWindow& scroller) : scroller_(scroller) {}
  ~ViewRevealer() { pending_.disconnect(); }
  ViewRevealer(const ViewRevealer&) = delete;
  ViewRevealer& operator=(const ViewRevealer&) = delete;

  // From the top of `first` to the bottom of `last` (both inside the
  // scroller, `first` above `last`); when that is taller than the view, its
  // top part.
  void reveal(Gtk::Widget& first, Gtk::Widget& last);

 private:
  void scrollTo(Gtk::Widget& first, Gtk::Widget& last);

  Gtk::ScrolledWindow& scroller_;
  sigc::connection pending_;
};

}  // namespace tarnivex::client
