/*
 * Opens a short-lived X connection of its own for each request, so true means the message was
 * sent, not that the window has closed.
 */
#include "x_delete_window.h"

#include <X11/Xlib.h>

namespace tarnivex::testing {

bool SendDeleteWindow(const std::string& display_name, const std::string& id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display)
    return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(id, nullptr, 16));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

}  // namespace tarnivex::testing
