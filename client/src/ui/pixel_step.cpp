/*
 * Computes a twenty-point stepped outline and paints it with cairo, along with the colour and
 * border-side arithmetic this needs. Both border classes skip hidden sides, move the rectangle's
 * edges to the stroke's centre line and hand it to strokeStepped. Filling traces the same outline
 * on the rectangle as given.
 */
#include "ui/pixel_step.h"

#include <algorithm>
#include <cmath>

namespace tarnivex::client {

namespace {

constexpr double kStep = 3.0;
constexpr double kCut = 6.0;

std::uint32_t channel(double value) {
  // Clamping first keeps an out-of-range value from spilling into a neighbouring byte in toArgb;
  // 0.5 gives 127.5 and rounds to 128.
  return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

double lerpDouble(double a, double b, double t) {
  return a + (b - a) * t;
}

// A stroke with hard pixel edges: the stepped outline is pixel art, and
// smoothing would blur every step into a grey ramp.
void strokeStepped(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& centreLine,
                   const BorderSide& side) {
  cr->save();
  // cairo's save does not cover the path, so one left over would be stroked too.
  cr->begin_new_path();
  appendPixelStepPath(cr, centreLine);
  setSourceRgba(cr, side.colour);
  cr->set_line_width(side.width);
  cr->set_line_join(Cairo::LINE_JOIN_MITER);
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
  cr->stroke();
  cr->restore();
}

bool visible(const BorderSide& side) {
  return side.style != BorderStyle::none && side.width > 0;
}

}  // namespace

std::uint32_t Rgba::toArgb() const {
  return (channel(alpha) << 24) | (channel(red) << 16) | (channel(green) << 8) | channel(blue);
}

Rgba Rgba::lerp(const Rgba& a, const Rgba& b, double t) {
  if (t == 0) {
    return a;
  }
  if (t == 1) {
    return b;
  }
  // Outside 0 to 1 the colour channels extrapolate; alpha alone is clamped.
  return Rgba{lerpDouble(a.red, b.red, t), lerpDouble(a.green, b.green, t),
              lerpDouble(a.blue, b.blue, t), std::clamp(lerpDouble(a.alpha, b.alpha, t), 0.0, 1.0)};
}

void setSourceRgba(const Cairo::RefPtr<Cairo::Context>& cr, const Rgba& colour) {
  cr->set_source_rgba(colour.red, colour.green, colour.blue, colour.alpha);
}

BorderSide BorderSide::scale(double t) const {
  BorderSide scaled = *this;
  scaled.width = std::max(0.0, width * t);
  if (t <= 0) {
    scaled.style = BorderStyle::none;
  }
  return scaled;
}

// Runs clockwise on screen from the left end of the top edge. For a 20 × 20 rectangle at the
// origin the top right corner is (14, 0), (14, 3), (17, 3), (17, 6), (20, 6). Opposite corners
// stay apart from 12 units a side, twice the cut.
PixelStepPoints _pixelStepPath(const Rect& rect) {
  const double l = rect.left();
  const double t = rect.top();
  const double r = rect.right();
  const double b = rect.bottom();
  return {{
      {l + kCut, t},          {r - kCut, t},          {r - kCut, t + kStep},
      {r - kStep, t + kStep}, {r - kStep, t + kCut},  {r, t + kCut},
      {r, b - kCut},          {r - kStep, b - kCut},  {r - kStep, b - kStep},
      {r - kCut, b - kStep},  {r - kCut, b},          {l + kCut, b},
      {l + kCut, b - kStep},  {l + kStep, b - kStep}, {l + kStep, b - kCut},
      {l, b - kCut},          {l, t + kCut},          {l + kStep, t + kCut},
      {l + kStep, t + kStep}, {l + kCut, t + kStep},
  }};
}

void appendPixelStepPath(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect) {
  const PixelStepPoints points = _pixelStepPath(rect);
  cr->move_to(points.front().x, points.front().y);
  for (std::size_t i = 1; i < points.size(); ++i) {
    cr->line_to(points[i].x, points[i].y);
  }
  cr->close_path();
}

void PixelStepInputBorder::paintInterior(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect,
                                         const Rgba& fill) const {
  cr->save();
  cr->begin_new_path();
  appendPixelStepPath(cr, rect);
  setSourceRgba(cr, fill);
  cr->fill();
  cr->restore();
}

void PixelStepInputBorder::paint(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect) const {
  if (!visible(borderSide_)) {
    return;
  }
  // Half the width inward keeps the stroke inside: at 2 wide the centre line sits 1 in and the
  // stroke covers 0 to 2.
  strokeStepped(cr, rect.deflate(borderSide_.width / 2), borderSide_);
}

void PixelStepBorder::paint(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect) const {
  if (!visible(side_)) {
    return;
  }
  // A positive offset grows the rectangle: 4 wide and aligned outside, the centre line lies 2
  // beyond the edge.
  strokeStepped(cr, rect.deflate(-side_.strokeOffset()), side_);
}

}  // namespace tarnivex::client
