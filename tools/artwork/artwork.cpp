#include "artwork.h"

#include <cairo.h>

#include <array>
#include <stdexcept>
#include <system_error>

#include "maps.h"

namespace tarnivex::artwork {
namespace {

using maps::Map;

// The brand's navies, accents, whites and greys; nothing else reaches a
// file, so every picture sits on the themes' own colours.
struct Ink {
  char key;
  std::uint32_t argb;
};
constexpr std::array kInks{
    Ink{'K', 0xFF070D2B}, Ink{'N', 0xFF0B193E}, Ink{'M', 0xFF111A3C}, Ink{'D', 0xFF182348},
    Ink{'C', 0xFF00CDE5}, Ink{'T', 0xFF006A75}, Ink{'V', 0xFF7658C7}, Ink{'v', 0xFF9C79FF},
    Ink{'w', 0xFFF4F5FF}, Ink{'W', 0xFFFFFFFF}, Ink{'e', 0xFFEDF2F5}, Ink{'g', 0xFF536574},
    Ink{'b', 0xFFBAC4E5}, Ink{'s', 0xFFF8F6F0},
};
constexpr std::uint32_t kClear = 0;
// Masks only matter through their alpha; opaque white keeps them visible
// when someone opens the file.
constexpr char kMaskOpaque = '#';

std::uint32_t inkOf(char key) {
  if (key == '.') {
    return kClear;
  }
  if (key == kMaskOpaque) {
    return 0xFFFFFFFF;
  }
  for (const Ink& ink : kInks) {
    if (ink.key == key) {
      return ink.argb;
    }
  }
  throw std::invalid_argument(std::string("no ink for '") + key + "'");
}

// Art pixels before scaling: ARGB values, row by row.
struct Canvas {
  int width;
  int height;
  std::vector<std::uint32_t> px;

  Canvas(int w, int h) : width(w), height(h), px(static_cast<std::size_t>(w) * h, kClear) {}
  std::uint32_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * width + x]; }
  std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

void checkSize(const Map& map, int width, int height, const char* name) {
  bool ok = static_cast<int>(map.size()) == height;
  for (std::string_view row : map) {
    ok = ok && static_cast<int>(row.size()) == width;
  }
  if (!ok) {
    throw std::logic_error(std::string("pixel map ") + name + " is not " + std::to_string(width) +
                           " x " + std::to_string(height));
  }
}

// Lays `map` over `canvas` with its top left at (x0, y0), each map pixel
// becoming a scale × scale block; '.' leaves what is below, anything
// falling off the canvas is dropped.
void lay(Canvas& canvas, const Map& map, int x0, int y0, int scale = 1) {
  for (int my = 0; my < static_cast<int>(map.size()); ++my) {
    for (int mx = 0; mx < static_cast<int>(map[my].size()); ++mx) {
      if (map[my][mx] == '.') {
        continue;
      }
      const std::uint32_t ink = inkOf(map[my][mx]);
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          const int x = x0 + mx * scale + dx;
          const int y = y0 + my * scale + dy;
          if (x >= 0 && y >= 0 && x < canvas.width && y < canvas.height) {
            canvas.at(x, y) = ink;
          }
        }
      }
    }
  }
}

Canvas fromMap(const Map& map, int width, int height, const char* name, int scale) {
  checkSize(map, width, height, name);
  Canvas canvas(width * scale, height * scale);
  lay(canvas, map, 0, 0, scale);
  return canvas;
}

Picture finish(std::string path, Canvas canvas) {
  return Picture{std::move(path), canvas.width, canvas.height, std::move(canvas.px)};
}

// Skerrow's reference points in the art map (x2 plus a one-row drop in a
// cell): the eye's corner, and the first cell row that stays put when the
// head lifts, the scarf's top edge where the scene's scarf leaves the neck.
constexpr int kEyeX = 30;
constexpr int kEyeY = 10;
constexpr int kCellW = 100;
constexpr int kCellH = 105;
constexpr int kNeckRow = 41;
// How far each breathing pose raises the head, in cell pixels; the scene
// moves the breath's puffs by the same amounts.
constexpr std::array<int, 6> kLift{0, 1, 4, 2, 0, 0};

Canvas skerrowCell(int pose, int eyeRow) {
  static const std::array<const Map*, 3> eyes{&maps::kEyesOpen, &maps::kEyesHalf,
                                              &maps::kEyesClosed};
  checkSize(maps::kSkerrow, 50, 52, "kSkerrow");
  Canvas art(50, 52);
  lay(art, maps::kSkerrow, 0, 0);
  lay(art, *eyes.at(eyeRow), kEyeX, kEyeY);

  Canvas rest(kCellW, kCellH);
  for (int y = 0; y < art.height; ++y) {
    for (int x = 0; x < art.width; ++x) {
      for (int d = 0; d < 4; ++d) {
        rest.at(2 * x + d % 2, 1 + 2 * y + d / 2) = art.at(x, y);
      }
    }
  }
  // The head rises by stretching the neck: rows above the scarf move up
  // and the last neck row repeats into the gap, so the outline stays shut.
  const int lift = kLift.at(pose);
  Canvas cell = rest;
  for (int y = 0; y < kNeckRow; ++y) {
    const int from = y + lift < kNeckRow ? y + lift : kNeckRow - 1;
    for (int x = 0; x < kCellW; ++x) {
      cell.at(x, y) = rest.at(x, from);
    }
  }
  return cell;
}

Picture idleAtlas() {
  Canvas atlas(6 * kCellW, 3 * kCellH);
  for (int row = 0; row < 3; ++row) {
    for (int pose = 0; pose < 6; ++pose) {
      const Canvas cell = skerrowCell(pose, row);
      for (int y = 0; y < kCellH; ++y) {
        for (int x = 0; x < kCellW; ++x) {
          atlas.at(pose * kCellW + x, row * kCellH + y) = cell.at(x, y);
        }
      }
    }
  }
  return finish("login_animation/idle-atlas.png", std::move(atlas));
}

Picture wordmark(const char* path, char ink, char accent) {
  Canvas art(86, 24);
  constexpr std::string_view kWord = "TARNIVEX";
  constexpr int kGap = 2;
  int total = -kGap;
  std::vector<const maps::Glyph*> glyphs;
  for (char letter : kWord) {
    for (const maps::Glyph& glyph : maps::kLetters) {
      if (glyph.letter == letter) {
        glyphs.push_back(&glyph);
      }
    }
  }
  for (const maps::Glyph* glyph : glyphs) {
    checkSize(glyph->rows, static_cast<int>(glyph->rows.front().size()), 12, "letter");
    total += static_cast<int>(glyph->rows.front().size()) + kGap;
  }
  int x = (art.width - total) / 2;
  for (const maps::Glyph* glyph : glyphs) {
    Map inked;
    std::vector<std::string> rows;
    for (std::string_view row : glyph->rows) {
      std::string line(row);
      for (char& c : line) {
        c = c == '#' ? ink : '.';
      }
      rows.push_back(std::move(line));
    }
    for (const std::string& row : rows) {
      inked.push_back(row);
    }
    lay(art, inked, x, 4);
    x += static_cast<int>(glyph->rows.front().size()) + kGap;
  }
  // An accent bar under the word, its ends stepped like the page outlines.
  const int left = (art.width - total) / 2;
  const int right = left + total - 1;
  for (int bx = left + 2; bx <= right - 2; ++bx) {
    art.at(bx, 18) = inkOf(accent);
  }
  for (int bx = left; bx <= right; ++bx) {
    art.at(bx, 19) = inkOf(accent);
  }
  Canvas scaled(art.width * 2, art.height * 2);
  for (int y = 0; y < scaled.height; ++y) {
    for (int sx = 0; sx < scaled.width; ++sx) {
      scaled.at(sx, y) = art.at(sx / 2, y / 2);
    }
  }
  return finish(path, std::move(scaled));
}

Picture banner() {
  checkSize(maps::kBanner, 160, 60, "kBanner");
  Canvas art(160, 60);
  lay(art, maps::kBanner, 0, 0);
  // Centred on the picture's middle (art column 80), feet on the snow.
  lay(art, maps::kSkerrow, 58, 4);
  lay(art, maps::kEyesOpen, 58 + kEyeX, 4 + kEyeY);
  Canvas scaled(art.width * 4, art.height * 4);
  for (int y = 0; y < scaled.height; ++y) {
    for (int x = 0; x < scaled.width; ++x) {
      scaled.at(x, y) = art.at(x / 4, y / 4);
    }
  }
  return finish("brand/arctic-skerrow.png", std::move(scaled));
}

Picture appIcon() {
  Canvas icon = fromMap(maps::kIconTile, 32, 32, "kIconTile", 1);
  // Skerrow's head and scarf: art columns 14-41, rows 3-25.
  Map head;
  for (int y = 3; y <= 25; ++y) {
    head.push_back(maps::kSkerrow.at(y).substr(14, 28));
  }
  lay(icon, head, 2, 4);
  lay(icon, maps::kEyesOpen, 2 + kEyeX - 14, 4 + kEyeY - 3);
  return finish("brand/tarnivex-app-icon.png", std::move(icon));
}

}  // namespace

const std::vector<std::uint32_t>& palette() {
  static const std::vector<std::uint32_t> colours = [] {
    std::vector<std::uint32_t> out;
    for (const Ink& ink : kInks) {
      out.push_back(ink.argb);
    }
    return out;
  }();
  return colours;
}

std::vector<Picture> drawAll() {
  std::vector<Picture> out;
  out.push_back(finish("login_animation/background.png",
                       fromMap(maps::kSceneBackground, 80, 50, "kSceneBackground", 4)));
  out.push_back(finish("login_animation/aurora-mask.png",
                       fromMap(maps::kAuroraMask, 80, 50, "kAuroraMask", 4)));
  out.push_back(finish("login_animation/reflection-mask.png",
                       fromMap(maps::kReflectionMask, 80, 50, "kReflectionMask", 4)));
  out.push_back(
      finish("login_animation/edge-mask.png", fromMap(maps::kEdgeMask, 80, 50, "kEdgeMask", 4)));
  out.push_back(idleAtlas());
  // Dark ink for light themes, light ink for dark ones.
  out.push_back(wordmark("brand/tarnivex-horizontal-light.png", 'N', 'T'));
  out.push_back(wordmark("brand/tarnivex-horizontal-dark.png", 'w', 'C'));
  out.push_back(banner());
  out.push_back(appIcon());
  return out;
}

bool writePng(const Picture& picture, const std::filesystem::path& root, std::string* error) {
  const std::filesystem::path file = root / picture.path;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    *error = file.parent_path().string() + ": " + ec.message();
    return false;
  }
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Every pixel is either opaque or clear, so premultiplying changes none.
  for (int y = 0; y < picture.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < picture.width; ++x) {
      row[x] = picture.argb[static_cast<std::size_t>(y) * picture.width + x];
    }
  }
  cairo_surface_mark_dirty(surface);
  const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = file.string() + ": " + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace tarnivex::artwork
