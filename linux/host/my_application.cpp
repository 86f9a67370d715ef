/*
 * Runs the desktop program as a GtkApplication that keeps a copy of the command line, opens the
 * window and joins the client's view to the host's VPN channel. The local command line handler
 * drives the start: it stores the arguments, registers, which runs startup, and then activates.
 * Activation builds the window, project, view and channel in that order, but leaves the window
 * hidden until the view's first-frame signal presents it. The instance owns the arguments and the
 * channel, and dispose releases both.
 */
#include "my_application.h"

#include <string>
#include <vector>

#include "generated_plugin_registrant.h"
#include "linux_vpn_channel.h"
#include "project.h"
#include "view.h"
#include "window_controls.h"

#ifndef TARNIVEX_APPLICATION_ID
#error "TARNIVEX_APPLICATION_ID must be the build's application id"
#endif
#ifndef TARNIVEX_HOST_CLIENT_LIBRARY_RELATIVE_PATH
#error "TARNIVEX_HOST_CLIENT_LIBRARY_RELATIVE_PATH must name this program's client library"
#endif

struct _MyApplication {
  // Must stay the first member: GObject's casts treat a pointer to this struct as a pointer to its
  // parent.
  GtkApplication parent_instance;
  // The arguments after the program's name, for the client's entry point.
  gchar** entrypoint_arguments;
  // Owned, and deleted by hand: GObject allocates the instance as raw memory and runs no C++
  // constructor or destructor for its members.
  tarnivex::LinuxVpnChannel* vpn_channel;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

constexpr int kDefaultWidth = 380;
constexpr int kDefaultHeight = 730;
constexpr tarnivex::engine::WindowSize kMinimumSize{360, 690};
constexpr tarnivex::engine::WindowSize kMaximumSize{600, 850};

// The window is shown once the client has laid out its first frame, so it
// never opens empty; presented, so that it takes the keyboard as a new
// window should (without a window manager, GDK gives it the focus itself).
void first_frame_cb(MyApplication* /*self*/, GtkWidget* view) {
  // Without a window around it, the view would get itself or its topmost container back here,
  // hence the check before the cast.
  GtkWidget* toplevel = gtk_widget_get_toplevel(view);
  if (gtk_widget_is_toplevel(toplevel)) {
    gtk_window_present(GTK_WINDOW(toplevel));
    // The client's controls exist now: the keyboard goes to the first.
    gtk_widget_grab_focus(view);
  }
}

}  // namespace

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  tarnivex::engine::SetWindowSizeBounds(window, kMinimumSize, kMaximumSize);
  gtk_window_set_title(window, "Tarnivex");

  std::shared_ptr<tarnivex::engine::Project> project =
      tarnivex::engine::Project::Create(TARNIVEX_HOST_CLIENT_LIBRARY_RELATIVE_PATH);
  std::vector<std::string> arguments;
  // The array is null until a command line has been stored; otherwise a null entry ends it.
  for (gchar** argument = self->entrypoint_arguments; argument && *argument; ++argument) {
    arguments.emplace_back(*argument);
  }
  project->SetEntrypointArguments(std::move(arguments));

  GtkWidget* view = tarnivex::engine::ViewNew(project);
  GdkRGBA background;
  gdk_rgba_parse(&background, "#000000");
  tarnivex::engine::View::FromWidget(view)->SetBackgroundColor(background);
  gtk_widget_show(view);
  // The window itself is shown at the first frame.
  gtk_container_add(GTK_CONTAINER(window), view);

  // Connected before the view is realized, so that the first frame cannot come before its handler.
  // Swapped, so `self` arrives first and the view second.
  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(view);

  tarnivex::engine::View* engine_view = tarnivex::engine::View::FromWidget(view);
  register_plugins(engine_view);
  // A further activation replaces the channel; the old one goes before its successor is made.
  delete self->vpn_channel;
  self->vpn_channel = new tarnivex::LinuxVpnChannel(engine_view, window);

  gtk_widget_grab_focus(view);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Everything after the program's name goes to the client as it came.
  g_strfreev(self->entrypoint_arguments);
  // A deep copy, one past the program's name: {"prog", "--a", "b"} is kept as {"--a", "b"}.
  self->entrypoint_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  // Registering emits startup, which has to run before activation creates widgets.
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  // TRUE means the command line is fully handled; the main loop then runs for as long as the
  // application has a window.
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  // GTK is initialised in the parent's startup.
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // Dispose can run more than once, so both fields are left null for the next pass.
  delete self->vpn_channel;
  self->vpn_channel = nullptr;
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* self) {
  self->entrypoint_arguments = nullptr;
  self->vpn_channel = nullptr;
}

MyApplication* my_application_new() {
  // Set before GTK starts, since GDK takes the window's class from the program name.
  g_set_prgname(TARNIVEX_APPLICATION_ID);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id",
                                     TARNIVEX_APPLICATION_ID, "flags", G_APPLICATION_NON_UNIQUE,
                                     nullptr));
}
