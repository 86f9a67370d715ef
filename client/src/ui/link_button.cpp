/*
 * Draws buttons by hand, above all a text link with a soft glow, and holds the blur behind that
 * glow. MakeSoftMask draws a shape into a padded alpha surface and BlurAlpha softens it with three
 * box passes; PaintSoftMask then colours it. LinkButton measures and draws with the same kind of
 * layout, so its requested size fits its text. Its overhang has to cover the widest glow, since
 * SelfDrawnButton widens the clip by that much at each allocation.
 */
#include "ui/link_button.h"

#include <gtkmm/window.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ui/app_theme.h"
#include "ui/fonts.h"

namespace tarnivex::client {

namespace {

// The widths of three box filters whose succession approximates a Gaussian
// of `sigma` (each odd, the first ones one step narrower than the rest).
std::array<int, 3> BoxWidths(double sigma) {
  constexpr int kPasses = 3;
  // The width three equal boxes would need to match the variance of the Gaussian. It is rarely an
  // odd whole number, so the odd widths on either side are mixed. A sigma of 3.96 gives 7.99,
  // hence 7 and 9; narrowOnes comes to 1.6, rounded to 2, and the widths are 7, 7 and 9.
  const double ideal = std::sqrt(12 * sigma * sigma / kPasses + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0)
    --lower;
  const int upper = lower + 2;
  const int narrowOnes = static_cast<int>(std::lround(
      (12 * sigma * sigma - kPasses * lower * lower - 4 * kPasses * lower - 3 * kPasses) /
      (-4.0 * lower - 4)));
  std::array<int, 3> widths{};
  for (int i = 0; i < kPasses; ++i)
    widths[static_cast<std::size_t>(i)] = i < narrowOnes ? lower : upper;
  return widths;
}

// One box pass along a line of `count` values `step` apart; outside the
// line counts as transparent.
void BoxLine(float* values, int count, int step, int radius, std::vector<float>& scratch) {
  scratch.assign(static_cast<std::size_t>(count), 0.0f);
  const float scale = 1.0f / static_cast<float>(2 * radius + 1);
  float sum = 0;
  for (int i = 0; i <= std::min(radius, count - 1); ++i)
    sum += values[i * step];
  for (int i = 0; i < count; ++i) {
    scratch[static_cast<std::size_t>(i)] = sum * scale;
    const int entering = i + radius + 1;
    const int leaving = i - radius;
    if (entering < count)
      sum += values[entering * step];
    if (leaving >= 0)
      sum -= values[leaving * step];
  }
  for (int i = 0; i < count; ++i)
    values[i * step] = scratch[static_cast<std::size_t>(i)];
}

}  // namespace

double BlurSigmaForRadius(double radius) {
  // Zero stays zero, which BlurAlpha takes as leave the shape sharp; a radius of 12 gives about
  // 7.43.
  return radius > 0 ? radius * 0.57735 + 0.5 : 0.0;
}

void BlurAlpha(const Cairo::RefPtr<Cairo::ImageSurface>& surface, double sigma) {
  if (!surface || sigma <= 0)
    return;
  surface->flush();
  const int width = surface->get_width();
  const int height = surface->get_height();
  const int stride = surface->get_stride();
  unsigned char* data = surface->get_data();
  // One byte is read per pixel, so the surface must be A8. Floats carry the values through all
  // passes, so rounding to bytes happens only once, at the end.
  std::vector<float> values(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      values[static_cast<std::size_t>(y * width + x)] = data[y * stride + x];
  std::vector<float> scratch;
  for (const int boxWidth : BoxWidths(sigma)) {
    const int radius = (boxWidth - 1) / 2;
    // A box one pixel wide changes nothing.
    if (radius <= 0)
      continue;
    for (int y = 0; y < height; ++y)
      BoxLine(&values[static_cast<std::size_t>(y * width)], width, 1, radius, scratch);
    for (int x = 0; x < width; ++x)
      BoxLine(&values[static_cast<std::size_t>(x)], height, width, radius, scratch);
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      data[y * stride + x] = static_cast<unsigned char>(
          std::clamp(std::lround(values[static_cast<std::size_t>(y * width + x)]), 0L, 255L));
  surface->mark_dirty();
}

SoftMask MakeSoftMask(int width, int height, double sigma,
                      const std::function<void(const Cairo::RefPtr<Cairo::Context>&)>& shape) {
  SoftMask mask;
  // Room for the blur to fade out on each side: a sigma of 7.43 gives 23, so a 100 × 20 shape gets
  // a 146 × 66 surface.
  mask.pad = static_cast<int>(std::ceil(3 * sigma));
  mask.width = std::max(width, 0);
  mask.height = std::max(height, 0);
  mask.sigma = sigma;
  mask.surface = Cairo::ImageSurface::create(Cairo::FORMAT_A8, mask.width + 2 * mask.pad,
                                             mask.height + 2 * mask.pad);
  auto cr = Cairo::Context::create(mask.surface);
  // Lets `shape` draw from (0, 0) as if there were no padding; PaintSoftMask takes the padding off
  // again.
  cr->translate(mask.pad, mask.pad);
  cr->set_source_rgba(0, 0, 0, 1);
  shape(cr);
  mask.surface->flush();
  BlurAlpha(mask.surface, sigma);
  return mask;
}

void PaintSoftMask(const Cairo::RefPtr<Cairo::Context>& cr, const SoftMask& mask, double x,
                   double y, const Rgba& colour) {
  if (!mask.surface || colour.alpha <= 0)
    return;
  cr->save();
  setSourceRgba(cr, colour);
  cr->mask(mask.surface, x - mask.pad, y - mask.pad);
  cr->restore();
}

// --- SelfDrawnButton -----------------------------------------------------------

SelfDrawnButton::SelfDrawnButton() {
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  // Hover, press and focus change the look.
  signal_state_flags_changed().connect([this](Gtk::StateFlags) { queue_draw(); });
}

bool SelfDrawnButton::hovered() const {
  return IsHovered(*this);
}

bool SelfDrawnButton::keyboardFocused() const {
  return IsKeyboardFocused(*this);
}

void SelfDrawnButton::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::Button::on_hierarchy_changed(previous);
  // The window to follow is known only once the button is in one, and may change when it is moved.
  focusVisible_.Follow(*this);
}

void SelfDrawnButton::on_size_allocate(Gtk::Allocation& allocation) {
  // Goes first, so the clip read below already belongs to the new allocation.
  Gtk::Button::on_size_allocate(allocation);
  if (overhang_ <= 0)
    return;
  // The glow or shadow reaches beyond the allocation: widen the clip so the
  // toolkit neither cuts it off nor leaves it behind when repainting.
  Gtk::Allocation clip = get_clip();
  const int left = std::min(clip.get_x(), allocation.get_x() - overhang_);
  const int top = std::min(clip.get_y(), allocation.get_y() - overhang_);
  const int right = std::max(clip.get_x() + clip.get_width(),
                             allocation.get_x() + allocation.get_width() + overhang_);
  const int bottom = std::max(clip.get_y() + clip.get_height(),
                              allocation.get_y() + allocation.get_height() + overhang_);
  // The edges were merged as coordinates, so they are turned back into a width and a height.
  set_clip(Gtk::Allocation(left, top, right - left, bottom - top));
}

// --- LinkButton --------------------------------------------------------------------

LinkGlow LinkGlowFor(bool hoveredOrKeyboardFocused) {
  // Hover or keyboard focus makes the glow both stronger and wider. The constructor sizes the
  // overhang from this wider one, so the clip need not change with the state.
  return hoveredOrKeyboardFocused ? LinkGlow{0.72, 12} : LinkGlow{0.24, 6};
}

Rgba DisabledContentColour(const BrandPalette& palette) {
  Rgba colour = palette.textPrimary;
  colour.alpha *= 0.38;
  return colour;
}

LinkButton::LinkButton(std::string text, int paddingHorizontal, int paddingVertical,
                       int minimumHeight)
    : paddingHorizontal_(paddingHorizontal),
      paddingVertical_(paddingVertical),
      minimumHeight_(minimumHeight) {
  get_style_context()->add_class("link-button");
  // The widest glow fades out within three sigmas.
  setOverhang(static_cast<int>(std::ceil(3 * BlurSigmaForRadius(LinkGlowFor(true).blurRadius))));
  setText(std::move(text));
}

void LinkButton::setText(std::string text) {
  if (text == text_)
    return;
  text_ = std::move(text);
  get_accessible()->set_name(text_);
  // The preferred size comes from the text, so a redraw alone would leave the old width.
  queue_resize();
}

Rgba LinkButton::textColour() const {
  const BrandPalette palette = PaletteOf(*this);
  return is_sensitive() ? palette.link : DisabledContentColour(palette);
}

Glib::RefPtr<Pango::Layout> LinkButton::MakeLayout() const {
  auto layout = const_cast<LinkButton*>(this)->create_pango_layout(text_);
  Pango::FontDescription font;
  font.set_family(kFontFamilyText);
  // An absolute size is in pixels, so the desktop's font resolution does not scale it as it would
  // a size in points.
  font.set_absolute_size(kFontSize * PANGO_SCALE);
  font.set_weight(static_cast<Pango::Weight>(kFontWeight));
  layout->set_font_description(font);
  return layout;
}

void LinkButton::get_preferred_width_vfunc(int& minimum, int& natural) const {
  int width = 0;
  int height = 0;
  MakeLayout()->get_pixel_size(width, height);
  // Minimum and natural are the same, so the text is never asked to shrink.
  minimum = natural = width + 2 * paddingHorizontal_;
}

void LinkButton::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int width = 0;
  int height = 0;
  MakeLayout()->get_pixel_size(width, height);
  minimum = natural = std::max(minimumHeight_, height + 2 * paddingVertical_);
}

bool LinkButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto layout = MakeLayout();
  int textWidth = 0;
  int textHeight = 0;
  layout->get_pixel_size(textWidth, textHeight);
  // Whole pixels keep the text crisp: 101 wide with a text of 60 gives 20.5, rounded to 21.
  const double x = std::round((get_allocated_width() - textWidth) / 2.0);
  const double y = std::round((get_allocated_height() - textHeight) / 2.0);

  const LinkGlow current = glow();
  const double sigma = BlurSigmaForRadius(current.blurRadius);
  // The glow is the text's own shape, blurred. It is painted before the text, at the same place,
  // so the sharp letters lie on top.
  const SoftMask mask = MakeSoftMask(textWidth, textHeight, sigma, [&](const auto& maskCr) {
    maskCr->move_to(0, 0);
    layout->show_in_cairo_context(maskCr);
  });
  Rgba glowColour = PaletteOf(*this).accent;
  glowColour.alpha *= current.opacity;
  PaintSoftMask(cr, mask, x, y, glowColour);

  setSourceRgba(cr, textColour());
  cr->move_to(x, y);
  layout->show_in_cairo_context(cr);
  // Gtk::Button's own drawing is not called, so no themed background or frame appears.
  return true;
}

}  // namespace tarnivex::client
