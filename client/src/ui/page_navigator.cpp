/*
 * Shows pages sliding over a permanent root in one Gtk::Stack. push and pop set the slide
 * direction before switching the visible child, and pages_ lists what lies above the root. A
 * popped page moves to leaving_, which owns it until the transition ends or an idle callback runs
 * DropLeaving.
 */
#include "ui/page_navigator.h"

namespace tarnivex::client {

namespace {
constexpr const char* kNavigatorKey = "tarnivex-page-navigator";
}

PageNavigator::PageNavigator(std::unique_ptr<Gtk::Widget> root) : root_(std::move(root)) {
  // Stored on the GObject so that of() can recognise a navigator while climbing the parents.
  g_object_set_data(G_OBJECT(gobj()), kNavigatorKey, this);
  set_hexpand(true);
  set_vexpand(true);
  add(*root_);
  root_->show();
  transitionDone_ = property_transition_running().signal_changed().connect([this] {
    if (!get_transition_running())
      DropLeaving();
  });
}

PageNavigator::~PageNavigator() {
  transitionDone_.disconnect();
  idleDrop_.disconnect();
  if (gobj())
    g_object_set_data(G_OBJECT(gobj()), kNavigatorKey, nullptr);
}

PageNavigator* PageNavigator::of(const Gtk::Widget& widget) {
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (auto* navigator =
            static_cast<PageNavigator*>(g_object_get_data(G_OBJECT(w), kNavigatorKey)))
      return navigator;
  }
  return nullptr;
}

void PageNavigator::push(std::unique_ptr<ScreenPage> page) {
  add(*page);
  page->show();
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  set_visible_child(*page);
  pages_.push_back(std::move(page));
}

bool PageNavigator::pop() {
  if (pages_.empty())
    return false;
  std::unique_ptr<ScreenPage> page = std::move(pages_.back());
  pages_.pop_back();
  Gtk::Widget& below = pages_.empty() ? *root_ : *pages_.back();
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  set_visible_child(below);
  // The page leaves once it has slid out, or right after this call when
  // nothing slides: pop() is usually called from the page's own button.
  leaving_.push_back(std::move(page));
  if (!get_transition_running() && !idleDrop_.connected())
    idleDrop_ = Glib::signal_idle().connect([this] {
      DropLeaving();
      // Returning false removes the idle source, which lets a later pop schedule another one.
      return false;
    });
  return true;
}

void PageNavigator::DropLeaving() {
  // Each page leaves the stack while still alive; clearing the list then destroys it.
  for (auto& page : leaving_)
    remove(*page);
  leaving_.clear();
}

}  // namespace tarnivex::client
