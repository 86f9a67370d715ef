/*
 * Shows a modal yes-or-no dialog over a page's content and hands the answer to a coroutine.
 * DialogHost::confirm() lays a scrim with the dialog on the overlay and returns a task waiting on
 * a _DialogState; a button, Escape or a click on the scrim reaches Answer(), which closes the
 * layer, stores the answer and resumes the waiter. Host and task share that state, so either may
 * go first: the host clears its pointer there when it closes the dialog or dies, and an abandoned
 * task closes the dialog. A host shows one dialog at a time.
 */
#include "ui/confirm_dialog.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "ui/app_theme.h"

namespace tarnivex::client {

namespace {

constexpr const char* kDialogHostKey = "tarnivex-dialog-host";

// A dialog's elevation: a soft shadow under it, deeper than a card's.
const home_ui::BoxShadow kDialogShadow{Rgba::fromArgb(0x33000000), 8, 24};

struct AnswerAwaiter {
  std::shared_ptr<_DialogState> state;
  std::coroutine_handle<> handle;

  explicit AnswerAwaiter(std::shared_ptr<_DialogState> s) : state(std::move(s)) {}
  AnswerAwaiter(const AnswerAwaiter&) = delete;
  AnswerAwaiter& operator=(const AnswerAwaiter&) = delete;
  // A handle still registered here means the coroutine is destroyed while suspended; taking it out
  // keeps Answer() from resuming a dead frame. After a normal answer Answer() has already emptied
  // the waiter and nothing happens.
  ~AnswerAwaiter() {
    if (handle && state->waiter == handle) {
      state->waiter = {};
      state->run.reset();
    }
  }
  bool await_ready() const noexcept { return state->answer.has_value(); }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> awaiting) {
    handle = awaiting;
    state->waiter = awaiting;
    state->run = detail::RunOf(awaiting);
  }
  bool await_resume() const noexcept { return state->answer.value_or(false); }
};

Task<bool> Answered(bool answer) {
  co_return answer;
}

}  // namespace

// Held by the task that awaits a dialog: when the task goes unanswered (its
// scope went away), the dialog goes too.
class _DialogTicket {
 public:
  explicit _DialogTicket(std::shared_ptr<_DialogState> state) : state_(std::move(state)) {}
  _DialogTicket(_DialogTicket&& other) noexcept = default;
  _DialogTicket& operator=(_DialogTicket&&) = delete;
  ~_DialogTicket() {
    // The host pointer is null once the dialog has closed or the host has died, so this can only
    // close the ticket's own dialog.
    if (state_ && state_->host && !state_->answer)
      state_->host->Close();
  }
  const std::shared_ptr<_DialogState>& state() const { return state_; }

 private:
  std::shared_ptr<_DialogState> state_;
};

namespace {

// The ticket is a parameter, so it lives in the coroutine's frame: destroying the frame unanswered
// destroys the ticket, and that closes the dialog.
Task<bool> AwaitAnswer(_DialogTicket ticket) {
  const bool answer = co_await AnswerAwaiter(ticket.state());
  co_return answer;
}

}  // namespace

// --- _ConfirmDialog ------------------------------------------------------------

_ConfirmDialog::_ConfirmDialog(const Confirmation& confirmation, std::function<void(bool)> answer)
    : answer_(std::move(answer)),
      no_(home_ui::ActionButton::Kind::text, confirmation.noLabel),
      yes_(home_ui::ActionButton::Kind::filled, confirmation.yesLabel) {
  get_style_context()->add_class("dialog-surface");
  set_visible_window(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::KEY_PRESS_MASK);

  // Dialog texts are the product's own, set as plain text all the same.
  title_.set_text(confirmation.title);
  ApplyTextStyle(title_, text_style::titleLarge);
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  text_.set_text(confirmation.text);
  home_ui::StyleLabel(text_, home_ui::LookOf(text_style::bodyMedium));
  text_.set_margin_top(16);

  yes_.makeCompact();
  actions_.set_halign(Gtk::ALIGN_END);
  actions_.set_margin_top(24);
  actions_.pack_start(no_, false, false);
  actions_.pack_start(yes_, false, false);
  no_.signal_clicked().connect([this] { answer_(false); });
  yes_.signal_clicked().connect([this] { answer_(true); });

  column_.set_border_width(kInset);
  column_.pack_start(title_, false, false);
  column_.pack_start(text_, false, false);
  column_.pack_start(actions_, false, false);
  add(column_);

  auto accessible = get_accessible();
  accessible->set_role(Atk::ROLE_DIALOG);
  accessible->set_name(confirmation.title);
  accessible->set_description(confirmation.text);
}

void _ConfirmDialog::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::EventBox::get_preferred_width_vfunc(minimum, natural);
  minimum = std::max(minimum, kMinWidth);
  // The upper bound is raised to the minimum because std::clamp needs its bounds in order, and the
  // children may ask for more than kMaxWidth.
  natural = std::clamp(natural, minimum, std::max(minimum, kMaxWidth));
}

bool _ConfirmDialog::on_focus(Gtk::DirectionType direction) {
  // The base class moves the focus between the children and returns false at either end; forwards
  // then goes on at no_, the first button, and backwards at yes_, the last.
  if (Gtk::EventBox::on_focus(direction))
    return true;
  // Focus would leave the dialog: it wraps round instead.
  const bool backwards =
      direction == Gtk::DIR_TAB_BACKWARD || direction == Gtk::DIR_UP || direction == Gtk::DIR_LEFT;
  (backwards ? static_cast<Gtk::Widget&>(yes_) : static_cast<Gtk::Widget&>(no_)).grab_focus();
  return true;
}

bool _ConfirmDialog::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) {
    answer_(false);
    return true;
  }
  return Gtk::EventBox::on_key_press_event(event);
}

bool _ConfirmDialog::on_button_press_event(GdkEventButton*) {
  // A click on the surface is not a click on the scrim.
  return true;
}

// --- _DialogLayer --------------------------------------------------------------

_DialogLayer::_DialogLayer(const Confirmation& confirmation, std::function<void(bool)> answer)
    : answer_(std::move(answer)), dialog_(confirmation, answer_), shadow_(kDialogShadow) {
  get_style_context()->add_class("scrim");
  set_visible_window(true);
  // The scrim, the shadow and the dialog are painted here in that order.
  set_app_paintable(true);
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  add_events(Gdk::BUTTON_PRESS_MASK);
  add(dialog_);
}

void _DialogLayer::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::EventBox::on_size_allocate(allocation);
  // The dialog keeps 40 from the sides and 24 from the top and bottom,
  // within its own least and greatest widths; where the window is too
  // narrow for those margins, it keeps its least width, centred.
  const int width = allocation.get_width();
  const int height = allocation.get_height();
  int minimum = 0;
  int natural = 0;
  dialog_.get_preferred_width(minimum, natural);
  // For a least width of 280 and a natural one of 500, a 400 wide window gives 400 - 80 = 320; a
  // 300 wide one would leave 220, so the dialog keeps 280 with 10 on each side.
  const int dialogWidth =
      std::min(std::max(minimum, std::min(natural, width - 2 * kSideInset)), std::max(width, 1));
  int minimumHeight = 0;
  int naturalHeight = 0;
  // Asked only after the width is settled, since the wrapped texts grow taller as it narrows.
  dialog_.get_preferred_height_for_width(dialogWidth, minimumHeight, naturalHeight);
  const int dialogHeight =
      std::max(minimumHeight, std::min(naturalHeight, height - 2 * kVerticalInset));
  // A window of its own: the dialog's place is relative to it.
  Gtk::Allocation place((width - dialogWidth) / 2, (height - dialogHeight) / 2, dialogWidth,
                        dialogHeight);
  dialog_.size_allocate(place);
}

bool _DialogLayer::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  get_style_context()->render_background(cr, 0, 0, get_allocated_width(), get_allocated_height());
  const Gtk::Allocation surface = dialog_.get_allocation();
  shadow_.Paint(cr, surface.get_x(), surface.get_y(), surface.get_width(), surface.get_height());
  return Gtk::EventBox::on_draw(cr);
}

bool _DialogLayer::on_button_press_event(GdkEventButton* event) {
  // A double click also sends GDK_2BUTTON_PRESS, which is passed over. The window test keeps to
  // presses on the scrim itself.
  if (event->type == GDK_BUTTON_PRESS && event->window == get_window()->gobj())
    answer_(false);
  return true;
}

// --- DialogHost ----------------------------------------------------------------

DialogHost::DialogHost(Gtk::Widget& content) {
  set_name("dialog-host");
  set_visible_window(false);
  g_object_set_data(G_OBJECT(gobj()), kDialogHostKey, this);
  content.set_hexpand(true);
  content.set_vexpand(true);
  overlay_.add(content);
  add(overlay_);
  overlay_.show();
  content.show();
}

DialogHost::~DialogHost() {
  dropRetired_.disconnect();
  // A task still awaiting an answer stays suspended until its own scope
  // goes; it is never resumed from here.
  if (state_)
    state_->host = nullptr;
  // The weak pointer holds the address of this member; left in place, GObject would write null
  // into freed memory when the focused widget dies.
  if (previousFocus_)
    g_object_remove_weak_pointer(G_OBJECT(previousFocus_),
                                 reinterpret_cast<gpointer*>(&previousFocus_));
  if (gobj())
    g_object_set_data(G_OBJECT(gobj()), kDialogHostKey, nullptr);
}

DialogHost* DialogHost::of(const Gtk::Widget& widget) {
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (auto* host = static_cast<DialogHost*>(g_object_get_data(G_OBJECT(w), kDialogHostKey)))
      return host;
  }
  return nullptr;
}

// Not a coroutine itself: the dialog is already up when this returns, before anyone awaits the
// task. While another dialog is open the answer is no at once.
Task<bool> DialogHost::confirm(Confirmation confirmation) {
  if (layer_)
    return Answered(false);
  auto state = std::make_shared<_DialogState>();
  state->host = this;
  state_ = state;

  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    if (Gtk::Widget* focus = window->get_focus()) {
      previousFocus_ = focus->gobj();
      g_object_add_weak_pointer(G_OBJECT(previousFocus_),
                                reinterpret_cast<gpointer*>(&previousFocus_));
    }
  }
  layer_ = std::make_unique<_DialogLayer>(confirmation, [this](bool yes) { Answer(yes); });
  overlay_.add_overlay(*layer_);
  layer_->show_all();
  layer_->dialog().noButton().grab_focus();
  return AwaitAnswer(_DialogTicket(std::move(state)));
}

// The local copy keeps the state alive, since Close() drops the member. Closing comes before
// resuming, so the coroutine may open the next dialog straight away; a second answer finds no
// state and does nothing.
void DialogHost::Answer(bool yes) {
  std::shared_ptr<_DialogState> state = state_;
  if (!state)
    return;
  Close();
  state->answer = yes;
  // No waiter means the task is not suspended on the answer yet; it finds the stored one when it
  // gets there.
  if (std::coroutine_handle<> waiter = std::exchange(state->waiter, {})) {
    std::shared_ptr<detail::RunState> run = std::move(state->run);
    // No member is used after this, as the resumed code may destroy the host.
    detail::Resume(waiter, std::move(run));
  }
}

// Takes the dialog down without answering: the awaiting task is not resumed here, Answer() does
// that itself.
void DialogHost::Close() {
  if (!layer_)
    return;
  if (state_) {
    state_->host = nullptr;
    state_.reset();
  }
  layer_->hide();
  static_cast<Gtk::Container&>(overlay_).remove(*layer_);
  // Usually closed from one of the layer's own handlers.
  retired_.push_back(std::move(layer_));
  // One idle callback frees all layers retired by then; returning false disconnects it, so a later
  // close connects a new one.
  if (!dropRetired_.connected())
    dropRetired_ = Glib::signal_idle().connect([this] {
      retired_.clear();
      return false;
    });
  if (previousFocus_) {
    GtkWidget* previous = previousFocus_;
    g_object_remove_weak_pointer(G_OBJECT(previous), reinterpret_cast<gpointer*>(&previousFocus_));
    previousFocus_ = nullptr;
    if (gtk_widget_is_sensitive(previous) && gtk_widget_get_mapped(previous))
      gtk_widget_grab_focus(previous);
  }
}

Task<bool> ShowConfirmation(Gtk::Widget& from, Confirmation confirmation) {
  DialogHost* host = DialogHost::of(from);
  if (!host)
    return Answered(false);
  return host->confirm(std::move(confirmation));
}

Task<void> IfConfirmed(Task<bool> answer, std::function<Task<void>()> then) {
  // Awaited as statements of their own: g++ 12 miscompiles a co_await in an
  // if condition here.
  const bool yes = co_await std::move(answer);
  if (!yes)
    co_return;
  // Called only on yes. The function stays in this frame until the action has finished, which
  // matters when it is a lambda coroutine: its captures live in the closure, not in the action's
  // own frame.
  Task<void> action = then();
  co_await std::move(action);
}

}  // namespace tarnivex::client
