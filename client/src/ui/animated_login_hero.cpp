#include "ui/animated_login_hero.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include <atkmm/object.h>
#include <glibmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include "ui/brand_widgets.h"

namespace tarnivex::client {

namespace {

constexpr double kPi = std::numbers::pi;

// t modulo `period`, never negative.
double wrap(double t, double period) {
  const double m = std::fmod(t, period);
  return m < 0 ? m + period : m;
}

constexpr Rgba rgb(std::uint32_t value) {
  return Rgba::fromArgb(0xFF000000U | value);
}

struct Star {
  int x;
  int y;
  int speed;
};
constexpr std::array<Star, 13> kStars{{{20, 15, 1},
                                       {44, 31, 2},
                                       {74, 12, 3},
                                       {105, 21, 2},
                                       {129, 9, 1},
                                       {152, 35, 3},
                                       {182, 15, 2},
                                       {215, 10, 1},
                                       {247, 24, 3},
                                       {292, 43, 2},
                                       {304, 17, 1},
                                       {94, 45, 3},
                                       {268, 58, 1}}};

struct Band {
  double centre;
  double speed;
  double phase;
};
constexpr std::array<Band, 5> kBands{
    {{96, 1, 0.0}, {132, 1, 0.29}, {172, 2, 0.68}, {211, 1, 0.12}, {246, 2, 0.46}}};
// Cyan, green, violet and back to cyan.
constexpr std::array<std::array<double, 3>, 4> kRamp{
    {{0x3C, 0xDB, 0xE8}, {0x39, 0xDE, 0xA9}, {0xA5, 0x64, 0xEE}, {0x3C, 0xDB, 0xE8}}};

constexpr std::array<double, 4> kBlinkTimes{2.48, 7.12, 11.76, 12.08};
constexpr std::array<int, 6> kLift{0, 1, 4, 2, 0, 0};

void fill(const Cairo::RefPtr<Cairo::Context>& cr, const ScenePixel& pixel) {
  cr->rectangle(pixel.x, pixel.y, pixel.width, pixel.height);
  cr->set_source_rgba(pixel.colour.red, pixel.colour.green, pixel.colour.blue, pixel.opacity);
  cr->fill();
}

// Draws a whole picture at the origin, sampled without smoothing.
void drawImage(const Cairo::RefPtr<Cairo::Context>& cr, const Cairo::RefPtr<Cairo::Surface>& image,
               Cairo::Operator op = Cairo::OPERATOR_OVER) {
  cr->save();
  cr->set_operator(op);
  cr->set_source(image, 0, 0);
  auto pattern = cr->get_source();
  Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(pattern)->set_filter(Cairo::FILTER_NEAREST);
  // A clip to the scene keeps DEST_IN from clearing more than the layer.
  cr->rectangle(0, 0, kLoginSceneWidth, kLoginSceneHeight);
  cr->clip();
  cr->paint();
  cr->restore();
}

}  // namespace

LoginSceneImages LoginSceneImages::load(const std::string& directory) {
  return {loadBrandPicture(directory + "background.png"),
          loadBrandPicture(directory + "idle-atlas.png"),
          loadBrandPicture(directory + "aurora-mask.png"),
          loadBrandPicture(directory + "reflection-mask.png"),
          loadBrandPicture(directory + "edge-mask.png")};
}

int _pose(double t) {
  static constexpr std::array<double, 6> kThresholds{0.4, 0.64, 0.96, 1.28, 1.6, 2.0};
  const double m = wrap(t, 2.0);
  for (int i = 0; i < static_cast<int>(kThresholds.size()); ++i) {
    if (kThresholds[i] > m)
      return i;
  }
  return 5;
}

int _blinkRow(double t) {
  double d = std::abs(t - kBlinkTimes[0]);
  for (double b : kBlinkTimes)
    d = std::min(d, std::abs(t - b));
  if (d < 0.08)
    return 2;
  if (d < 0.16)
    return 1;
  return 0;
}

int _poseLift(int pose) {
  return kLift.at(static_cast<std::size_t>(pose));
}

VaporPuff _vaporPuff(double t, int index) {
  const double m = wrap(t, 4.0);
  const double b = m - 1.2 - 0.31 * index;
  if (!(b >= 0 && b < 1.8))
    return {};
  VaporPuff puff;
  puff.visible = true;
  puff.progress = b / 1.8;
  const double p = puff.progress;
  puff.dx = static_cast<int>(std::round(p * 27));
  puff.rise = static_cast<int>(std::round(p * 16));
  puff.fade = std::pow(std::sin(p * kPi), 0.8) * 0.64;
  puff.growth = static_cast<int>(std::floor(p * 4));
  return puff;
}

std::vector<ScenePixel> _vaporPixels(double t) {
  std::vector<ScenePixel> pixels;
  const int lift = _poseLift(_pose(t));
  for (int i = 0; i < 3; ++i) {
    const VaporPuff puff = _vaporPuff(t, i);
    if (!puff.visible)
      continue;
    const int g = puff.growth;
    const int dx = puff.dx;
    const int y0 = 82 - lift - puff.rise;
    pixels.push_back({199 + dx, y0, g + 6, g + 2, rgb(0xE3F7FF), puff.fade});
    pixels.push_back({201 + dx, y0 - 2, g + 3, g + 5, rgb(0xD9EEF8), 0.85 * puff.fade});
    pixels.push_back({203 + dx + g, y0 + 1, g + 2, 2, rgb(0xD2E9F5), 0.6 * puff.fade});
    if (puff.progress > 0.3) {
      pixels.push_back({205 + dx + g, y0 - 3, g + 2, 2, rgb(0xE3F7FF), 0.45 * puff.fade});
    }
  }
  return pixels;
}

double _starOpacity(double t, int index) {
  const Star& star = kStars.at(static_cast<std::size_t>(index));
  const double e = std::pow((std::sin(2 * kPi * (t * star.speed / 8 + index * 0.173)) + 1) / 2, 4);
  return 0.08 + 0.77 * e;
}

std::vector<ScenePixel> _starPixels(double t) {
  std::vector<ScenePixel> pixels;
  for (int i = 0; i < static_cast<int>(kStars.size()); ++i) {
    const Star& star = kStars[static_cast<std::size_t>(i)];
    const double a = _starOpacity(t, i);
    pixels.push_back({star.x, star.y, 1, 1, rgb(0xE3F6FF), a});
    if (i % 4 == 1) {
      pixels.push_back({star.x - 1, star.y, 3, 1, rgb(0xBCD8FF), 0.6 * a});
      pixels.push_back({star.x, star.y - 1, 1, 3, rgb(0xBCD8FF), 0.6 * a});
    }
  }
  return pixels;
}

std::vector<ScenePixel> _scarfPixels(double t) {
  std::vector<ScenePixel> pixels;
  for (int n = 46; n >= 0; n -= 2) {
    const int wave =
        static_cast<int>(std::round(std::sin(t * 2 * kPi / 3.2 - n * 0.14) * n * 4.2 / 46));
    const int droop = static_cast<int>(std::round(n * 0.06));
    const int taper = static_cast<int>(std::round(n / 46.0 * 3));
    const int x = 153 - n;
    const int y = 91 - droop + wave;
    pixels.push_back({x, y, 2, 14 - taper, rgb(0x040A18), 1.0});
    if (n == 46)
      continue;
    pixels.push_back({x, y + 1, 2, 2, rgb(0x43C6D2), 1.0});
    pixels.push_back({x, y + 3, 2, 3, rgb(0x13AFC3), 1.0});
    pixels.push_back({x, y + 6, 2, 6 - taper, rgb(0x078CA8), 1.0});
    pixels.push_back({x, y + 12 - taper, 2, 1, rgb(0x05637F), 1.0});
  }
  return pixels;
}

namespace {

// The weight of each band at each column depends on the column alone, so
// it is worked out once. The sums keep the band order, so the colours are
// exactly what summing column by column at every frame would give.
struct AuroraWeights {
  std::array<std::array<double, kLoginSceneWidth>, kBands.size()> band{};
  std::array<double, kLoginSceneWidth> total{};
};

const AuroraWeights& auroraWeights() {
  static const AuroraWeights weights = [] {
    AuroraWeights w;
    for (int x = 0; x < kLoginSceneWidth; ++x) {
      const auto column = static_cast<std::size_t>(x);
      double total = 0;
      for (std::size_t b = 0; b < kBands.size(); ++b) {
        w.band[b][column] = std::exp(-std::pow((x - kBands[b].centre) / 27, 2));
        total += w.band[b][column];
      }
      w.total[column] = total;
    }
    return w;
  }();
  return weights;
}

// Each band's colour at time t, the same for every column.
using BandColours = std::array<std::array<double, 3>, kBands.size()>;

BandColours bandColours(double t) {
  const double u = t / kLoginSceneLoopSeconds;
  BandColours colours{};
  for (std::size_t b = 0; b < kBands.size(); ++b) {
    const Band& band = kBands[b];
    const double h = wrap(u * band.speed + band.phase, 1.0);
    const double s = h * 3;
    const int k = std::clamp(static_cast<int>(std::floor(s)), 0, 2);
    const double f = (1 - std::cos((s - k) * kPi)) / 2;
    for (std::size_t c = 0; c < 3; ++c) {
      const double from = kRamp[static_cast<std::size_t>(k)][c];
      const double to = kRamp[static_cast<std::size_t>(k) + 1][c];
      colours[b][c] = from + (to - from) * f;
    }
  }
  return colours;
}

std::array<int, 3> auroraColumn(const BandColours& colours, int x) {
  const AuroraWeights& weights = auroraWeights();
  const auto column = static_cast<std::size_t>(x);
  std::array<double, 3> sum{};
  for (std::size_t b = 0; b < kBands.size(); ++b) {
    const double w = weights.band[b][column];
    for (std::size_t c = 0; c < 3; ++c)
      sum[c] += w * colours[b][c];
  }
  std::array<int, 3> colour{};
  for (std::size_t c = 0; c < 3; ++c)
    colour[c] = static_cast<int>(std::round(sum[c] / weights.total[column]));
  return colour;
}

}  // namespace

std::array<int, 3> _auroraColumn(double t, int x) {
  return auroraColumn(bandColours(t), x);
}

void _pixel(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, int w, int h,
            const Rgba& colour, double opacity) {
  fill(cr,
       {static_cast<int>(std::round(x)), static_cast<int>(std::round(y)), w, h, colour, opacity});
}

_LoginScenePainter::_LoginScenePainter(LoginSceneImages images, double t)
    : images_(std::move(images)), t_(wrap(t, kLoginSceneLoopSeconds)) {}

namespace {

// The scene's pixels, written straight rather than through cairo where a
// frame would otherwise pay for cairo's set-up per rectangle or, for the
// aurora, for pixman clearing a 24 KiB buffer before each of the hundreds
// of small composites cairo cuts the masked paint into (that clearing was
// most of a frame's cost). Every step rounds as cairo and pixman round, so
// the pixels are the ones cairo gives: premultiplied 8-bit channels, OVER
// as source plus destination × (255 − source alpha) / 255.
class ScenePixels {
 public:
  // Opens the pixels for writing; cairo takes them back on destruction.
  explicit ScenePixels(Cairo::RefPtr<Cairo::ImageSurface> surface)
      : surface_(std::move(surface)),
        data_((surface_->flush(), surface_->get_data())),
        stride_(surface_->get_stride()),
        width_(surface_->get_width()),
        height_(surface_->get_height()) {}
  ~ScenePixels() { surface_->mark_dirty(); }
  ScenePixels(const ScenePixels&) = delete;
  ScenePixels& operator=(const ScenePixels&) = delete;

  // One colour per column through a mask's opacities: the opaque colour
  // taken at the mask's opacity, then over what is there, as pixman's
  // masked OVER does it.
  void colorField(const std::vector<_LoginSceneCanvas::CoveredPixel>& covered,
                  const std::array<std::uint32_t, kLoginSceneWidth>& colours) {
    for (const auto& pixel : covered) {
      if (pixel.x >= width_ || pixel.y >= height_)
        continue;
      const std::uint32_t m = pixel.opacity;
      const std::uint32_t source = 0xFF000000U | colours[pixel.x];
      std::uint32_t& out = at(pixel.x, pixel.y);
      out = m == 0xFF ? source : over(multiplyPixel(source, m), out);
    }
  }

  // A filled rectangle, as cairo fills it with ANTIALIAS_NONE: the colour
  // premultiplied by the opacity on cairo's 16-bit scale and cut to 8 bits,
  // then over what is there.
  void fill(const ScenePixel& pixel) {
    int x = pixel.x;
    int y = pixel.y;
    int w = pixel.width;
    int h = pixel.height;
    // A negative size spans back from the corner, as cairo_rectangle does.
    if (w < 0) {
      x += w;
      w = -w;
    }
    if (h < 0) {
      y += h;
      h = -h;
    }
    const int left = std::max(x, 0);
    const int right = std::min(x + w, width_);
    const int top = std::max(y, 0);
    const int bottom = std::min(y + h, height_);
    if (left >= right || top >= bottom)
      return;
    const double a = std::clamp(pixel.opacity, 0.0, 1.0);
    const auto channel = [a](double value) {
      return cairoChannel(std::clamp(value, 0.0, 1.0) * a);
    };
    const std::uint32_t source = (cairoChannel(a) << 24) | (channel(pixel.colour.red) << 16) |
                                 (channel(pixel.colour.green) << 8) | channel(pixel.colour.blue);
    for (int row = top; row < bottom; ++row) {
      for (int column = left; column < right; ++column) {
        std::uint32_t& out = at(column, row);
        out = over(source, out);
      }
    }
  }

 private:
  // cairo's colour conversion: a value in [0, 1] on the 16-bit scale,
  // rounded, then its high byte, which is what pixman draws with.
  static std::uint32_t cairoChannel(double value) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(value * 65535.0 + 0.5)) >> 8;
  }

  // a × b / 255 on 8-bit channels, rounded the way pixman rounds it.
  static constexpr std::uint32_t multiplyChannel(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t t = a * b + 0x80;
    return ((t >> 8) + t) >> 8;
  }

  static std::uint32_t multiplyPixel(std::uint32_t pixel, std::uint32_t factor) {
    std::uint32_t result = 0;
    for (int shift : {0, 8, 16, 24})
      result |= multiplyChannel((pixel >> shift) & 0xFF, factor) << shift;
    return result;
  }

  // Premultiplied OVER, each channel saturating as pixman's does.
  static std::uint32_t over(std::uint32_t source, std::uint32_t under) {
    const std::uint32_t remaining = 255 - (source >> 24);
    std::uint32_t result = 0;
    for (int shift : {0, 8, 16, 24}) {
      const std::uint32_t sum =
          ((source >> shift) & 0xFF) + multiplyChannel((under >> shift) & 0xFF, remaining);
      result |= std::min<std::uint32_t>(sum, 0xFF) << shift;
    }
    return result;
  }

  std::uint32_t& at(int x, int y) {
    return reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_)[x];
  }

  Cairo::RefPtr<Cairo::ImageSurface> surface_;
  unsigned char* data_;
  int stride_;
  int width_;
  int height_;
};

// The same through cairo: the colours in one row, repeated down the scene
// and shown through the mask.
void maskColorField(const Cairo::RefPtr<Cairo::Context>& cr,
                    Cairo::RefPtr<Cairo::ImageSurface>& row,
                    const Cairo::RefPtr<Cairo::Surface>& mask,
                    const std::array<std::uint32_t, kLoginSceneWidth>& colours) {
  if (!row)
    row = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, kLoginSceneWidth, 1);
  row->flush();
  auto* pixels = reinterpret_cast<std::uint32_t*>(row->get_data());
  for (std::size_t x = 0; x < colours.size(); ++x)
    pixels[x] = 0xFF000000U | colours[x];
  row->mark_dirty();
  auto field = Cairo::SurfacePattern::create(row);
  field->set_extend(Cairo::EXTEND_REPEAT);
  field->set_filter(Cairo::FILTER_NEAREST);
  cr->save();
  cr->set_source(field);
  cr->mask(mask, 0, 0);
  cr->restore();
}

void drawSkerrow(const Cairo::RefPtr<Cairo::Context>& cr,
                 const Cairo::RefPtr<Cairo::Surface>& atlas, int pose, int row) {
  cr->save();
  cr->rectangle(122, 50, 100, 105);
  cr->clip();
  cr->set_source(atlas, 122 - pose * 100, 50 - row * 105);
  auto pattern = cr->get_source();
  Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(pattern)->set_filter(Cairo::FILTER_NEAREST);
  cr->paint();
  cr->restore();
}

}  // namespace

void _LoginSceneCanvas::cover(Coverage& coverage, const Cairo::RefPtr<Cairo::Surface>& mask) {
  coverage.mask = mask;
  coverage.pixels.clear();
  coverage.readable =
      mask->get_type() == Cairo::SURFACE_TYPE_IMAGE &&
      Cairo::RefPtr<Cairo::ImageSurface>::cast_static(mask)->get_format() == Cairo::FORMAT_ARGB32;
  if (!coverage.readable)
    return;
  const auto image = Cairo::RefPtr<Cairo::ImageSurface>::cast_static(mask);
  image->flush();
  // Outside the picture the mask lets nothing through.
  const int width = std::min(image->get_width(), kLoginSceneWidth);
  const int height = std::min(image->get_height(), kLoginSceneHeight);
  for (int y = 0; y < height; ++y) {
    const auto* line =
        reinterpret_cast<const std::uint32_t*>(image->get_data() + y * image->get_stride());
    for (int x = 0; x < width; ++x) {
      const auto opacity = static_cast<std::uint8_t>(line[x] >> 24);
      if (opacity != 0) {
        coverage.pixels.push_back(
            {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), opacity});
      }
    }
  }
}

Cairo::RefPtr<Cairo::ImageSurface> _LoginSceneCanvas::render(const LoginSceneImages& images,
                                                             const _SceneFrame& frame) {
  if (!images.complete())
    return {};
  if (drawn_ && drawnT_ == frame.t && drawnImages_ == images)
    return scene_;
  if (!scene_) {
    scene_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kLoginSceneWidth, kLoginSceneHeight);
  }
  drawn_ = false;
  auto cr = Cairo::Context::create(scene_);
  // Every rectangle sits on whole scene pixels, so nothing needs blending
  // at its edges. The background replaces whatever the last frame left
  // (outside a smaller picture too, where it leaves the pixels clear), the
  // layers go over it and the edge mask then cuts the whole.
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
  drawImage(cr, images.background, Cairo::OPERATOR_SOURCE);
  const std::array<const Cairo::RefPtr<Cairo::Surface>*, 2> masks{&images.auroraMask,
                                                                  &images.reflectionMask};
  for (std::size_t i = 0; i < masks.size(); ++i) {
    Coverage& coverage = coverage_[i];
    if (coverage.mask != *masks[i])
      cover(coverage, *masks[i]);
    if (coverage.readable) {
      ScenePixels(scene_).colorField(coverage.pixels, frame.aurora);
    } else {
      maskColorField(cr, row_, *masks[i], frame.aurora);
    }
  }
  {
    ScenePixels pixels(scene_);
    for (const auto* layer : {&frame.stars, &frame.scarf}) {
      for (const ScenePixel& pixel : *layer)
        pixels.fill(pixel);
    }
  }
  drawSkerrow(cr, images.atlas, frame.pose, frame.blinkRow);
  {
    ScenePixels pixels(scene_);
    for (const ScenePixel& pixel : frame.vapour)
      pixels.fill(pixel);
  }
  drawImage(cr, images.edgeMask, Cairo::OPERATOR_DEST_IN);
  scene_->flush();
  drawnImages_ = images;
  drawnT_ = frame.t;
  drawn_ = true;
  return scene_;
}

void _paintScaled(const Cairo::RefPtr<Cairo::Context>& cr,
                  const Cairo::RefPtr<Cairo::ImageSurface>& scene, double width, double height) {
  if (!scene || width <= 0 || height <= 0)
    return;
  // Drawn once at the scene's own size and then enlarged by nearest
  // sampling, so that a scene pixel stays one sharp block at any scale.
  cr->save();
  cr->scale(width / kLoginSceneWidth, height / kLoginSceneHeight);
  cr->set_source(scene, 0, 0);
  auto pattern = cr->get_source();
  Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(pattern)->set_filter(Cairo::FILTER_NEAREST);
  // A filled rectangle rather than a clip and a paint: on an X window
  // surface, cairo 1.16 loses a small allocation on the clipped paint.
  cr->rectangle(0, 0, kLoginSceneWidth, kLoginSceneHeight);
  cr->fill();
  cr->restore();
}

Cairo::RefPtr<Cairo::ImageSurface> _LoginScenePainter::renderScene() const {
  if (!images_.complete())
    return {};
  return _LoginSceneCanvas().render(images_, _SceneFrame::at(t_));
}

void _LoginScenePainter::paint(const Cairo::RefPtr<Cairo::Context>& cr, double width,
                               double height) const {
  if (width <= 0 || height <= 0)
    return;
  _paintScaled(cr, renderScene(), width, height);
}

namespace {

// FNV-1a over 64-bit words.
class FrameDigest {
 public:
  void Add(std::int64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash_ ^= static_cast<std::uint8_t>(value >> (8 * i));
      hash_ *= 1099511628211ULL;
    }
  }
  void Add(const std::vector<ScenePixel>& pixels) {
    Add(static_cast<std::int64_t>(pixels.size()));
    for (const ScenePixel& pixel : pixels) {
      Add(pixel.x);
      Add(pixel.y);
      Add(pixel.width);
      Add(pixel.height);
      Add(pixel.colour.toArgb());
      Add(std::lround(pixel.opacity * 255));
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 14695981039346656037ULL;
};

}  // namespace

_SceneFrame _SceneFrame::at(double t) {
  _SceneFrame frame;
  frame.t = t;
  frame.pose = _pose(t);
  frame.blinkRow = _blinkRow(t);
  frame.stars = _starPixels(t);
  frame.scarf = _scarfPixels(t);
  frame.vapour = _vaporPixels(t);
  const BandColours colours = bandColours(t);
  for (int x = 0; x < kLoginSceneWidth; ++x) {
    const auto colour = auroraColumn(colours, x);
    frame.aurora[static_cast<std::size_t>(x)] = (static_cast<std::uint32_t>(colour[0]) << 16) |
                                                (static_cast<std::uint32_t>(colour[1]) << 8) |
                                                static_cast<std::uint32_t>(colour[2]);
  }
  return frame;
}

std::uint64_t _SceneFrame::key() const {
  FrameDigest digest;
  digest.Add(pose);
  digest.Add(blinkRow);
  digest.Add(stars);
  digest.Add(scarf);
  digest.Add(vapour);
  for (std::uint32_t colour : aurora)
    digest.Add(colour);
  return digest.value();
}

std::uint64_t _sceneFrameKey(double t) {
  return _SceneFrame::at(t).key();
}

AnimatedLoginHero::AnimatedLoginHero(std::string assetDirectory)
    : assetDirectory_(std::move(assetDirectory)) {
  set_hexpand(true);
  set_vexpand(false);
  if (auto accessible = get_accessible()) {
    accessible->set_role(Atk::ROLE_IMAGE);
    accessible->set_name(kLoginSceneLabel);
  }
  if (auto settings = get_settings()) {
    animationsChanged_ = settings->property_gtk_enable_animations().signal_changed().connect(
        [this] { onAnimationsChanged(); });
  }
  animationsOff_ = reducedMotion();
  // Not awaited: the page lays out at once with an empty box, and the scene
  // appears when the pictures are in. A missing one leaves the box empty;
  // the page works the same without it.
  loading_ = Glib::signal_idle().connect([this] {
    auto images = LoginSceneImages::load(assetDirectory_);
    if (images.complete()) {
      images_ = std::move(images);
      updateTicking();
    }
    return false;
  });
}

AnimatedLoginHero::~AnimatedLoginHero() {
  loading_.disconnect();
  animationsChanged_.disconnect();
  window_.Stop();
  stopTicking();
}

bool AnimatedLoginHero::reducedMotion() const {
  auto settings = const_cast<AnimatedLoginHero*>(this)->get_settings();
  return settings && !settings->property_gtk_enable_animations().get_value();
}

double AnimatedLoginHero::sceneTime() const {
  if (animationsOff_ || clockStartMicros_ < 0)
    return 0;
  const double elapsed = static_cast<double>(g_get_monotonic_time() - clockStartMicros_) / 1e6;
  return wrap(elapsed, kLoginSceneLoopSeconds);
}

Gtk::SizeRequestMode AnimatedLoginHero::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void AnimatedLoginHero::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = kLoginSceneWidth;
}

void AnimatedLoginHero::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = kLoginSceneHeight;
}

void AnimatedLoginHero::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                             int& natural) const {
  minimum = natural = static_cast<int>(std::lround(width / kLoginSceneAspect));
}

void AnimatedLoginHero::get_preferred_width_for_height_vfunc(int height, int& minimum,
                                                             int& natural) const {
  minimum = 0;
  natural = static_cast<int>(std::lround(height * kLoginSceneAspect));
}

bool AnimatedLoginHero::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!images_.complete())
    return true;
  // The clock comes into being with the first painted frame.
  if (clockStartMicros_ < 0 && !animationsOff_)
    clockStartMicros_ = g_get_monotonic_time();
  // While the clock ticks, the frame it last asked for; otherwise, and
  // before its first tick, the frame of this moment.
  if (!frame_ || !ticking()) {
    const double t = sceneTime();
    if (!frame_ || frame_->t != t) {
      frame_ = _SceneFrame::at(t);
      shownKey_ = frame_->key();
    }
  }
  _paintScaled(cr, canvas_.render(images_, *frame_), get_allocated_width(), get_allocated_height());
  return true;
}

void AnimatedLoginHero::on_map() {
  Gtk::DrawingArea::on_map();
  window_.Follow(*this, [this] { updateTicking(); });
  updateTicking();
}

void AnimatedLoginHero::on_unmap() {
  window_.Stop();
  stopTicking();
  Gtk::DrawingArea::on_unmap();
}

void AnimatedLoginHero::onAnimationsChanged() {
  const bool off = reducedMotion();
  if (off != animationsOff_) {
    animationsOff_ = off;
    // Off: back to the first frame. On again: the loop starts from 0 with
    // the next frame.
    clockStartMicros_ = -1;
  }
  updateTicking();
}

void AnimatedLoginHero::updateTicking() {
  if (get_mapped() && !window_.hidden() && !animationsOff_ && images_.complete()) {
    startTicking();
  } else {
    stopTicking();
  }
  queue_draw();
}

void AnimatedLoginHero::startTicking() {
  if (tickId_ != 0)
    return;
  // The first draw works out the frame of its own moment.
  frame_.reset();
  // At most 30 frames a second, from a timer rather than the frame clock
  // (which would run its whole cycle 60 times a second), and only frames
  // that show something new: the scene moves in whole scene pixels and
  // 8-bit colours.
  tickId_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFrameIntervalMillis,
      [](gpointer self) -> gboolean {
        auto* hero = static_cast<AnimatedLoginHero*>(self);
        _SceneFrame frame = _SceneFrame::at(hero->sceneTime());
        const std::uint64_t key = frame.key();
        if (key != hero->shownKey_) {
          hero->shownKey_ = key;
          hero->frame_ = std::move(frame);
          hero->queue_draw();
        }
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void AnimatedLoginHero::stopTicking() {
  if (tickId_ == 0)
    return;
  g_source_remove(tickId_);
  tickId_ = 0;
}

}  // namespace tarnivex::client
