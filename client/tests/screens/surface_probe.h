// Reading back what a painter drew on an image surface.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnivex::client::testing {

// A transparent ARGB32 surface of the given size.
inline Cairo::RefPtr<Cairo::ImageSurface> blankSurface(int width, int height) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  cr->set_operator(Cairo::OPERATOR_CLEAR);
  cr->paint();
  surface->flush();
  return surface;
}

// The pixel as #AARRGGBB (premultiplied, as cairo stores it; the same as
// the straight value for opaque pixels).
inline std::uint32_t pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& surface, int x, int y) {
  surface->flush();
  const unsigned char* row =
      surface->get_data() + static_cast<std::ptrdiff_t>(y) * surface->get_stride();
  return reinterpret_cast<const std::uint32_t*>(row)[x];
}

// How many pixels are exactly `argb`.
inline int countPixels(const Cairo::RefPtr<Cairo::ImageSurface>& surface, std::uint32_t argb) {
  int count = 0;
  for (int y = 0; y < surface->get_height(); ++y)
    for (int x = 0; x < surface->get_width(); ++x)
      count += pixelAt(surface, x, y) == argb;
  return count;
}

// Each row of the surface as text: every pixel is looked up in `legend`
// (pixel value → character), '?' for a value the legend does not know.
inline std::vector<std::string> asciiMap(
    const Cairo::RefPtr<Cairo::ImageSurface>& surface,
    const std::vector<std::pair<std::uint32_t, char>>& legend) {
  std::vector<std::string> rows;
  for (int y = 0; y < surface->get_height(); ++y) {
    std::string row;
    for (int x = 0; x < surface->get_width(); ++x) {
      const std::uint32_t pixel = pixelAt(surface, x, y);
      char symbol = '?';
      for (const auto& [value, character] : legend) {
        if (value == pixel) {
          symbol = character;
          break;
        }
      }
      row += symbol;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tarnivex::client::testing
