// tarnivex_icon_theme ICON_PNG OUTPUT_DIR ICON_NAME: puts the square
// application icon of the artwork into a hicolor theme tree under
// OUTPUT_DIR:
//   <N>x<N>/apps/ICON_NAME.png for every size below, scaled nearest-neighbour
//     so the pixel art keeps hard edges at every size;
//   scalable/apps/ICON_NAME-symbolic.svg, one square per light art pixel
//     (the mascot's head and scarf; the dark tile and the eyes stay empty),
//     which the desktop recolours like any symbolic icon.
// The output depends only on the input file, so the packages are
// reproducible.
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sizes the desktop asks for most, from the panel to the software centre.
// Only halves and whole multiples of the 32-pixel art: anything between
// would give art pixels of unequal widths.
constexpr int kSizes[] = {16, 32, 64, 128, 256, 512};

// An art pixel counts as "drawn" in the symbolic icon when it is opaque and
// brighter than the brand's navies (their luma is below 0.12; the lightest
// drawn ink, the dark teal, is about 0.3).
constexpr double kSymbolicLumaThreshold = 0.2;

bool fail(const std::string& message) {
  std::fprintf(stderr, "tarnivex_icon_theme: %s\n", message.c_str());
  return false;
}

bool writeScaled(cairo_surface_t* art, int size, const fs::path& file) {
  const int art_size = cairo_image_surface_get_width(art);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(out);
  cairo_scale(cr, static_cast<double>(size) / art_size, static_cast<double>(size) / art_size);
  cairo_set_source_surface(cr, art, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const cairo_status_t status = cairo_surface_write_to_png(out, file.c_str());
  cairo_surface_destroy(out);
  if (ec || status != CAIRO_STATUS_SUCCESS) {
    return fail(file.string() + ": " + (ec ? ec.message() : cairo_status_to_string(status)));
  }
  return true;
}

bool writeSymbolic(cairo_surface_t* art, const fs::path& file) {
  const int size = cairo_image_surface_get_width(art);
  const int stride = cairo_image_surface_get_stride(art);
  const unsigned char* data = cairo_image_surface_get_data(art);
  auto drawn = [&](int x, int y) {
    const std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(
        data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4);
    if ((px >> 24) != 0xFF) {
      return false;
    }
    const double luma =
        (0.299 * ((px >> 16) & 0xFF) + 0.587 * ((px >> 8) & 0xFF) + 0.114 * (px & 0xFF)) / 255.0;
    return luma > kSymbolicLumaThreshold;
  };
  // One rectangle per horizontal run of drawn pixels keeps the file small.
  std::string path;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size;) {
      if (!drawn(x, y)) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < size && drawn(x, y)) {
        ++x;
      }
      path += "M" + std::to_string(start) + "," + std::to_string(y) + "h" +
              std::to_string(x - start) + "v1h-" + std::to_string(x - start) + "z";
    }
  }
  if (path.empty()) {
    return fail("the icon has no light pixels for its symbolic variant");
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file);
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 "
      << size << " " << size << "\">\n"
      << "  <path fill=\"#2e3436\" d=\"" << path << "\"/>\n"
      << "</svg>\n";
  out.close();
  if (ec || !out) {
    return fail(file.string() + ": cannot write");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ICON_PNG OUTPUT_DIR ICON_NAME\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[2];
  const std::string name = argv[3];
  cairo_surface_t* loaded = cairo_image_surface_create_from_png(argv[1]);
  if (cairo_surface_status(loaded) != CAIRO_STATUS_SUCCESS) {
    fail(std::string(argv[1]) + ": " + cairo_status_to_string(cairo_surface_status(loaded)));
    cairo_surface_destroy(loaded);
    return 1;
  }
  const int width = cairo_image_surface_get_width(loaded);
  if (width != cairo_image_surface_get_height(loaded) || width != 32) {
    fail(std::string(argv[1]) + " is not the 32 x 32 application icon");
    cairo_surface_destroy(loaded);
    return 1;
  }
  // The reader may hand back RGB24 for a file without transparency; work
  // on ARGB32 so the symbolic pass reads alpha the same way every time.
  cairo_surface_t* art = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, width);
  cairo_t* cr = cairo_create(art);
  cairo_set_source_surface(cr, loaded, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(loaded);
  cairo_surface_flush(art);

  bool ok = true;
  for (int size : kSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    ok = writeScaled(art, size, root / folder / "apps" / (name + ".png")) && ok;
  }
  ok = writeSymbolic(art, root / "scalable" / "apps" / (name + "-symbolic.svg")) && ok;
  cairo_surface_destroy(art);
  return ok ? 0 : 1;
}
