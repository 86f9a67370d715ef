// The brand layer every page shares: the nine-colour palette in a light and
// a dark variant, the horizontal logo chosen by brightness, and the home
// page's mascot banner. The banner's painting is a free function over a
// cairo context so that it can be drawn on an image surface without a
// display; the widget only adds the clock, the reduced-motion rule and the
// picture loading.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/pixel_step.h"
#include "ui/window_visibility.h"

namespace tarnivex::client {

enum class Brightness { light, dark };

// Something a theme carries beside its own values; a palette is one kind.
class ThemeExtension {
 public:
  virtual ~ThemeExtension() = default;
};

// What the brand painters need to know of the current theme.
struct BrandThemeData {
  Brightness brightness = Brightness::light;
  std::vector<std::shared_ptr<const ThemeExtension>> extensions;
};

struct BrandPalette final : ThemeExtension {
  Rgba onAccent;
  Rgba surface;
  Rgba surfaceMuted;
  Rgba accent;
  Rgba link;
  Rgba outline;
  Rgba textPrimary;
  Rgba textMuted;
  Rgba background;

  BrandPalette(Rgba onAccent, Rgba surface, Rgba surfaceMuted, Rgba accent, Rgba link, Rgba outline,
               Rgba textPrimary, Rgba textMuted, Rgba background)
      : onAccent(onAccent),
        surface(surface),
        surfaceMuted(surfaceMuted),
        accent(accent),
        link(link),
        outline(outline),
        textPrimary(textPrimary),
        textMuted(textMuted),
        background(background) {}

  static const BrandPalette& light();
  static const BrandPalette& dark();

  // The palette the theme carries, else the constant one of its brightness.
  static BrandPalette of(const BrandThemeData& theme);

  // Every colour interpolated towards `other`'s at t; anything that is not a
  // palette leaves this one as it is.
  BrandPalette lerp(const ThemeExtension* other, double t) const;

  bool operator==(const BrandPalette& other) const {
    return onAccent == other.onAccent && surface == other.surface &&
           surfaceMuted == other.surfaceMuted && accent == other.accent && link == other.link &&
           outline == other.outline && textPrimary == other.textPrimary &&
           textMuted == other.textMuted && background == other.background;
  }
};

inline constexpr const char* kBrandLogoLight = "assets/brand/tarnivex-horizontal-light.png";
inline constexpr const char* kBrandLogoDark = "assets/brand/tarnivex-horizontal-dark.png";
inline constexpr const char* kSkerrowPicture = "assets/brand/arctic-skerrow.png";

// Dark ink on light themes, light ink on dark ones.
const char* brandHorizontalAsset(const BrandThemeData& theme);

// Loads a picture once into a surface ready for painting: a "resource://"
// path reads the application's resources, anything else the file system.
// Null when it is missing or unreadable.
Cairo::RefPtr<Cairo::Surface> loadBrandPicture(const std::string& path);

// The banner's drift: one pass takes 18 s, and the picture moves from 3
// units left to 3 units right, then jumps back.
inline constexpr double kSkerrowPeriodSeconds = 18.0;
double skerrowMotionValue(double secondsSinceStart);
double skerrowDrift(double motionValue, bool reducedMotion);

// The picture alone: scaled to cover the box, centred horizontally, at 0.68
// of the way from the centre to the bottom, shifted by `dx`, clipped to the
// box. Sampled by nearest neighbour, since the picture is pixel art.
void paintSkerrowPicture(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                         const Cairo::RefPtr<Cairo::Surface>& picture, double dx);
// The whole banner: the picture under a top-to-bottom night shade. With
// no picture it paints nothing at all.
void paintSkerrowHero(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                      const Cairo::RefPtr<Cairo::Surface>& picture, double dx);

// The home page's mascot banner: full width, `height` high, decorative.
class SkerrowHero : public Gtk::DrawingArea {
 public:
  explicit SkerrowHero(int height = 190,
                       const std::string& picturePath = std::string("resource:///") +
                                                        kSkerrowPicture);
  ~SkerrowHero() override;

  // For the tests and the benchmarks: where the drift stands and whether the
  // banner is asking for frames.
  double motionValue() const;
  double drift() const;
  bool ticking() const { return tickId_ != 0; }
  bool hasPicture() const { return static_cast<bool>(picture_); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  bool reducedMotion() const;
  double nowSeconds() const;
  void updateTicking();
  void startTicking();
  void stopTicking();

  Cairo::RefPtr<Cairo::Surface> picture_;
  // The clock starts at the first map and then keeps running even while
  // motion is off, so the phase follows the wall clock.
  gint64 startMicros_ = -1;
  guint tickId_ = 0;
  // The drift last asked for, in quarters of a unit.
  static constexpr guint kCheckIntervalMillis = 100;
  long shownDriftStep_ = 0;
  sigc::connection animationsChanged_;
  WindowVisibility window_;
};

}  // namespace tarnivex::client
