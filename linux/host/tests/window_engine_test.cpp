// The engine's view in this process, on a private X server: what the
// program tests cannot see from outside (the root widget's size at the first
// frame, the plug-ins' lifetime) and where the client library is looked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "project.h"
#include "support/gtk_test_display.h"
#include "support/main_loop_wait.h"
#include "support/temp_dir.h"
#include "view.h"

namespace tarnivex::engine {
namespace {

using tarnivex::testing::fileExists;
using tarnivex::testing::GtkTestDisplay;
using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;
using tarnivex::testing::TempDir;

TEST(Project, ClientLibraryIsLookedForBesideTheRealProgram) {
  const std::filesystem::path folder = std::filesystem::canonical("/proc/self/exe").parent_path();
  struct Case {
    std::string relative;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"../lib/libtarnivex-ui.so", folder.parent_path() / "lib/libtarnivex-ui.so"},
      {"./a/../b.so", folder / "b.so"},
      {"c.so", folder / "c.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(ClientLibraryPathNextToProgram(c.relative), c.expected.string());
    EXPECT_EQ(Project::Create(c.relative)->client_library_path(), c.expected.string());
  }
  EXPECT_EQ(DefaultClientLibraryPath(),
            ClientLibraryPathNextToProgram(TARNIVEX_CLIENT_LIBRARY_RELATIVE_PATH));
  EXPECT_EQ(Project::Create()->client_library_path(), DefaultClientLibraryPath());
}

class EngineViewTest : public ::testing::Test {
 protected:
  // GTK opens its display once per process, so the server serves the whole
  // suite.
  static void SetUpTestSuite() {
    display_ = new GtkTestDisplay();
    ASSERT_TRUE(display_->ready());
  }

  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  // A hidden window at the program's default size holding a view.
  GtkWidget* viewInWindow(std::shared_ptr<Project> project) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 380, 730);
    GtkWidget* view = ViewNew(std::move(project));
    gtk_widget_show(view);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_realize(view);
    return view;
  }

  ~EngineViewTest() override {
    if (window_) {
      gtk_widget_destroy(window_);
    }
  }

  static GtkTestDisplay* display_;
  TempDir dir_;
  GtkWidget* window_ = nullptr;
};

GtkTestDisplay* EngineViewTest::display_ = nullptr;

TEST_F(EngineViewTest, FromWidgetFindsOnlyViews) {
  GtkWidget* view = viewInWindow(std::make_shared<Project>(dir_ / "none.so"));
  ASSERT_NE(View::FromWidget(view), nullptr);
  EXPECT_EQ(View::FromWidget(view)->widget(), view);
  EXPECT_EQ(View::FromWidget(nullptr), nullptr);
  EXPECT_EQ(View::FromWidget(window_), nullptr);
  GtkWidget* label = g_object_ref_sink(gtk_label_new("not a view"));
  EXPECT_EQ(View::FromWidget(label), nullptr);
  g_object_unref(label);
}

// Focusing the view focuses the client's first control, and Tab goes on
// through the others: the view itself is never the focus, or the keyboard
// could not get past it.
TEST_F(EngineViewTest, FocusGoesToTheClientsControlsAndTabWalksThem) {
  GtkWidget* view = viewInWindow(std::make_shared<Project>(dir_ / "none.so"));
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* first = gtk_button_new_with_label("first");
  GtkWidget* second = gtk_button_new_with_label("second");
  gtk_container_add(GTK_CONTAINER(column), first);
  gtk_container_add(GTK_CONTAINER(column), second);
  gtk_container_add(GTK_CONTAINER(view), column);
  gtk_widget_show_all(window_);
  // Tab follows where the controls are laid out, in a window that has the
  // keyboard, as the display tells it.
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(second); }));
  GdkEvent* focusIn = gdk_event_new(GDK_FOCUS_CHANGE);
  focusIn->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
  focusIn->focus_change.in = TRUE;
  gtk_widget_send_focus_change(window_, focusIn);
  gdk_event_free(focusIn);
  RunPending();

  gtk_widget_grab_focus(view);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window_)), first);
  EXPECT_TRUE(gtk_widget_child_focus(window_, GTK_DIR_TAB_FORWARD));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window_)), second);
}

// Stands for a plug-in with a channel: it leaves the messenger as it goes.
struct Probe {
  Probe(Messenger* m, bool* r) : messenger(m), released(r) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  Messenger* messenger;
  bool* released;
  ~Probe() {
    messenger->SetMessageHandler(Side::kHost, "probe", {});
    *released = true;
  }
};

TEST_F(EngineViewTest, PluginsLiveUntilTheViewGoesAndLeaveWhileItsMessengerIsThere) {
  GtkWidget* view = viewInWindow(std::make_shared<Project>(dir_ / "none.so"));
  bool released = false;
  {
    std::unique_ptr<PluginRegistrar> registrar =
        View::FromWidget(view)->GetRegistrarForPlugin("ProbePlugin");
    registrar->messenger().SetMessageHandler(Side::kHost, "probe",
                                             [](auto, std::shared_ptr<MessageReply>) {});
    registrar->AddPlugin(std::make_shared<Probe>(&registrar->messenger(), &released));
  }
  EXPECT_FALSE(released) << "releasing the registrar released the plug-in";
  gtk_widget_destroy(window_);
  window_ = nullptr;
  EXPECT_TRUE(released);
}

TEST_F(EngineViewTest, FirstFrameComesOnceAfterTheRootWidgetHasTheWindowSize) {
  auto project = std::make_shared<Project>(TARNIVEX_TEST_CLIENT_LIBRARY);
  const std::string record = dir_ / "args";
  project->SetEntrypointArguments({"--record=" + record});
  GtkWidget* view = viewInWindow(project);

  struct Seen {
    int frames = 0;
    bool entryPointRan = false;
    GtkAllocation root{};
    bool windowVisible = true;
    std::string record;
  } seen;
  seen.record = record;
  g_signal_connect(view, "first-frame", G_CALLBACK(+[](GtkWidget* widget, Seen* s) {
                     ++s->frames;
                     s->entryPointRan = fileExists(s->record);
                     gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(widget)), &s->root);
                     s->windowVisible = gtk_widget_get_visible(gtk_widget_get_toplevel(widget));
                   }),
                   &seen);
  EXPECT_EQ(seen.frames, 0) << "no frame before the main loop runs";
  ASSERT_TRUE(RunUntil([&] { return seen.frames > 0; }));
  EXPECT_TRUE(seen.entryPointRan);
  EXPECT_EQ(seen.root.width, 380);
  EXPECT_EQ(seen.root.height, 730);
  EXPECT_FALSE(seen.windowVisible);

  // A new root widget is no new first frame.
  View::FromWidget(view)->SetRootWidget(gtk_label_new("second root"));
  RunPending();
  EXPECT_EQ(seen.frames, 1);
  EXPECT_EQ(ClientExitStatus(), 0);
}

}  // namespace
}  // namespace tarnivex::engine
