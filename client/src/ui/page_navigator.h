// The pages over the root page: a stack where each push shows a new page
// sliding in and each pop goes back to the one below.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/stack.h>

#include <memory>
#include <vector>

#include "ui/screen_page.h"

namespace tarnivex::client {

class PageNavigator : public Gtk::Stack {
 public:
  // `root` stays at the bottom for the navigator's life.
  explicit PageNavigator(std::unique_ptr<Gtk::Widget> root);
  ~PageNavigator() override;

  // The navigator `widget` is in, or null.
  static PageNavigator* of(const Gtk::Widget& widget);

  void push(std::unique_ptr<ScreenPage> page);
  // Goes back one page; the root page is never popped. False when there
  // was nothing to pop.
  bool pop();
  // Pages shown over the root.
  std::size_t depth() const { return pages_.size(); }
  Gtk::Widget& root() { return *root_; }
  // Brings every page over the root up to date.
  void updatePages() {
    for (auto& page : pages_)
      page->update();
  }
  ScreenPage* top() const { return pages_.empty() ? nullptr : pages_.back().get(); }

 private:
  void DropLeaving();

  std::unique_ptr<Gtk::Widget> root_;
  std::vector<std::unique_ptr<ScreenPage>> pages_;
  // Popped pages still sliding out.
  std::vector<std::unique_ptr<ScreenPage>> leaving_;
  sigc::connection transitionDone_;
  sigc::connection idleDrop_;
};

}  // namespace tarnivex::client
