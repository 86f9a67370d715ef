#include "support/x_screen.h"

#include <cairo-xcb.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "support/x_authority.h"

namespace tarnivex::testing {
namespace {

// The visual of `screen`'s root window, which its surface is read through.
xcb_visualtype_t* rootVisual(const xcb_screen_t& screen) {
  for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0;
       xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
         xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen.root_visual) {
        return visual.data;
      }
    }
  }
  return nullptr;
}

}  // namespace

XScreen::XScreen(const std::string& display, const std::string& xauthority) {
  int screenNumber = 0;
  if (xauthority.empty()) {
    connection_ = xcb_connect(display.c_str(), &screenNumber);
  } else {
    const std::optional<XCookie> cookie = XCookie::readFrom(xauthority, display);
    if (!cookie) {
      throw std::runtime_error(xauthority + " holds no cookie for the display " + display);
    }
    // xcb only reads them, while it connects.
    xcb_auth_info_t auth{static_cast<int>(sizeof XCookie::kProtocol - 1),
                         const_cast<char*>(XCookie::kProtocol), static_cast<int>(cookie->size()),
                         const_cast<char*>(reinterpret_cast<const char*>(cookie->data()))};
    connection_ = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screenNumber);
  }
  if (xcb_connection_has_error(connection_) != 0) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    throw std::runtime_error("cannot open display " + display);
  }
  auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int skip = 0; skip < screenNumber && screen.rem > 0; ++skip) {
    xcb_screen_next(&screen);
  }
  xcb_visualtype_t* visual = screen.rem > 0 ? rootVisual(*screen.data) : nullptr;
  if (visual == nullptr) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    throw std::runtime_error("the display " + display + " has no root visual to read");
  }
  width_ = screen.data->width_in_pixels;
  height_ = screen.data->height_in_pixels;
  root_ = cairo_xcb_surface_create(connection_, screen.data->root, visual, width_, height_);
}

XScreen::~XScreen() {
  // cairo keeps a device per connection; it must be done with it before the
  // connection goes (with Xlib it is told so by XCloseDisplay).
  cairo_device_t* device = cairo_device_reference(cairo_surface_get_device(root_));
  cairo_surface_destroy(root_);
  if (device != nullptr) {
    cairo_device_finish(device);
    cairo_device_destroy(device);
  }
  xcb_disconnect(connection_);
}

XScreen::Image XScreen::copy(const Area& area) const {
  // Copied into an image first: a PNG is then written from memory, not
  // from many small reads of the server.
  Image image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(area.width, 1),
                                         std::max(area.height, 1)));
  cairo_t* cr = cairo_create(image.get());
  cairo_set_source_surface(cr, root_, -area.x, -area.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());
  return image;
}

}  // namespace tarnivex::testing
