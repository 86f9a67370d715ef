// The stepped outline every text field and the main sign-in button share:
// a rectangle whose corners are cut by two square steps, like an enlarged
// pixel-art box. The geometry is a pure function so that the outline can be
// checked point by point; the borders paint onto any cairo context, which
// lets them be drawn and probed on an image surface without a display.
#pragma once

#include <cairomm/context.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tarnivex::client {

// A colour as cairo takes it: straight (not premultiplied) channels in 0…1.
struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  // From #AARRGGBB, the way the brand colours are written down.
  static constexpr Rgba fromArgb(std::uint32_t argb) {
    return Rgba{((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                ((argb >> 24) & 0xFF) / 255.0};
  }
  // Back to #AARRGGBB, each channel rounded to the nearest step.
  std::uint32_t toArgb() const;
  // Channel by channel, t = 0 gives a and t = 1 gives b exactly.
  static Rgba lerp(const Rgba& a, const Rgba& b, double t);

  bool operator==(const Rgba&) const = default;
};

void setSourceRgba(const Cairo::RefPtr<Cairo::Context>& cr, const Rgba& colour);

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double left() const { return x; }
  double top() const { return y; }
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  // Shrunk by `delta` on every side (grown for a negative one).
  Rect deflate(double delta) const {
    return {x + delta, y + delta, width - 2 * delta, height - 2 * delta};
  }

  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// The widths of a border on each side.
struct EdgeInsets {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  static EdgeInsets all(double value) { return {value, value, value, value}; }
  bool operator==(const EdgeInsets&) const = default;
};

enum class BorderStyle { none, solid };

// One side of a border: colour, width, style and where the stroke sits
// relative to the edge (−1 inside, 0 centred on it, 1 outside).
struct BorderSide {
  static constexpr double kAlignInside = -1.0;
  static constexpr double kAlignCenter = 0.0;
  static constexpr double kAlignOutside = 1.0;

  Rgba colour = Rgba::fromArgb(0xFF000000);
  double width = 1.0;
  BorderStyle style = BorderStyle::solid;
  double strokeAlign = kAlignInside;

  // No visible side at all.
  static BorderSide none() {
    return {Rgba::fromArgb(0xFF000000), 0.0, BorderStyle::none, kAlignInside};
  }

  // Width times t (never below 0); a factor of 0 or less also hides it.
  BorderSide scale(double t) const;
  // How far the stroke reaches into the shape: the full width inside,
  // half centred, nothing outside.
  double strokeInset() const { return width * (1 - (1 + strokeAlign) / 2); }
  // Where the centre line of the stroke sits, outward from the edge.
  double strokeOffset() const { return width * strokeAlign / 2; }

  bool operator==(const BorderSide&) const = default;
};

// The closed stepped outline of `rect`, in drawing order. The steps are
// 3 and 6 units whatever the size of the rectangle or the border.
using PixelStepPoints = std::array<Point, 20>;
PixelStepPoints _pixelStepPath(const Rect& rect);

// Appends the outline as a closed sub-path of the current path.
void appendPixelStepPath(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect);

// The text fields' border. The label gap a field asks for is ignored on
// purpose: the stepped outline is always drawn whole.
class PixelStepInputBorder {
 public:
  PixelStepInputBorder() = default;
  explicit PixelStepInputBorder(BorderSide side) : borderSide_(side) {}

  const BorderSide& borderSide() const { return borderSide_; }
  EdgeInsets dimensions() const { return EdgeInsets::all(borderSide_.width); }
  PixelStepPoints outerPath(const Rect& rect) const { return _pixelStepPath(rect); }

  // The field's fill, in the stepped shape.
  void paintInterior(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect,
                     const Rgba& fill) const;
  // The outline itself: nothing for a hidden or zero-width side, else a
  // hard-edged stroke that lies entirely inside `rect`.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect) const;

  PixelStepInputBorder scale(double t) const { return PixelStepInputBorder(borderSide_.scale(t)); }
  PixelStepInputBorder copyWith(std::optional<BorderSide> side = std::nullopt) const {
    return PixelStepInputBorder(side.value_or(borderSide_));
  }

  bool operator==(const PixelStepInputBorder&) const = default;

 private:
  BorderSide borderSide_{};
};

// The buttons' shape: the fill, shadow and clip take the stepped outline.
// The client never gives it a visible side; one would be stroked like the
// text fields' border, at its stroke alignment.
class PixelStepBorder {
 public:
  PixelStepBorder() = default;
  explicit PixelStepBorder(BorderSide side) : side_(side) {}

  const BorderSide& side() const { return side_; }
  EdgeInsets dimensions() const { return EdgeInsets::all(side_.width); }
  PixelStepPoints outerPath(const Rect& rect) const { return _pixelStepPath(rect); }
  PixelStepPoints innerPath(const Rect& rect) const {
    return _pixelStepPath(rect.deflate(side_.strokeInset()));
  }

  void paint(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& rect) const;

  PixelStepBorder scale(double t) const { return PixelStepBorder(side_.scale(t)); }
  PixelStepBorder copyWith(std::optional<BorderSide> side = std::nullopt) const {
    return PixelStepBorder(side.value_or(side_));
  }

  bool operator==(const PixelStepBorder&) const = default;

 private:
  BorderSide side_ = BorderSide::none();
};

}  // namespace tarnivex::client
