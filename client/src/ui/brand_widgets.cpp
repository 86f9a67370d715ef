#include "ui/brand_widgets.h"

#include <gdk/gdk.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <cmath>
#include <cstdint>
#include <string_view>

namespace tarnivex::client {

namespace {

constexpr std::string_view kResourceScheme = "resource://";
constexpr double kSkerrowDriftUnits = 3.0;
constexpr double kSkerrowAlignY = 0.68;
const Rgba kSkerrowShade = Rgba::fromArgb(0xFF070D2B);

}  // namespace

const BrandPalette& BrandPalette::light() {
  static const BrandPalette palette(
      Rgba::fromArgb(0xFF0B193E), Rgba::fromArgb(0xFFFFFFFF), Rgba::fromArgb(0xFFEDF2F5),
      Rgba::fromArgb(0xFF00CDE5), Rgba::fromArgb(0xFF006A75), Rgba::fromArgb(0xFF7658C7),
      Rgba::fromArgb(0xFF0B193E), Rgba::fromArgb(0xFF536574), Rgba::fromArgb(0xFFF8F6F0));
  return palette;
}

const BrandPalette& BrandPalette::dark() {
  static const BrandPalette palette(
      Rgba::fromArgb(0xFF070D2B), Rgba::fromArgb(0xFF111A3C), Rgba::fromArgb(0xFF182348),
      Rgba::fromArgb(0xFF00CDE5), Rgba::fromArgb(0xFF00CDE5), Rgba::fromArgb(0xFF9C79FF),
      Rgba::fromArgb(0xFFF4F5FF), Rgba::fromArgb(0xFFBAC4E5), Rgba::fromArgb(0xFF070D2B));
  return palette;
}

BrandPalette BrandPalette::of(const BrandThemeData& theme) {
  for (const auto& extension : theme.extensions) {
    if (const auto* palette = dynamic_cast<const BrandPalette*>(extension.get())) {
      return *palette;
    }
  }
  return theme.brightness == Brightness::dark ? dark() : light();
}

BrandPalette BrandPalette::lerp(const ThemeExtension* other, double t) const {
  const auto* to = dynamic_cast<const BrandPalette*>(other);
  if (to == nullptr) {
    return *this;
  }
  return BrandPalette(
      Rgba::lerp(onAccent, to->onAccent, t), Rgba::lerp(surface, to->surface, t),
      Rgba::lerp(surfaceMuted, to->surfaceMuted, t), Rgba::lerp(accent, to->accent, t),
      Rgba::lerp(link, to->link, t), Rgba::lerp(outline, to->outline, t),
      Rgba::lerp(textPrimary, to->textPrimary, t), Rgba::lerp(textMuted, to->textMuted, t),
      Rgba::lerp(background, to->background, t));
}

const char* brandHorizontalAsset(const BrandThemeData& theme) {
  return theme.brightness == Brightness::dark ? kBrandLogoDark : kBrandLogoLight;
}

namespace {

// The pixbuf's straight RGB(A) bytes as cairo's premultiplied native-endian
// ARGB32. GDK's own converter wants a display for its screen, which a
// painter on an image surface has no need of.
Cairo::RefPtr<Cairo::Surface> pixbufToSurface(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool hasAlpha = gdk_pixbuf_get_has_alpha(pixbuf) != 0;
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < (hasAlpha ? 4 : 3)) {
    return {};
  }
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  surface->flush();
  const int sourceStride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
  unsigned char* target = surface->get_data();
  for (int y = 0; y < height; ++y) {
    const guchar* in = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
    auto* out = reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(y) *
                                                              surface->get_stride());
    for (int x = 0; x < width; ++x, in += channels) {
      const std::uint32_t alpha = hasAlpha ? in[3] : 0xFF;
      // Rounded premultiplication, as cairo does it.
      const auto premultiply = [alpha](std::uint32_t channel) {
        return (channel * alpha + 127) / 255;
      };
      out[x] = (alpha << 24) | (premultiply(in[0]) << 16) | (premultiply(in[1]) << 8) |
               premultiply(in[2]);
    }
  }
  surface->mark_dirty();
  return surface;
}

}  // namespace

Cairo::RefPtr<Cairo::Surface> loadBrandPicture(const std::string& path) {
  // The C loaders, so that painting works before (or without) any toolkit
  // initialisation, as on an image surface in a test or a benchmark.
  GError* error = nullptr;
  GdkPixbuf* pixbuf =
      std::string_view(path).starts_with(kResourceScheme)
          ? gdk_pixbuf_new_from_resource(path.c_str() + kResourceScheme.size(), &error)
          : gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    // A missing picture leaves the banner empty rather than stopping the
    // page; the artwork ships with the application, so this is a packaging
    // fault the screenshots show.
    g_clear_error(&error);
    return {};
  }
  // Converted once here; every frame then only translates it.
  auto surface = pixbufToSurface(pixbuf);
  g_object_unref(pixbuf);
  return surface;
}

double skerrowMotionValue(double secondsSinceStart) {
  const double phase = std::fmod(secondsSinceStart, kSkerrowPeriodSeconds);
  return (phase < 0 ? phase + kSkerrowPeriodSeconds : phase) / kSkerrowPeriodSeconds;
}

double skerrowDrift(double motionValue, bool reducedMotion) {
  return reducedMotion ? 0.0 : (2 * motionValue - 1) * kSkerrowDriftUnits;
}

namespace {

// The picture's size in its own pixels; pictures are decoded into image
// surfaces, so no other kind needs measuring.
bool pictureSize(const Cairo::RefPtr<Cairo::Surface>& picture, double& width, double& height) {
  cairo_surface_t* raw = picture->cobj();
  if (cairo_surface_get_type(raw) != CAIRO_SURFACE_TYPE_IMAGE) {
    return false;
  }
  width = cairo_image_surface_get_width(raw);
  height = cairo_image_surface_get_height(raw);
  return width > 0 && height > 0;
}

}  // namespace

void paintSkerrowPicture(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                         const Cairo::RefPtr<Cairo::Surface>& picture, double dx) {
  double pictureWidth = 0;
  double pictureHeight = 0;
  if (!picture || width <= 0 || height <= 0 || !pictureSize(picture, pictureWidth, pictureHeight)) {
    return;
  }
  // Cover: the larger of the two scales, so the box is filled and the
  // overflow cropped; the alignment places the crop.
  const double scale = std::max(width / pictureWidth, height / pictureHeight);
  const double drawnWidth = pictureWidth * scale;
  const double drawnHeight = pictureHeight * scale;
  const double left = (width - drawnWidth) / 2 + dx;
  const double top = (height - drawnHeight) / 2 * (1 + kSkerrowAlignY);

  cr->save();
  cr->rectangle(0, 0, width, height);
  cr->clip();
  cr->translate(left, top);
  cr->scale(scale, scale);
  cr->set_source(picture, 0, 0);
  auto pattern = cr->get_source();
  cairo_pattern_set_filter(pattern->cobj(), CAIRO_FILTER_NEAREST);
  cr->rectangle(0, 0, pictureWidth, pictureHeight);
  cr->fill();
  cr->restore();
}

void paintSkerrowHero(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                      const Cairo::RefPtr<Cairo::Surface>& picture, double dx) {
  if (!picture || width <= 0 || height <= 0) {
    return;
  }
  paintSkerrowPicture(cr, width, height, picture, dx);
  // The night shade keeps the title bar legible over the picture and the
  // page text legible under it.
  auto shade = Cairo::LinearGradient::create(0, 0, 0, height);
  shade->add_color_stop_rgba(0.0, kSkerrowShade.red, kSkerrowShade.green, kSkerrowShade.blue, 0.18);
  shade->add_color_stop_rgba(0.5, kSkerrowShade.red, kSkerrowShade.green, kSkerrowShade.blue, 0.05);
  shade->add_color_stop_rgba(1.0, kSkerrowShade.red, kSkerrowShade.green, kSkerrowShade.blue, 0.78);
  cr->save();
  cr->rectangle(0, 0, width, height);
  cr->set_source(shade);
  cr->fill();
  cr->restore();
}

SkerrowHero::SkerrowHero(int height, const std::string& picturePath)
    : picture_(loadBrandPicture(picturePath)) {
  set_size_request(-1, height);
  set_hexpand(true);
  set_vexpand(false);
  // Decorative: nothing here for assistive technologies to announce.
  get_accessible()->set_role(Atk::ROLE_FILLER);
  if (auto settings = get_settings()) {
    animationsChanged_ = settings->property_gtk_enable_animations().signal_changed().connect(
        [this] { updateTicking(); });
  }
}

SkerrowHero::~SkerrowHero() {
  animationsChanged_.disconnect();
  window_.Stop();
  stopTicking();
}

bool SkerrowHero::reducedMotion() const {
  auto settings = const_cast<SkerrowHero*>(this)->get_settings();
  return settings && !settings->property_gtk_enable_animations().get_value();
}

double SkerrowHero::nowSeconds() const {
  if (startMicros_ < 0) {
    return 0;
  }
  return static_cast<double>(g_get_monotonic_time() - startMicros_) / 1e6;
}

double SkerrowHero::motionValue() const {
  return skerrowMotionValue(nowSeconds());
}

double SkerrowHero::drift() const {
  return skerrowDrift(motionValue(), reducedMotion());
}

bool SkerrowHero::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  paintSkerrowHero(cr, get_allocated_width(), get_allocated_height(), picture_, drift());
  return true;
}

void SkerrowHero::on_map() {
  Gtk::DrawingArea::on_map();
  if (startMicros_ < 0) {
    startMicros_ = g_get_monotonic_time();
  }
  window_.Follow(*this, [this] { updateTicking(); });
  updateTicking();
}

void SkerrowHero::on_unmap() {
  window_.Stop();
  stopTicking();
  Gtk::DrawingArea::on_unmap();
}

void SkerrowHero::updateTicking() {
  if (get_mapped() && !window_.hidden() && !reducedMotion() && picture_) {
    startTicking();
  } else {
    stopTicking();
  }
  // A switch of the setting moves the picture back to the centre (or away
  // from it) at once, not on the next tick.
  queue_draw();
}

void SkerrowHero::startTicking() {
  if (tickId_ != 0) {
    return;
  }
  // Six units in nine seconds: a look ten times a second from a timer (not
  // the frame clock's 60), and a new frame once the picture has moved by a
  // quarter of a unit.
  tickId_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCheckIntervalMillis,
      [](gpointer self) -> gboolean {
        auto* hero = static_cast<SkerrowHero*>(self);
        const long step = std::lround(hero->drift() * 4);
        if (step != hero->shownDriftStep_) {
          hero->shownDriftStep_ = step;
          hero->queue_draw();
        }
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void SkerrowHero::stopTicking() {
  if (tickId_ == 0) {
    return;
  }
  g_source_remove(tickId_);
  tickId_ = 0;
}

}  // namespace tarnivex::client
