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
// the frame that lays it out is done, and keeps it in sight while the page
// around it settles (text above it changing its height) until the customer
// scrolls or it hides. A later request replaces the one before; nothing
// runs after the object is gone.
class ViewRevealer {
 public:
  // Room left above and below what is revealed.
  static constexpr double kMargin = 12;

  explicit ViewRevealer(Gtk::ScrolledWindow& scroller);
  ~ViewRevealer();
  ViewRevealer(const ViewRevealer&) = delete;
  ViewRevealer& operator=(const ViewRevealer&) = delete;

  // From the top of `first` to the bottom of `last` (both inside the
  // scroller, `first` above `last`); when that is taller than the view, its
  // top part. On a page not yet on screen, once it is.
  void reveal(Gtk::Widget& first, Gtk::Widget& last);

 private:
  // Scrolls at the next frame's paint, after its layout.
  void scrollAtNextFrame();
  void scrollTo();
  void release();

  Gtk::ScrolledWindow& scroller_;
  Gtk::Widget* first_ = nullptr;  // null: nothing held in sight
  Gtk::Widget* last_ = nullptr;
  bool scrolling_ = false;  // the move under way is ours
  sigc::connection frame_;
  sigc::connection layout_;
  sigc::connection moved_;
};

}  // namespace tarnivex::client
