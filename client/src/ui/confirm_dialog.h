// Modal confirmations inside the window: a DialogHost lies around the
// pages; a confirmation shows over them on a scrim and answers yes or no.
// It is a layer of the window, not a window of its own, so it follows the
// theme and never strays behind the main window.
//
// While a dialog is open, keyboard focus stays inside it (Tab and the
// arrows cycle through its buttons, starting on the "no" button) and the
// scrim takes every click. Escape and a click on the scrim answer no. The
// answer is given when the dialog has closed.
#pragma once

#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "ui/home_buttons.h"
#include "ui/home_style.h"

namespace tarnivex::client {

struct Confirmation {
  std::string title;
  std::string text;
  std::string yesLabel;
  std::string noLabel = "Cancelar";
};

class DialogHost;

// What a dialog and the task awaiting its answer share: the dialog may
// close before anyone awaits, and the task may go before the dialog
// closes.
struct _DialogState {
  DialogHost* host = nullptr;  // null once the dialog has closed
  std::optional<bool> answer;
  std::coroutine_handle<> waiter;
  std::shared_ptr<detail::RunState> run;
};

// The dialog's surface: title, text and the two buttons, no then yes.
// Accessible as a dialog named by its title.
class _ConfirmDialog : public Gtk::EventBox {
 public:
  static constexpr int kMinWidth = 280;
  static constexpr int kMaxWidth = 560;
  static constexpr int kInset = 24;

  _ConfirmDialog(const Confirmation& confirmation, std::function<void(bool)> answer);

  Gtk::Label& title() { return title_; }
  Gtk::Label& text() { return text_; }
  home_ui::ActionButton& noButton() { return no_; }
  home_ui::ActionButton& yesButton() { return yes_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  bool on_focus(Gtk::DirectionType direction) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_button_press_event(GdkEventButton* event) override;

 private:
  std::function<void(bool)> answer_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label title_;
  Gtk::Label text_;
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 8};
  home_ui::ActionButton no_;
  home_ui::ActionButton yes_;
};

// The scrim over the whole host, with the dialog centred on it; the
// dialog's shadow is painted here, behind it.
class _DialogLayer : public Gtk::EventBox {
 public:
  static constexpr int kSideInset = 40;
  static constexpr int kVerticalInset = 24;

  _DialogLayer(const Confirmation& confirmation, std::function<void(bool)> answer);
  _ConfirmDialog& dialog() { return dialog_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_button_press_event(GdkEventButton* event) override;

 private:
  std::function<void(bool)> answer_;
  _ConfirmDialog dialog_;
  home_ui::ShadowPainter shadow_;
};

class DialogHost : public Gtk::EventBox {
 public:
  // `content` is what the dialogs show over.
  explicit DialogHost(Gtk::Widget& content);
  ~DialogHost() override;
  DialogHost(const DialogHost&) = delete;
  DialogHost& operator=(const DialogHost&) = delete;

  // The host `widget` is in, or null.
  static DialogHost* of(const Gtk::Widget& widget);

  // Shows the dialog now and answers once it has closed: true for the yes
  // button, false for every other way of closing it. Destroying the task
  // closes the dialog without an answer. While a dialog is open, another
  // one is not shown and answers false.
  Task<bool> confirm(Confirmation confirmation);

  // The dialog shown, or null.
  _ConfirmDialog* dialog() const { return layer_ ? &layer_->dialog() : nullptr; }
  _DialogLayer* layer() const { return layer_.get(); }

 private:
  friend class _DialogTicket;
  void Answer(bool yes);
  // Takes the dialog away; focus goes back where it was before it opened.
  void Close();

  Gtk::Overlay overlay_;
  std::unique_ptr<_DialogLayer> layer_;
  std::shared_ptr<_DialogState> state_;
  GtkWidget* previousFocus_ = nullptr;  // weak
  // Closed layers, destroyed once their own handlers have returned.
  std::vector<std::unique_ptr<_DialogLayer>> retired_;
  sigc::connection dropRetired_;
};

// Asks through the host `from` is in; without one (no shell around the
// page) the answer is no.
Task<bool> ShowConfirmation(Gtk::Widget& from, Confirmation confirmation);

// Awaits the answer, then runs `then` only on yes.
Task<void> IfConfirmed(Task<bool> answer, std::function<Task<void>()> then);

}  // namespace tarnivex::client
