#define G_LOG_DOMAIN "tarnivex-engine"

#include "view.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "messenger.h"
#include "window_controls.h"

namespace tarnivex::engine::view_detail {
class ViewImpl;
}  // namespace tarnivex::engine::view_detail

G_DECLARE_FINAL_TYPE(TarnivexEngineView, tarnivex_engine_view, TARNIVEX_ENGINE, VIEW, GtkEventBox)

struct _TarnivexEngineView {
  GtkEventBox parent_instance;
  // Created by ViewNew, deleted at finalisation (after dispose released the
  // plug-ins), so code still holding the messenger during the widget's
  // destruction finds it alive.
  tarnivex::engine::view_detail::ViewImpl* impl;
};

G_DEFINE_TYPE(TarnivexEngineView, tarnivex_engine_view, GTK_TYPE_EVENT_BOX)

namespace {
guint first_frame_signal = 0;
}

namespace tarnivex::engine::view_detail {
namespace {

// Set once loading the client has failed; the program's main returns it.
int client_exit_status = 0;

}  // namespace

class ViewRegistrar : public PluginRegistrar {
 public:
  explicit ViewRegistrar(ViewImpl* view) : view_(view) {}
  Messenger& messenger() override;
  View& view() override;
  void AddPlugin(std::shared_ptr<void> plugin) override;

 private:
  ViewImpl* view_;
};

class ViewImpl : public View {
 public:
  ViewImpl(GtkWidget* widget, std::shared_ptr<Project> project)
      : widget_(widget),
        project_(std::move(project)),
        messenger_(std::make_unique<Messenger>()),
        window_(WindowControlsFor(widget)) {
    // Only once the main loop runs, so the host has finished activating
    // (plug-ins registered, channels set up) before the client starts.
    load_source_ = g_idle_add(&ViewImpl::LoadClientThunk, this);
  }

  ~ViewImpl() override {
    Dispose();
    // Plug-ins hold channels on the messenger: they go first.
    messenger_.reset();
  }

  // The widget is being destroyed: nothing scheduled runs any more and the
  // plug-ins go.
  void Dispose() {
    disposed_ = true;
    g_clear_handle_id(&load_source_, g_source_remove);
    g_clear_handle_id(&frame_source_, g_source_remove);
    std::vector<std::shared_ptr<void>> plugins = std::move(plugins_);
    plugins_.clear();
    plugins.clear();
  }

  // View
  GtkWidget* widget() override { return widget_; }

  void SetBackgroundColor(const GdkRGBA& color) override {
    background_ = color;
    gtk_widget_queue_draw(widget_);
  }

  // Engine
  Messenger& messenger() override { return *messenger_; }
  WindowControls& window() override { return *window_; }

  void SetRootWidget(GtkWidget* root) override {
    if (!root) {
      return;
    }
    if (disposed_) {
      // Takes the floating reference a new widget comes with, as adding it
      // would have, so it is not leaked.
      g_object_unref(g_object_ref_sink(root));
      return;
    }
    GtkWidget* current = gtk_bin_get_child(GTK_BIN(widget_));
    if (current == root) {
      return;
    }
    if (current) {
      gtk_container_remove(GTK_CONTAINER(widget_), current);
    }
    gtk_container_add(GTK_CONTAINER(widget_), root);
    gtk_widget_show(root);
    if (!first_frame_given_ && !failed_ && frame_source_ == 0) {
      frame_source_ = g_idle_add(&ViewImpl::FirstFrameThunk, this);
    }
  }

  void FailStartup(const std::string& message) override {
    if (disposed_ || failed_) {
      return;
    }
    g_warning("The client's startup failed: %s", message.c_str());
    Fail();
  }

  // PluginRegistry
  std::unique_ptr<PluginRegistrar> GetRegistrarForPlugin(const std::string&) override {
    return std::make_unique<ViewRegistrar>(this);
  }

  void AddPlugin(std::shared_ptr<void> plugin) {
    // A plug-in added while the widget goes is released right away, like
    // the others.
    if (!disposed_) {
      plugins_.push_back(std::move(plugin));
    }
  }

  void PaintBackground(cairo_t* cr) const {
    gdk_cairo_set_source_rgba(cr, &background_);
    cairo_paint(cr);
  }

 private:
  static gboolean LoadClientThunk(gpointer data) {
    auto* self = static_cast<ViewImpl*>(data);
    self->load_source_ = 0;
    // The client may destroy the window from its entry point.
    g_object_ref(self->widget_);
    self->LoadClient();
    g_object_unref(self->widget_);
    return G_SOURCE_REMOVE;
  }

  static gboolean FirstFrameThunk(gpointer data) {
    auto* self = static_cast<ViewImpl*>(data);
    self->frame_source_ = 0;
    g_object_ref(self->widget_);
    self->GiveFirstFrame();
    g_object_unref(self->widget_);
    return G_SOURCE_REMOVE;
  }

  void LoadClient() {
    const std::string& path = project_->client_library_path();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      g_warning("Could not load the client library %s: %s", path.c_str(), dlerror());
      Fail();
      return;
    }
    dlerror();
    void* symbol = dlsym(library, kTarnivexClientEntryPointSymbol);
    if (!symbol) {
      const char* reason = dlerror();
      g_warning("Could not load the client library %s: no %s (%s)", path.c_str(),
                kTarnivexClientEntryPointSymbol, reason ? reason : "null symbol");
      // Nothing of the library ran, so nothing of it can be registered.
      dlclose(library);
      Fail();
      return;
    }
    TarnivexClientEntryPoint entry = nullptr;
    static_assert(sizeof(entry) == sizeof(symbol));
    std::memcpy(&entry, &symbol, sizeof(entry));

    // The library stays loaded for the life of the process, also when its
    // entry point fails: its callbacks may be registered anywhere by then.
    std::vector<const char*> argv;
    for (const std::string& argument : project_->entrypoint_arguments()) {
      argv.push_back(argument.c_str());
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    const int status = entry(this, argc, argv.data());
    if (status != 0) {
      g_warning("The client's entry point failed with status %d", status);
      Fail();
    }
  }

  // No window is ever shown: the program ends with status 1.
  void Fail() {
    failed_ = true;
    g_clear_handle_id(&frame_source_, g_source_remove);
    client_exit_status = 1;
    if (GApplication* application = g_application_get_default()) {
      g_application_quit(application);
    }
  }

  void GiveFirstFrame() {
    if (disposed_ || failed_ || first_frame_given_ || !gtk_bin_get_child(GTK_BIN(widget_))) {
      return;
    }
    // A widget in a window that is not shown is never sized or drawn, and
    // the host shows its window only after this frame: size the view (and
    // so the root widget) as the window will open, and draw it once off
    // screen, so the client's first layout and paint happen before anyone
    // sees the window.
    int width = -1;
    int height = -1;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget_);
    if (GTK_IS_WINDOW(toplevel)) {
      gtk_window_get_default_size(GTK_WINDOW(toplevel), &width, &height);
    }
    GtkRequisition minimum{};
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(widget_, &minimum, &natural);
    width = std::max(width > 0 ? width : natural.width, std::max(minimum.width, 1));
    height = std::max(height > 0 ? height : natural.height, std::max(minimum.height, 1));
    GtkAllocation allocation{0, 0, width, height};
    gtk_widget_size_allocate(widget_, &allocation);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget_, cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);

    first_frame_given_ = true;
    g_signal_emit(widget_, first_frame_signal, 0);
  }

  GtkWidget* widget_;
  std::shared_ptr<Project> project_;
  std::unique_ptr<Messenger> messenger_;
  std::vector<std::shared_ptr<void>> plugins_;
  std::unique_ptr<WindowControls> window_;
  GdkRGBA background_{0, 0, 0, 0};
  guint load_source_ = 0;
  guint frame_source_ = 0;
  bool first_frame_given_ = false;
  bool failed_ = false;
  bool disposed_ = false;
};

Messenger& ViewRegistrar::messenger() {
  return view_->messenger();
}

View& ViewRegistrar::view() {
  return *view_;
}

void ViewRegistrar::AddPlugin(std::shared_ptr<void> plugin) {
  view_->AddPlugin(std::move(plugin));
}

int ExitStatus() {
  return client_exit_status;
}

}  // namespace tarnivex::engine::view_detail

static void tarnivex_engine_view_dispose(GObject* object) {
  auto* self = TARNIVEX_ENGINE_VIEW(object);
  if (self->impl) {
    self->impl->Dispose();
  }
  G_OBJECT_CLASS(tarnivex_engine_view_parent_class)->dispose(object);
}

static void tarnivex_engine_view_finalize(GObject* object) {
  auto* self = TARNIVEX_ENGINE_VIEW(object);
  delete self->impl;
  self->impl = nullptr;
  G_OBJECT_CLASS(tarnivex_engine_view_parent_class)->finalize(object);
}

static gboolean tarnivex_engine_view_draw(GtkWidget* widget, cairo_t* cr) {
  auto* self = TARNIVEX_ENGINE_VIEW(widget);
  if (self->impl) {
    self->impl->PaintBackground(cr);
  }
  return GTK_WIDGET_CLASS(tarnivex_engine_view_parent_class)->draw(widget, cr);
}

// The view is no control of its own: the client's widgets inside it are.
// Giving it the focus gives it to the first of them that takes it, and Tab
// walks through them; a view that took the focus itself would be a dead end
// the keyboard could never leave for the controls.
static void tarnivex_engine_view_grab_focus(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  GtkWidget* focus = GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
  if (focus && gtk_widget_is_ancestor(focus, widget)) {
    return;  // already on one of them
  }
  gtk_widget_child_focus(widget, GTK_DIR_TAB_FORWARD);
}

static void tarnivex_engine_view_class_init(TarnivexEngineViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tarnivex_engine_view_dispose;
  G_OBJECT_CLASS(klass)->finalize = tarnivex_engine_view_finalize;
  GTK_WIDGET_CLASS(klass)->draw = tarnivex_engine_view_draw;
  GTK_WIDGET_CLASS(klass)->grab_focus = tarnivex_engine_view_grab_focus;
  first_frame_signal = g_signal_new("first-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                    nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void tarnivex_engine_view_init(TarnivexEngineView* self) {
  self->impl = nullptr;
  // The background is ours (SetBackgroundColor), not the theme's.
  gtk_widget_set_app_paintable(GTK_WIDGET(self), TRUE);
}

namespace tarnivex::engine {

View* View::FromWidget(GtkWidget* widget) {
  if (!widget || !G_TYPE_CHECK_INSTANCE_TYPE(widget, tarnivex_engine_view_get_type())) {
    return nullptr;
  }
  return TARNIVEX_ENGINE_VIEW(widget)->impl;
}

GtkWidget* ViewNew(std::shared_ptr<Project> project) {
  g_return_val_if_fail(project != nullptr, nullptr);
  auto* self =
      static_cast<TarnivexEngineView*>(g_object_new(tarnivex_engine_view_get_type(), nullptr));
  self->impl = new view_detail::ViewImpl(GTK_WIDGET(self), std::move(project));
  return GTK_WIDGET(self);
}

int ClientExitStatus() {
  return view_detail::ExitStatus();
}

}  // namespace tarnivex::engine
