// The client's hold on its window: the client runs in the host's process
// and draws its own frame, so it needs to move, resize, minimise and close
// the window itself.
#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace tarnivex::engine {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

class WindowControls {
 public:
  virtual ~WindowControls() = default;
  // The view's top-level window, or null when the view has none.
  virtual GtkWindow* CurrentWindow() = 0;
  virtual void Minimize() = 0;
  virtual void Close() = 0;
  // Hides the native title bar and borders (the client draws its own).
  virtual void SetTitleBarHidden(bool hidden) = 0;
  // Geometry hints on the window itself; the other bound is kept.
  virtual void SetMinimumSize(WindowSize size) = 0;
  virtual void SetMaximumSize(WindowSize size) = 0;
  virtual WindowSize Size() = 0;
  virtual void Resize(WindowSize size) = 0;
  // From a button press: the pointer's button, root coordinates and time.
  virtual void StartMoveDrag(int button, int root_x, int root_y, guint32 timestamp) = 0;
  virtual void StartResizeDrag(GdkWindowEdge edge, int button, int root_x, int root_y,
                               guint32 timestamp) = 0;
};

// The controls of whatever top-level window `widget` is in at the time of
// each call. `widget` must outlive them.
std::unique_ptr<WindowControls> WindowControlsFor(GtkWidget* widget);

// Sets both size bounds of `window` (geometry hints on the window itself)
// and remembers them, so WindowControls can later change one and keep the
// other: GTK offers no way to read the hints back.
void SetWindowSizeBounds(GtkWindow* window, WindowSize minimum, WindowSize maximum);

}  // namespace tarnivex::engine
