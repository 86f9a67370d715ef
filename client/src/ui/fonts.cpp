#include "ui/fonts.h"

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "ui/pixel_icon_glyphs.h"

namespace tarnivex::client {
namespace {

// The glyph of a name in the icon font's CSS; an unknown name is a compile
// error wherever this runs at compile time.
constexpr char32_t glyphOf(std::string_view name) {
  for (const auto& entry : generated::kPixelIconGlyphs) {
    if (entry.name == name)
      return entry.glyph;
  }
  throw "icon name missing from the icon font's CSS";
}

}  // namespace

const PixelIconName kPixelIconNames[9] = {
    {57780, "gear"}, {58008, "minus"},   {57647, "close"},
    {57742, "eye"},  {57743, "eye-off"}, {57456, "arrow-right"},
    {58236, "sun"},  {58017, "moon"},    {0, "hourglass"},
};

// Checked here so that a package update dropping one of our names stops the
// build rather than drawing a wrong glyph.
static_assert(glyphOf("gear") && glyphOf("minus") && glyphOf("close") && glyphOf("eye") &&
              glyphOf("eye-off") && glyphOf("arrow-right") && glyphOf("sun") && glyphOf("moon") &&
              glyphOf("hourglass"));

std::optional<char32_t> PixelIconGlyph(std::string_view name) {
  for (const auto& entry : generated::kPixelIconGlyphs) {
    if (entry.name == name)
      return entry.glyph;
  }
  return std::nullopt;
}

std::optional<char32_t> PixelIconGlyphForCode(char32_t iconCode) {
  if (iconCode == 0)
    return std::nullopt;
  for (const auto& entry : kPixelIconNames) {
    if (entry.code == iconCode)
      return PixelIconGlyph(entry.name);
  }
  return std::nullopt;
}

std::string PixelIconText(char32_t iconCode) {
  const auto glyph = PixelIconGlyphForCode(iconCode);
  if (!glyph)
    return {};
  char buffer[8];
  const int length = g_unichar_to_utf8(static_cast<gunichar>(*glyph), buffer);
  return std::string(buffer, static_cast<size_t>(length));
}

std::string ClientFontsFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ClientFontsFolder), &info) == 0 || !info.dli_fname)
    return "fonts";
  return (std::filesystem::path(info.dli_fname).parent_path() / "fonts").string();
}

bool LoadClientFonts(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> loaded;
  const std::lock_guard lock(mutex);
  if (loaded.contains(folder))
    return true;

  const std::filesystem::path root(folder);
  // Every file must be there before anything is added, so a broken install
  // leaves the configuration as it was.
  const auto rules = (root / kClientFontRules).string();
  if (!std::filesystem::is_regular_file(rules))
    return false;
  for (const char* file : kClientFontFiles) {
    if (!std::filesystem::is_regular_file(root / file))
      return false;
  }

  FcConfig* config = FcConfigGetCurrent();
  // Scan-time rules act only on files scanned after them.
  if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(rules.c_str()), FcTrue)) {
    return false;
  }
  // The files themselves, not the folder: fontconfig then reads each file
  // now instead of trusting a cache written for another version of it.
  for (const char* file : kClientFontFiles) {
    const auto path = (root / file).string();
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      return false;
    }
  }
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
  loaded.insert(folder);
  return true;
}

}  // namespace tarnivex::client
