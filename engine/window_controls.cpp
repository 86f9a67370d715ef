/*
 * Drives the top-level window around a widget through GTK calls, looking that window up afresh for
 * each request, so requests made while there is none do nothing. Size limits take a longer path:
 * they are stored in a record attached to the window, then the full record is turned into geometry
 * hints. SetWindowSizeBounds writes to the same record without needing a widget, so a later change
 * of one limit starts from what it left there.
 */
#include "window_controls.h"

#include <optional>

namespace tarnivex::engine {
namespace {

// The bounds last set through the engine, kept on the window itself so the
// host's bounds and the client's changes meet in one place.
struct SizeBounds {
  // Empty means never set, which differs from a 0 by 0 bound: an empty one gives no hint at all.
  std::optional<WindowSize> minimum;
  std::optional<WindowSize> maximum;
};

constexpr char kSizeBoundsKey[] = "tarnivex-engine-size-bounds";

// Attaches an empty record on first use. The window owns it and GObject runs the deleter when the
// window is finalised, so the reference must not be kept beyond the window's life.
SizeBounds& BoundsOf(GtkWindow* window) {
  auto* bounds = static_cast<SizeBounds*>(g_object_get_data(G_OBJECT(window), kSizeBoundsKey));
  if (!bounds) {
    bounds = new SizeBounds();
    g_object_set_data_full(G_OBJECT(window), kSizeBoundsKey, bounds,
                           [](gpointer data) { delete static_cast<SizeBounds*>(data); });
  }
  return *bounds;
}

void ApplyBounds(GtkWindow* window, const SizeBounds& bounds) {
  GdkGeometry hints{};
  // The mask tells GTK which fields count. With only a minimum of 400 by 300, the maximum fields
  // stay 0 but their bit is unset, so they are not taken as a limit.
  int mask = 0;
  if (bounds.minimum) {
    hints.min_width = bounds.minimum->width;
    hints.min_height = bounds.minimum->height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (bounds.maximum) {
    hints.max_width = bounds.maximum->width;
    hints.max_height = bounds.maximum->height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  // GTK replaces the whole set of hints on each call, which is why both
  // bounds are always given together.
  gtk_window_set_geometry_hints(window, GTK_WIDGET(window), &hints,
                                static_cast<GdkWindowHints>(mask));
}

class ToplevelWindowControls : public WindowControls {
 public:
  explicit ToplevelWindowControls(GtkWidget* widget) : widget_(widget) {}

  GtkWindow* CurrentWindow() override {
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget_);
    // For a widget in no window, gtk_widget_get_toplevel returns the topmost ancestor or the
    // widget itself, not null, so the result has to be tested before the cast.
    if (!toplevel || !gtk_widget_is_toplevel(toplevel) || !GTK_IS_WINDOW(toplevel)) {
      return nullptr;
    }
    return GTK_WINDOW(toplevel);
  }

  void Minimize() override {
    if (GtkWindow* window = CurrentWindow()) {
      gtk_window_iconify(window);
    }
  }

  void Close() override {
    if (GtkWindow* window = CurrentWindow()) {
      // Acts like the window's close button: a delete-event handler can still keep the window
      // open.
      gtk_window_close(window);
    }
  }

  void SetTitleBarHidden(bool hidden) override {
    if (GtkWindow* window = CurrentWindow()) {
      gtk_window_set_decorated(window, hidden ? FALSE : TRUE);
    }
  }

  void SetMinimumSize(WindowSize size) override {
    if (GtkWindow* window = CurrentWindow()) {
      SizeBounds& bounds = BoundsOf(window);
      bounds.minimum = size;
      ApplyBounds(window, bounds);
    }
  }

  void SetMaximumSize(WindowSize size) override {
    if (GtkWindow* window = CurrentWindow()) {
      SizeBounds& bounds = BoundsOf(window);
      bounds.maximum = size;
      ApplyBounds(window, bounds);
    }
  }

  WindowSize Size() override {
    // Stays 0 by 0 when there is no window to ask.
    WindowSize size;
    if (GtkWindow* window = CurrentWindow()) {
      gtk_window_get_size(window, &size.width, &size.height);
    }
    return size;
  }

  void Resize(WindowSize size) override {
    GtkWindow* window = CurrentWindow();
    // GTK requires both dimensions to be positive; a request such as 800 by 0 is dropped whole
    // rather than applied in part.
    if (window && size.width > 0 && size.height > 0) {
      gtk_window_resize(window, size.width, size.height);
    }
  }

  void StartMoveDrag(int button, int root_x, int root_y, guint32 timestamp) override {
    if (GtkWindow* window = ShownWindow()) {
      gtk_window_begin_move_drag(window, button, root_x, root_y, timestamp);
    }
  }

  void StartResizeDrag(GdkWindowEdge edge, int button, int root_x, int root_y,
                       guint32 timestamp) override {
    if (GtkWindow* window = ShownWindow()) {
      gtk_window_begin_resize_drag(window, edge, button, root_x, root_y, timestamp);
    }
  }

 private:
  // A drag needs a window on screen; GTK refuses one that is not shown.
  GtkWindow* ShownWindow() {
    GtkWindow* window = CurrentWindow();
    return window && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr;
  }

  GtkWidget* widget_;
};

}  // namespace

std::unique_ptr<WindowControls> WindowControlsFor(GtkWidget* widget) {
  return std::make_unique<ToplevelWindowControls>(widget);
}

void SetWindowSizeBounds(GtkWindow* window, WindowSize minimum, WindowSize maximum) {
  SizeBounds& bounds = BoundsOf(window);
  bounds.minimum = minimum;
  bounds.maximum = maximum;
  ApplyBounds(window, bounds);
}

}  // namespace tarnivex::engine
