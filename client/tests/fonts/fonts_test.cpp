// The shipped fonts, loaded the way the startup loads them, as fontconfig
// and Pango's cairo font map then resolve them: the renamed families and
// each weight reach the shipped files, and the texts' Spanish characters
// and every icon have glyphs. No display: Pango lays out on image surfaces.

#include "ui/fonts.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace tarnivex::client {
namespace {

const std::string kFolder = TARNIVEX_CLIENT_FONTS_DIR;

// Lets unique_ptr give back the one reference it holds, on every way out of a test.
struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// The fonts are loaded once for the whole suite, and every test then looks at the same
// process-wide fontconfig state. The helpers ask it in two ways: match() goes straight to
// fontconfig, while layOut() goes through Pango, as drawn text does.
class ClientFonts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadClientFonts(kFolder)); }

  // fontconfig's best match for a family at an OpenType weight.
  static Pattern match(const char* family, int weight) {
    Pattern pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    // fontconfig has its own weight scale, so the OpenType number is converted first: 400 becomes
    // 80 and 700 becomes 200.
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, FcWeightFromOpenType(weight));
    // FcFontMatch expects a pattern that has been through both substitutions, the configuration's
    // rules first and the defaults for unset properties after them.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // The result is a new pattern that the caller owns. It is the nearest font, not necessarily
    // one of the requested family, so the callers compare the file and do not settle for a
    // non-null match.
    return Pattern(FcFontMatch(nullptr, pattern.get(), &result));
  }

  // A property can hold several values, and index picks one of them. An absent value gives an
  // empty string. The text found belongs to the pattern, so it is returned as a copy.
  static std::string stringOf(const FcPattern* pattern, const char* object, int index = 0) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, index, &value) != FcResultMatch)
      return {};
    return reinterpret_cast<const char*>(value);
  }

  // The file Pango uses for the first run of `text` laid out on an image
  // surface, and how many of its characters have no glyph there.
  struct Layout {
    std::string file;
    // Starts at a value no count can have, so an unset result cannot pass for "no unknown glyphs".
    int unknownGlyphs = -1;
  };
  static Layout layOut(const char* family, PangoWeight weight, const std::string& text) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, family);
    pango_font_description_set_weight(description, weight);
    // Absolute sizes are in Pango units, 1024 to a device unit, so this is 16 pixels on the image
    // surface whatever the font resolution.
    pango_font_description_set_absolute_size(description, 16 * PANGO_SCALE);
    pango_layout_set_font_description(layout, description);
    pango_layout_set_text(layout, text.c_str(), -1);
    Layout out;
    out.unknownGlyphs = pango_layout_get_unknown_glyphs_count(layout);
    // The line and its runs stay owned by the layout: nothing here is freed, and they must be read
    // before the layout is released. Empty text has no runs and leaves the file empty.
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    if (line != nullptr && line->runs != nullptr) {
      auto* run = static_cast<PangoGlyphItem*>(line->runs->data);
      // The cast below is valid only for a fontconfig-backed font. With another kind the file
      // stays empty and the caller's comparison fails.
      if (PANGO_IS_FC_FONT(run->item->analysis.font)) {
        out.file =
            stringOf(pango_fc_font_get_pattern(PANGO_FC_FONT(run->item->analysis.font)), FC_FILE);
      }
    }
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(description);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return out;
  }
};

// The weight is held twice, as a number for fontconfig and as Pango's enum for the layout. The two
// must agree within a row, or match() and layOut() would be asking for different faces.
struct Face {
  const char* family;
  int weight;
  PangoWeight pangoWeight;
  const char* file;
};
constexpr Face kFaces[] = {
    {"Nunito", 400, PANGO_WEIGHT_NORMAL, "nunito-latin-400-normal.ttf"},
    {"Nunito", 700, PANGO_WEIGHT_BOLD, "nunito-latin-700-normal.ttf"},
    {"Nunito", 800, PANGO_WEIGHT_ULTRABOLD, "nunito-latin-800-normal.ttf"},
    {"Press Start 2P", 400, PANGO_WEIGHT_NORMAL, "press-start-2p-latin-400-normal.ttf"},
    {"Pixel Art Icons", 400, PANGO_WEIGHT_NORMAL, "pixelart-icons-font.ttf"},
};

TEST_F(ClientFonts, EachFamilyAndWeightResolvesToItsShippedFile) {
  for (const auto& face : kFaces) {
    SCOPED_TRACE(std::string(face.family) + " " + std::to_string(face.weight));
    const std::string expected = kFolder + "/" + face.file;
    const auto matched = match(face.family, face.weight);
    ASSERT_TRUE(matched);
    EXPECT_EQ(stringOf(matched.get(), FC_FILE), expected);
    // Renamed at scan time, and only that name: the packages' own names
    // ("Nunito ExtraLight", "pixelart-icons-font") are gone.
    EXPECT_EQ(stringOf(matched.get(), FC_FAMILY), face.family);
    // Index 1 asks for a second family name. An empty answer means the face carries no other.
    EXPECT_EQ(stringOf(matched.get(), FC_FAMILY, 1), "");
    // "A" has a glyph in every text face; the icon face is checked below.
    const auto laidOut = layOut(face.family, face.pangoWeight,
                                face.family == std::string("Pixel Art Icons")
                                    ? PixelIconText(kPixelIconNames[0].code)
                                    : std::string("A"));
    EXPECT_EQ(laidOut.file, expected);
    EXPECT_EQ(laidOut.unknownGlyphs, 0);
  }
}

// The second load must succeed like the first, and a folder without fonts must report failure. The
// last check then shows that neither call disturbed the families already loaded.
TEST_F(ClientFonts, LoadingAgainOrFromAFolderWithoutFontsChangesNothing) {
  EXPECT_TRUE(LoadClientFonts(kFolder));
  // g_free releases only the path string. The folder itself is removed further down, while it is
  // still empty.
  const auto scratch = std::unique_ptr<char, decltype(&g_free)>(
      g_dir_make_tmp("tarnivex-fonts-XXXXXX", nullptr), &g_free);
  ASSERT_TRUE(scratch);
  EXPECT_FALSE(LoadClientFonts(scratch.get()));
  std::filesystem::remove(scratch.get());
  // The temporary pattern lives until the end of the full expression, long enough for stringOf to
  // copy the path.
  EXPECT_EQ(stringOf(match("Nunito", 700).get(), FC_FILE),
            kFolder + "/nunito-latin-700-normal.ttf");
}

TEST_F(ClientFonts, SpanishCharactersHaveGlyphsInEveryNunitoWeight) {
  const char32_t characters[] = {U'á', U'é', U'í', U'ó', U'ú', U'ñ', U'¿', U'¡', U'ü',
                                 U'·', U'Á', U'É', U'Í', U'Ó', U'Ú', U'Ñ', U'Ü'};
  std::string text;
  for (char32_t c : characters) {
    char buffer[8];
    // g_unichar_to_utf8 writes no terminator, so the length it returns decides how much is
    // appended: "ñ", U+00F1, adds two bytes.
    text.append(buffer, static_cast<size_t>(g_unichar_to_utf8(c, buffer)));
  }
  for (const auto& face : kFaces) {
    if (face.family != std::string("Nunito"))
      continue;
    SCOPED_TRACE(face.weight);
    const auto matched = match(face.family, face.weight);
    // The set belongs to the matched pattern and must not be destroyed here; it is valid only
    // while that pattern is.
    FcCharSet* charset = nullptr;
    ASSERT_EQ(FcPatternGetCharSet(matched.get(), FC_CHARSET, 0, &charset), FcResultMatch);
    for (char32_t c : characters) {
      EXPECT_TRUE(FcCharSetHasChar(charset, c)) << "U+" << std::hex << static_cast<int>(c);
    }
    // Pango may take a missing character from another font and still count no unknown glyph. That
    // is why the character set is checked one by one above and the file is compared below.
    const auto laidOut = layOut(face.family, face.pangoWeight, text);
    EXPECT_EQ(laidOut.file, kFolder + "/" + face.file);
    EXPECT_EQ(laidOut.unknownGlyphs, 0);
  }
}

TEST_F(ClientFonts, EveryIconNameIsADistinctGlyphOfTheIconFont) {
  const auto matched = match(kFontFamilyIcons, 400);
  ASSERT_EQ(stringOf(matched.get(), FC_FILE), kFolder + "/pixelart-icons-font.ttf");
  FcCharSet* charset = nullptr;
  ASSERT_EQ(FcPatternGetCharSet(matched.get(), FC_CHARSET, 0, &charset), FcResultMatch);
  // Collects each name's glyph. Two names sharing one would leave the set smaller than the table,
  // which the size check after the loop catches.
  std::set<char32_t> glyphs;
  for (const auto& icon : kPixelIconNames) {
    SCOPED_TRACE(std::string(icon.name));
    const auto glyph = PixelIconGlyph(icon.name);
    ASSERT_TRUE(glyph);
    EXPECT_TRUE(FcCharSetHasChar(charset, *glyph));
    glyphs.insert(*glyph);
    // An entry with code 0 can be reached by name only, so the checks by code do not apply to it.
    if (icon.code == 0)
      continue;
    EXPECT_EQ(PixelIconGlyphForCode(icon.code), glyph);
    // The design's numbers name nothing in this font, which is why every
    // draw translates them.
    EXPECT_FALSE(FcCharSetHasChar(charset, icon.code));
    const auto laidOut = layOut(kFontFamilyIcons, PANGO_WEIGHT_NORMAL, PixelIconText(icon.code));
    EXPECT_EQ(laidOut.unknownGlyphs, 0);
  }
  EXPECT_EQ(glyphs.size(), std::size(kPixelIconNames));
  // Unknown input gives an empty result in all three functions, with no substitute glyph.
  EXPECT_FALSE(PixelIconGlyphForCode(0xE000));
  EXPECT_EQ(PixelIconText(0xE000), "");
  EXPECT_FALSE(PixelIconGlyph("no-such-icon"));
}

}  // namespace
}  // namespace tarnivex::client
