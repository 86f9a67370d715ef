// The screen of an X display, read by this process over a connection of its
// own that presents the display's cookie from a given authority file: a
// run's X server admits only holders of its cookie (see x_authority.h), and
// this process's own XAUTHORITY, if any, is not that run's.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>

typedef struct xcb_connection_t xcb_connection_t;

namespace tarnivex::testing {

class XScreen {
 public:
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  struct SurfaceDestroyer {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
  };
  using Image = std::unique_ptr<cairo_surface_t, SurfaceDestroyer>;

  // Opens `display` presenting the cookie `xauthority` holds for it; empty:
  // as any X client would (XAUTHORITY, else ~/.Xauthority). Throws when the
  // file holds no cookie for the display or the display refuses.
  XScreen(const std::string& display, const std::string& xauthority);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // `area` of the screen as an RGB24 image of the area's size (at least
  // 1x1), black where it leaves the screen.
  Image copy(const Area& area) const;

 private:
  xcb_connection_t* connection_ = nullptr;
  cairo_surface_t* root_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tarnivex::testing
