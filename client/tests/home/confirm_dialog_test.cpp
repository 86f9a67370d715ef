// The two confirmations of the cards, answered every way: only "yes"
// reaches the controller, with the record chosen when the dialog opened,
// also once the card that opened it has been rebuilt or hidden. Without a
// dialog host the answer is no; a page that goes closes its dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "home_test_support.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class Which { replacement, revoke };
enum class Answer { yes, no, escape, scrim };

// Sets up a page where both openers are on offer at once: a second candidate that can be chosen
// and an active device that can be revoked. The tests open a dialog through Opener, answer it
// through Give and read the outcome from the calls the controller recorded.
class ConfirmDialogTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    controller_.deviceIdState = "d-0";
    controller_.deviceStateState = "ACTIVE";
    controller_.canRevokeState = true;
    controller_.hasVpnAccessState = true;
    controller_.candidates = {testing::MakeDevice("d-1", "Móvil", "ACTIVE"),
                              testing::MakeDevice("d-2", "Tableta", "ACTIVE")};
  }

  // The button that opens the dialog: "Elegir" on the second candidate, or
  // the revoke button.
  Gtk::Button& Opener(Which which) {
    // Needs at least two candidates, the second of them not being retired, since a row in
    // retirement has no button to dereference. Rows can be rebuilt by a notification, so the
    // button is looked up anew after each one.
    if (which == Which::replacement)
      return *page_->replacementCard().rows().at(1)->chooseButton();
    return page_->deviceCard().revokeButton();
  }

  void ClickAt(Gtk::Widget& widget, double x, double y) {
    // Pending layout has to finish first, so that the widget has its window and its final place
    // when the event is built.
    Settle();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event must be given one of
    // its own.
    event->button.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
    event->button.button = GDK_BUTTON_PRIMARY;
    event->button.x = x;
    event->button.y = y;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // The event is handed directly to this widget, so the caller decides who receives the press
    // and x and y only say where.
    gtk_widget_event(widget.gobj(), event);
    gdk_event_free(event);
    Settle();
  }

  void Give(Answer answer) {
    _ConfirmDialog* dialog = host_->dialog();
    // A failed ASSERT here leaves this helper only; the test that called it goes on.
    ASSERT_NE(dialog, nullptr);
    switch (answer) {
      case Answer::yes:
        Click(dialog->yesButton());
        break;
      case Answer::no:
        Click(dialog->noButton());
        break;
      case Answer::escape:
        PressKey(GDK_KEY_Escape);
        break;
      case Answer::scrim:
        // A click on the dialog itself is not one on the scrim.
        ClickAt(*dialog, 10, 10);
        ASSERT_NE(host_->dialog(), nullptr);
        // The press goes to the host's layer near its corner, after the one on the dialog has been
        // seen to leave it open.
        ClickAt(*host_->layer(), 4, 4);
        break;
    }
  }
};

TEST_F(ConfirmDialogTest, OnlyYesReachesTheController) {
  struct Case {
    Which which;
    Answer answer;
    // What the controller must have recorded once the dialog is answered; empty for every answer
    // but yes.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {Which::replacement, Answer::yes, {"replaceDeviceAndConnect d-2"}},
      {Which::replacement, Answer::no, {}},
      {Which::replacement, Answer::escape, {}},
      {Which::replacement, Answer::scrim, {}},
      {Which::revoke, Answer::yes, {"revokeThisDevice"}},
      {Which::revoke, Answer::no, {}},
      {Which::revoke, Answer::escape, {}},
      {Which::revoke, Answer::scrim, {}},
  };
  Show(ThemeMode::dark, 1200);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.which == Which::replacement ? "replacement " : "revoke ") +
                 std::to_string(static_cast<int>(c.answer)));
    // All cases share one page and one controller, so the calls of the case before are dropped
    // first.
    controller_.calls.clear();
    Gtk::Button& opener = Opener(c.which);
    // Gives the focus a known owner, which the last check of the round expects to get it back.
    opener.grab_focus();
    Click(opener);
    // Valid only until the answer is given, so the texts and buttons are read before that.
    _ConfirmDialog* dialog = host_->dialog();
    ASSERT_NE(dialog, nullptr);
    if (c.which == Which::replacement) {
      EXPECT_EQ(dialog->title().get_text(), "Retirar dispositivo");
      EXPECT_EQ(dialog->text().get_text(),
                "Se pedirá al nodo que retire el túnel de «Tableta». Su sesión de Tarnivex "
                "permanecerá abierta. La nueva conexión esperará la confirmación del nodo.");
      EXPECT_EQ(dialog->yesButton().text(), "Retirar y conectar");
    } else {
      EXPECT_EQ(dialog->title().get_text(), "Revocar dispositivo");
      EXPECT_EQ(dialog->text().get_text(),
                "Se detendrá el túnel y el nodo retirará este dispositivo. Para conectarlo de "
                "nuevo habrá que registrarlo otra vez.");
      EXPECT_EQ(dialog->yesButton().text(), "Revocar");
    }
    EXPECT_EQ(dialog->noButton().text(), "Cancelar");
    // Focus starts on "Cancelar"; nothing is asked of the controller yet.
    EXPECT_EQ(Focused(), &dialog->noButton());
    EXPECT_THAT(controller_.calls, IsEmpty());

    Give(c.answer);
    EXPECT_EQ(host_->dialog(), nullptr);
    EXPECT_EQ(controller_.calls, c.calls);
    // Focus goes back where it was.
    EXPECT_EQ(Focused(), &opener);
  }
}

// The dialog is opened for d-2, and then the list changes to d-3 alone or to nothing. The call
// must still name d-2, so the choice may not be read again from the card when the answer arrives.
TEST_F(ConfirmDialogTest, TheRecordChosenAtOpeningIsReplacedWhateverTheCardBecomes) {
  struct Case {
    const char* name;
    std::vector<DeviceRecord> meanwhile;
  };
  const Case cases[] = {
      {"rows rebuilt", {testing::MakeDevice("d-3", "Portátil", "ACTIVE")}},
      {"card hidden", {}},
  };
  Show(ThemeMode::dark, 1200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.calls.clear();
    // The round before left another list behind. It is restored and notified first, so that Opener
    // finds the row of d-2 again.
    controller_.candidates = {testing::MakeDevice("d-1", "Móvil", "ACTIVE"),
                              testing::MakeDevice("d-2", "Tableta", "ACTIVE")};
    Notify();
    Click(Opener(Which::replacement));
    controller_.candidates = c.meanwhile;
    Notify();
    Give(Answer::yes);
    EXPECT_THAT(controller_.calls, ElementsAre("replaceDeviceAndConnect d-2"));
  }
}

TEST_F(ConfirmDialogTest, WithoutAHostTheAnswerIsNo) {
  Show(ThemeMode::dark, 1200, /*withHost=*/false);
  Click(Opener(Which::replacement));
  Click(Opener(Which::revoke));
  // Lets queued work run, so that a call made late would be recorded before the check.
  testing::RunPending();
  EXPECT_THAT(controller_.calls, IsEmpty());
}

TEST_F(ConfirmDialogTest, APageThatGoesClosesItsDialogAndAsksNothing) {
  Show(ThemeMode::dark, 1200);
  Click(Opener(Which::revoke));
  ASSERT_NE(host_->dialog(), nullptr);
  // The dialog must be gone as soon as the page is destroyed; the main loop is not run in between.
  page_.reset();
  EXPECT_EQ(host_->dialog(), nullptr);
  testing::RunPending();
  EXPECT_THAT(controller_.calls, IsEmpty());
}

TEST_F(ConfirmDialogTest, TheOperationRunsInThePageAfterTheDialogCloses) {
  // The hold is placed before the click, so the operation starts and then stays in progress until
  // the gate opens. That makes the state between the dialog closing and the operation ending
  // observable.
  auto gate = controller_.Hold("revokeThisDevice");
  Show(ThemeMode::dark, 1200);
  Click(Opener(Which::revoke));
  Give(Answer::yes);
  EXPECT_EQ(host_->dialog(), nullptr);
  EXPECT_EQ(controller_.running(), 1);
  // While it runs, a second confirmation can be asked and answered.
  Click(Opener(Which::revoke));
  // Answered with no, so the list of calls must still hold the single entry of the first
  // confirmation.
  Give(Answer::no);
  gate->Open();
  // Runs the loop until the held operation has ended, so it does not outlive the test's checks.
  ASSERT_TRUE(testing::RunUntil([&] { return controller_.running() == 0; }));
  EXPECT_THAT(controller_.calls, ElementsAre("revokeThisDevice"));
}

}  // namespace
}  // namespace tarnivex::client
