// The sign-in page's animated night scene: the mascot breathes and blinks
// under a moving aurora, stars twinkle, the scarf waves and puffs of breath
// rise, on a 16-second loop. Everything the picture shows at a time t comes
// from pure functions and one painter over a cairo context, so that a frame
// can be drawn on an image surface and probed without a display; the widget
// only adds the clock, the reduced-motion rule and the picture loading.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/pixel_step.h"
#include "ui/window_visibility.h"

namespace tarnivex::client {

// The scene's own coordinate system; everything is drawn in these pixels
// and scaled to the box at the end.
inline constexpr int kLoginSceneWidth = 320;
inline constexpr int kLoginSceneHeight = 200;
inline constexpr double kLoginSceneLoopSeconds = 16.0;
inline constexpr double kLoginSceneAspect = 1.6;

inline constexpr const char* kLoginSceneAssetDir = "assets/login_animation/";

// The five pictures, in the order the scene lists them. Any of them may be
// null when it could not be loaded.
struct LoginSceneImages {
  Cairo::RefPtr<Cairo::Surface> background;
  Cairo::RefPtr<Cairo::Surface> atlas;  // 6 × 3 cells of 100 × 105
  Cairo::RefPtr<Cairo::Surface> auroraMask;
  Cairo::RefPtr<Cairo::Surface> reflectionMask;
  Cairo::RefPtr<Cairo::Surface> edgeMask;

  // The scene paints only with all five: one missing picture leaves the
  // whole box empty rather than a scene with holes.
  bool complete() const { return background && atlas && auroraMask && reflectionMask && edgeMask; }
  bool operator==(const LoginSceneImages&) const = default;

  // Loads "<directory><name>.png" for each of the five names through
  // loadBrandPicture ("resource://" paths read the application's resources).
  static LoginSceneImages load(const std::string& directory = std::string("resource:///") +
                                                              kLoginSceneAssetDir);
};

// One filled rectangle in scene pixels, with the opacity that replaces the
// colour's own.
struct ScenePixel {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  Rgba colour;
  double opacity = 1.0;
  bool operator==(const ScenePixel&) const = default;
};

// The breathing pose 0…5 on a 2-second cycle.
int _pose(double t);

// The atlas row of the eyes: 0 open, 1 half closed, 2 closed.
int _blinkRow(double t);

// How far the head is raised in a pose.
int _poseLift(int pose);

// A breath puff at time t: its progress p (0 ≤ p < 1) when it is in the
// air, else nothing.
struct VaporPuff {
  bool visible = false;
  double progress = 0;
  int dx = 0;
  int rise = 0;
  int growth = 0;  // g, 0…3
  double fade = 0;
};
VaporPuff _vaporPuff(double t, int index);

// Every rectangle the drawing steps fill at time t, in drawing order.
std::vector<ScenePixel> _vaporPixels(double t);
std::vector<ScenePixel> _starPixels(double t);
std::vector<ScenePixel> _scarfPixels(double t);

// The opacity of star `index` at time t.
double _starOpacity(double t, int index);

// The aurora's colour of scene column x (0…319) at time t, each channel on
// the 0…255 scale, rounded.
std::array<int, 3> _auroraColumn(double t, int x);

// A digest of everything the scene shows at time t (pose, eyes, stars,
// scarf, vapour, aurora colours): two times with the same digest paint the
// same pixels, so a frame whose digest has not changed is not painted.
std::uint64_t _sceneFrameKey(double t);

// Everything the scene shows at one time t, worked out once: the widget
// digests it to decide whether a frame is new and then paints that same
// frame, instead of working the stars, scarf and 320 aurora columns out
// twice.
struct _SceneFrame {
  double t = 0;
  int pose = 0;
  int blinkRow = 0;
  std::vector<ScenePixel> stars;
  std::vector<ScenePixel> scarf;
  std::vector<ScenePixel> vapour;
  // The aurora's colour of each column as 0xRRGGBB.
  std::array<std::uint32_t, kLoginSceneWidth> aurora{};

  static _SceneFrame at(double t);
  // The digest _sceneFrameKey gives for the same t.
  std::uint64_t key() const;
};

// Draws frames into one scene-sized surface that it keeps: a frame then
// allocates and clears nothing (the background overwrites every pixel), and
// asking again for the frame last drawn draws nothing.
class _LoginSceneCanvas {
 public:
  // A pixel of a mask that lets some colour through.
  struct CoveredPixel {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t opacity = 0;
  };

  // The frame at the scene's own size, transparent outside the edge mask;
  // null without all five pictures. The surface is the canvas's own: the
  // next call with another frame draws over it.
  Cairo::RefPtr<Cairo::ImageSurface> render(const LoginSceneImages& images,
                                            const _SceneFrame& frame);

 private:
  // The pixels an aurora mask lets through, read once from the picture:
  // a frame then visits those few rather than the whole mask. A mask that
  // is not a 32-bit image is left to cairo.
  struct Coverage {
    Cairo::RefPtr<Cairo::Surface> mask;
    bool readable = false;
    std::vector<CoveredPixel> pixels;
  };
  static void cover(Coverage& coverage, const Cairo::RefPtr<Cairo::Surface>& mask);

  Cairo::RefPtr<Cairo::ImageSurface> scene_;
  std::array<Coverage, 2> coverage_;
  // The aurora row, for masks cairo applies.
  Cairo::RefPtr<Cairo::ImageSurface> row_;
  LoginSceneImages drawnImages_;
  double drawnT_ = 0;
  bool drawn_ = false;
};

// Enlarges a rendered scene to width × height by nearest sampling, so that
// a scene pixel stays one sharp block at any scale.
void _paintScaled(const Cairo::RefPtr<Cairo::Context>& cr,
                  const Cairo::RefPtr<Cairo::ImageSurface>& scene, double width, double height);

// Fills the rectangle from (round(x), round(y)), halves away from zero.
void _pixel(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, int w, int h,
            const Rgba& colour, double opacity = 1.0);

// One frame of the scene at time t (taken modulo the loop).
class _LoginScenePainter {
 public:
  _LoginScenePainter(LoginSceneImages images, double t);

  const LoginSceneImages& images() const { return images_; }
  double t() const { return t_; }
  const Cairo::RefPtr<Cairo::Surface>& _atlas() const { return images_.atlas; }

  // Paints the scene scaled to width × height, each scene pixel a sharp
  // block. Paints nothing unless all five pictures are there.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height) const;

  // The frame at the scene's own size, transparent outside the edge mask;
  // null without all five pictures.
  Cairo::RefPtr<Cairo::ImageSurface> renderScene() const;

  bool shouldRepaint(const _LoginScenePainter& previous) const {
    return t_ != previous.t_ || !(images_ == previous.images_);
  }

 private:
  LoginSceneImages images_;
  double t_;
};

// The accessible label of the scene, read as an image.
inline constexpr const char* kLoginSceneLabel = "Esquerro respirando bajo la aurora boreal";

// The sign-in page's scene: the available width and width / 1.6 high. The
// pictures load after construction (an empty box until then, and for good
// when one is missing); the scene then runs on a 16 s clock that ticks only
// while the widget is mapped, its window neither iconified nor withdrawn,
// and animations are on. With animations off it shows the frame at t = 0.
class AnimatedLoginHero : public Gtk::DrawingArea {
 public:
  explicit AnimatedLoginHero(std::string assetDirectory = std::string("resource:///") +
                                                          kLoginSceneAssetDir);
  ~AnimatedLoginHero() override;

  // For the tests and the benchmarks.
  bool hasImages() const { return images_.complete(); }
  bool ticking() const { return tickId_ != 0; }
  double sceneTime() const;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  bool reducedMotion() const;
  void onAnimationsChanged();
  void updateTicking();
  void startTicking();
  void stopTicking();

  std::string assetDirectory_;
  LoginSceneImages images_;
  sigc::connection loading_;
  // The scene clock: started by the first frame that needs it, stopped and
  // set back to 0 when animations go off, started afresh when they return.
  gint64 clockStartMicros_ = -1;
  bool animationsOff_ = false;
  guint tickId_ = 0;
  // The digest of the frame last asked for.
  static constexpr guint kFrameIntervalMillis = 1000 / 30;
  std::uint64_t shownKey_ = 0;
  // The frame last asked for, painted by the next draw; empty when the
  // next draw is to work out the frame of its own time.
  std::optional<_SceneFrame> frame_;
  _LoginSceneCanvas canvas_;
  sigc::connection animationsChanged_;
  WindowVisibility window_;
};

}  // namespace tarnivex::client
