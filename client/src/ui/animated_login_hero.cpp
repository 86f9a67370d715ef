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

std::array<int, 3> _auroraColumn(double t, int x) {
  const double u = t / kLoginSceneLoopSeconds;
  std::array<double, 3> sum{};
  double weights = 0;
  for (const Band& band : kBands) {
    const double h = wrap(u * band.speed + band.phase, 1.0);
    const double s = h * 3;
    const int k = std::clamp(static_cast<int>(std::floor(s)), 0, 2);
    const double f = (1 - std::cos((s - k) * kPi)) / 2;
    const double w = std::exp(-std::pow((x - band.centre) / 27, 2));
    weights += w;
    for (std::size_t c = 0; c < 3; ++c) {
      const double from = kRamp[static_cast<std::size_t>(k)][c];
      const double to = kRamp[static_cast<std::size_t>(k) + 1][c];
      sum[c] += w * (from + (to - from) * f);
    }
  }
  std::array<int, 3> colour{};
  for (std::size_t c = 0; c < 3; ++c)
    colour[c] = static_cast<int>(std::round(sum[c] / weights));
  return colour;
}

void _pixel(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, int w, int h,
            const Rgba& colour, double opacity) {
  fill(cr,
       {static_cast<int>(std::round(x)), static_cast<int>(std::round(y)), w, h, colour, opacity});
}

_LoginScenePainter::_LoginScenePainter(LoginSceneImages images, double t)
    : images_(std::move(images)), t_(wrap(t, kLoginSceneLoopSeconds)) {}

void _LoginScenePainter::_drawColorField(const Cairo::RefPtr<Cairo::Context>& cr,
                                         const Cairo::RefPtr<Cairo::Surface>& mask, double t) {
  // Each column has one colour: the 320 colours go into one row, repeated
  // down the scene and shown through the mask. One masked paint instead of
  // a fill per column keeps a frame cheap.
  auto row = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, kLoginSceneWidth, 1);
  auto* pixels = reinterpret_cast<std::uint32_t*>(row->get_data());
  for (int x = 0; x < kLoginSceneWidth; ++x) {
    const auto colour = _auroraColumn(t, x);
    pixels[x] = 0xFF000000u | (static_cast<std::uint32_t>(colour[0]) << 16) |
                (static_cast<std::uint32_t>(colour[1]) << 8) | colour[2];
  }
  row->mark_dirty();
  auto field = Cairo::SurfacePattern::create(row);
  field->set_extend(Cairo::EXTEND_REPEAT);
  field->set_filter(Cairo::FILTER_NEAREST);
  cr->save();
  cr->set_source(field);
  cr->mask(mask, 0, 0);
  cr->restore();
}

void _LoginScenePainter::_drawStars(const Cairo::RefPtr<Cairo::Context>& cr, double t) {
  for (const ScenePixel& pixel : _starPixels(t))
    fill(cr, pixel);
}

void _LoginScenePainter::_drawScarf(const Cairo::RefPtr<Cairo::Context>& cr, double t) {
  for (const ScenePixel& pixel : _scarfPixels(t))
    fill(cr, pixel);
}

void _LoginScenePainter::_drawSkerrow(const Cairo::RefPtr<Cairo::Context>& cr, double t) const {
  const int pose = _pose(t);
  const int row = _blinkRow(t);
  cr->save();
  cr->rectangle(122, 50, 100, 105);
  cr->clip();
  cr->set_source(_atlas(), 122 - pose * 100, 50 - row * 105);
  auto pattern = cr->get_source();
  Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(pattern)->set_filter(Cairo::FILTER_NEAREST);
  cr->paint();
  cr->restore();
}

void _LoginScenePainter::_drawVapor(const Cairo::RefPtr<Cairo::Context>& cr, double t) {
  for (const ScenePixel& pixel : _vaporPixels(t))
    fill(cr, pixel);
}

Cairo::RefPtr<Cairo::ImageSurface> _LoginScenePainter::renderScene() const {
  if (!images_.complete())
    return {};
  auto scene =
      Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kLoginSceneWidth, kLoginSceneHeight);
  auto cr = Cairo::Context::create(scene);
  // Every rectangle sits on whole scene pixels, so nothing needs blending
  // at its edges. The new surface is clear, so the layers go straight onto
  // it and the edge mask then cuts the whole.
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
  drawImage(cr, images_.background);
  _drawColorField(cr, images_.auroraMask, t_);
  _drawColorField(cr, images_.reflectionMask, t_);
  _drawStars(cr, t_);
  _drawScarf(cr, t_);
  _drawSkerrow(cr, t_);
  _drawVapor(cr, t_);
  drawImage(cr, images_.edgeMask, Cairo::OPERATOR_DEST_IN);
  scene->flush();
  return scene;
}

void _LoginScenePainter::paint(const Cairo::RefPtr<Cairo::Context>& cr, double width,
                               double height) const {
  if (width <= 0 || height <= 0)
    return;
  auto scene = renderScene();
  if (!scene)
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

std::uint64_t _sceneFrameKey(double t) {
  FrameDigest digest;
  digest.Add(_pose(t));
  digest.Add(_blinkRow(t));
  digest.Add(_starPixels(t));
  digest.Add(_scarfPixels(t));
  digest.Add(_vaporPixels(t));
  for (int x = 0; x < kLoginSceneWidth; ++x) {
    const auto colour = _auroraColumn(t, x);
    digest.Add((colour[0] << 16) | (colour[1] << 8) | colour[2]);
  }
  return digest.value();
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
  _LoginScenePainter(images_, sceneTime()).paint(cr, get_allocated_width(), get_allocated_height());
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
  // At most 30 frames a second, from a timer rather than the frame clock
  // (which would run its whole cycle 60 times a second), and only frames
  // that show something new: the scene moves in whole scene pixels and
  // 8-bit colours.
  tickId_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFrameIntervalMillis,
      [](gpointer self) -> gboolean {
        auto* hero = static_cast<AnimatedLoginHero*>(self);
        const std::uint64_t key = _sceneFrameKey(hero->sceneTime());
        if (key != hero->shownKey_) {
          hero->shownKey_ = key;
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
