// Closing a window from outside the way a window manager's close button
// does. Apart from the tests, since Xlib's macros (None, Bool, Status)
// clash with GoogleTest's names.
#pragma once

#include <string>

namespace tarnivex::testing {

// Sends a WM_DELETE_WINDOW client message to the window `id` (hex, as
// xwininfo prints it) on `display`. False when the display cannot be opened.
bool SendDeleteWindow(const std::string& display, const std::string& id);

}  // namespace tarnivex::testing
