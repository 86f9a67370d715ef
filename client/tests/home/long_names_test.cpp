// Names the provider chose, however long, reach the window cut to 128
// characters ending in "…": the greeting, this computer's device, the
// replacement candidates and an unknown device state. Characters, not bytes,
// so a name in any script gets the same room.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "home_test_support.h"
#include "shown_text.h"

namespace tarnivex::client {
namespace {

std::string Repeat(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

long Characters(const std::string& text) {
  return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
}

struct CutCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const CutCase& c, std::ostream* out) {
  *out << c.name;
}

class ShownTextTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(ShownTextTest, CutsAfter127CharactersWithAnEllipsis) {
  const CutCase& c = GetParam();
  const std::string shown = ShownText(c.text);
  EXPECT_EQ(shown, c.shown);
  EXPECT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr));
  EXPECT_LE(Characters(shown), 128);
}

const std::string kEllipsis = "\u2026";

INSTANTIATE_TEST_SUITE_P(
    Texts, ShownTextTest,
    ::testing::Values(
        CutCase{"Empty", "", ""}, CutCase{"Short", "Portátil de Ana", "Portátil de Ana"},
        CutCase{"ExactlyTheLimit", std::string(128, 'x'), std::string(128, 'x')},
        CutCase{"OneOver", std::string(129, 'x'), std::string(127, 'x') + kEllipsis},
        // Two, three and four bytes a character: the count is the same.
        CutCase{"TwoByteCharactersAtTheLimit", Repeat("ñ", 128), Repeat("ñ", 128)},
        CutCase{"TwoByteCharacters", Repeat("ñ", 300), Repeat("ñ", 127) + kEllipsis},
        CutCase{"ThreeByteCharacters", Repeat("名", 129), Repeat("名", 127) + kEllipsis},
        CutCase{"FourByteCharacters", Repeat("😀", 200), Repeat("😀", 127) + kEllipsis},
        CutCase{"MixedWidths", "a" + Repeat("é", 200), "a" + Repeat("é", 126) + kEllipsis},
        // The largest name an answer may carry costs no more than a short one.
        CutCase{"AnswerSizedName", std::string(64 * 1024, 'x'),
                std::string(127, 'x') + kEllipsis}));

// A 300-character name in each place the page shows one.
struct PlaceCase {
  const char* name;
  // Sets `name` on the controller.
  std::function<void(testing::ScriptedController&, const std::string&)> set;
  // The label's text, and what it shows around the name.
  std::function<std::string(CustomerHomeScreen&)> shown;
  std::string before;
};

void PrintTo(const PlaceCase& c, std::ostream* out) {
  *out << c.name;
}

class LongNameOnThePageTest : public testing::HomeTest,
                              public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(LongNameOnThePageTest, ShowsTheNameCut) {
  const PlaceCase& c = GetParam();
  // "Ñandú " is six characters and eight bytes.
  const std::string name = Repeat("Ñandú ", 50);
  ASSERT_EQ(Characters(name), 300);
  controller_.deviceIdState = "d-1";
  CustomerHomeScreen& page = Show();
  c.set(controller_, name);
  Notify();
  const std::string shown = c.shown(page);
  ASSERT_TRUE(shown.starts_with(c.before)) << shown;
  const std::string part = shown.substr(c.before.size());
  EXPECT_EQ(Characters(part), 128);
  // 21 whole "Ñandú " and the "Ñ" of the 22nd make 127 characters.
  EXPECT_EQ(part, Repeat("Ñandú ", 21) + "Ñ" + kEllipsis);
}

INSTANTIATE_TEST_SUITE_P(
    Places, LongNameOnThePageTest,
    ::testing::Values(
        PlaceCase{"Greeting",
                  [](testing::ScriptedController& c, const std::string& name) { c.SignIn(name); },
                  [](CustomerHomeScreen& page) { return page.greeting().get_text().raw(); },
                  "Hola, "},
        PlaceCase{
            "ThisDevice",
            [](testing::ScriptedController& c, const std::string& name) {
              c.deviceNameState = name;
            },
            [](CustomerHomeScreen& page) { return page.deviceCard().name().get_text().raw(); }, ""},
        PlaceCase{"UnknownDeviceState",
                  [](testing::ScriptedController& c, const std::string& name) {
                    c.deviceStateState = name;
                  },
                  [](CustomerHomeScreen& page) {
                    return page.deviceCard().status().label().get_text().raw();
                  },
                  "Estado del dispositivo: "},
        PlaceCase{"ReplacementCandidate",
                  [](testing::ScriptedController& c, const std::string& name) {
                    c.candidates = {testing::MakeDevice("d-2", name, "ACTIVE")};
                  },
                  [](CustomerHomeScreen& page) -> std::string {
                    if (page.replacementCard().rows().empty())
                      return "(no row)";
                    return page.replacementCard().rows()[0]->title().get_text().raw();
                  },
                  ""}));

}  // namespace
}  // namespace tarnivex::client
