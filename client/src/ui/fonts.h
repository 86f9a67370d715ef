#pragma once

// The client's own fonts (Nunito, Press Start 2P and the Pixel Art Icons
// font), shipped as TrueType files in a folder beside the library, and the
// names of the icons the screens draw from the icon font.

#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::client {

// The families as the screens ask for them once the fonts are loaded.
inline constexpr const char* kFontFamilyText = "Nunito";
inline constexpr const char* kFontFamilyPixel = "Press Start 2P";
inline constexpr const char* kFontFamilyIcons = "Pixel Art Icons";

// The files the build unpacks into `folder` from the packages' .woff2
// files (Pango skips .woff2 files), and its fontconfig rules.
inline constexpr const char* kClientFontFiles[] = {
    "nunito-latin-400-normal.ttf", "nunito-latin-700-normal.ttf", "nunito-latin-800-normal.ttf",
    "press-start-2p-latin-400-normal.ttf", "pixelart-icons-font.ttf"};
inline constexpr const char* kClientFontRules = "tarnivex-fonts.conf";

// Adds the fonts in `folder` to the process's fontconfig configuration and
// tells Pango's default font map, so it must run before the first layout.
// The folder's rules are loaded first, since they rename the families while
// each file is scanned. False (and nothing half-added) when the rules or a
// file cannot be read. A second call for the same folder does nothing.
bool LoadClientFonts(const std::string& folder);
// Where the build and the install put the fonts: "fonts" beside the file
// holding this code (the client library, or a test program).
std::string ClientFontsFolder();

// The icon names the screens use, as code points of the icon font's own
// numbering in our design (57780 is the gear, 58008 the minus, ...), and
// "hourglass" for the standard icon drawn when the desktop theme lacks one.
// The font numbers its glyphs differently, so every draw goes through these.
std::optional<char32_t> PixelIconGlyph(std::string_view name);
std::optional<char32_t> PixelIconGlyphForCode(char32_t iconCode);
// The glyph as UTF-8 text for a label, empty for an unknown code.
std::string PixelIconText(char32_t iconCode);

// Every icon name the client knows, for the tests.
struct PixelIconName {
  char32_t code;  // 0 for the names only known by name
  std::string_view name;
};
extern const PixelIconName kPixelIconNames[9];

}  // namespace tarnivex::client
