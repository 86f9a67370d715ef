// The page shown while the controller initialises: a plain page with a
// turning circular indicator in its centre.
#pragma once

#include "ui/brand_icons.h"
#include "ui/screen_page.h"

namespace tarnivex::client {

class _LoadingScreen : public ScreenPage {
 public:
  _LoadingScreen();
  ProgressRing& indicator() { return indicator_; }

 private:
  // Drawn with cairo: the toolkit's spinner would load the icon theme's
  // picture, and with it an SVG renderer, for the very first frame.
  ProgressRing indicator_;
};

}  // namespace tarnivex::client
