// The preferences store on disk, under this program's own XDG_CONFIG_HOME
// (set by main before any GLib call).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "config/preferences_store.h"
#include "support/temp_dir.h"

namespace tarnivex::client {
namespace {

using tarnivex::testing::fileExists;
using tarnivex::testing::fileMode;
using tarnivex::testing::readTextFile;
using tarnivex::testing::writeTextFile;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TestSandbox;

constexpr char kTheme[] = "tarnivex.appearance.theme.v1";

class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove_all(Folder()); }
  void TearDown() override { std::filesystem::remove_all(Folder()); }

  static std::string Folder() { return TestSandbox().config_home + "/tarnivex"; }
  static std::string FileOf(const std::string& environment) {
    return Folder() + "/" + environment + "/preferences.ini";
  }
};

TEST_F(PreferencesStoreTest, EachEnvironmentHasItsFileUnderTheUsersConfigFolder) {
  EXPECT_EQ(PreferencesStore::PathFor("pilot"), FileOf("pilot"));
  EXPECT_EQ(PreferencesStore::PathFor("local"), FileOf("local"));
  // Whatever the name, it stays one folder inside ours.
  EXPECT_EQ(PreferencesStore::PathFor("../etc"), FileOf("%2E%2E%2Fetc"));
  EXPECT_EQ(PreferencesStore::PathFor(""), FileOf("%"));
}

TEST_F(PreferencesStoreTest, AMissingFileReadsAsEmptyWithoutAWarningAndIsNotCreated) {
  LogCapture warnings;
  const auto store = PreferencesStore::Open("pilot");
  EXPECT_EQ(store->getString(kTheme), std::nullopt);
  EXPECT_TRUE(warnings.warnings().empty());
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

TEST_F(PreferencesStoreTest, WrittenValuesAreReadAtOnceAndAfterAReload) {
  {
    const auto store = PreferencesStore::Open("pilot");
    store->setString(kTheme, "light");
    EXPECT_EQ(store->getString(kTheme), "light");
    store->setString(kTheme, "dark");
    // Texts the key file has to escape come back as they were.
    store->setString("tarnivex.test.v1", " leading space, a\nnew line, a \\ and ñ ");
    EXPECT_EQ(store->getString(kTheme), "dark");
  }
  const auto reloaded = PreferencesStore::Open("pilot");
  EXPECT_EQ(reloaded->getString(kTheme), "dark");
  EXPECT_EQ(reloaded->getString("tarnivex.test.v1"), " leading space, a\nnew line, a \\ and ñ ");
  // Only the user reads it.
  EXPECT_EQ(fileMode(FileOf("pilot")), 0600);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder() + "/pilot"))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"preferences.ini"});
}

TEST_F(PreferencesStoreTest, EnvironmentsKeepTheirOwnValues) {
  PreferencesStore::Open("local")->setString(kTheme, "light");
  EXPECT_EQ(PreferencesStore::Open("pilot")->getString(kTheme), std::nullopt);
  PreferencesStore::Open("pilot")->setString(kTheme, "dark");
  EXPECT_EQ(PreferencesStore::Open("local")->getString(kTheme), "light");
  EXPECT_EQ(PreferencesStore::Open("pilot")->getString(kTheme), "dark");
}

// A damaged file gives no values, not some of them, and stays exactly as it
// was (someone may want it back) until a write replaces it.
TEST_F(PreferencesStoreTest, ADamagedFileReadsAsEmptyAndIsLeftUntouchedUntilTheNextWrite) {
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"no group", "tarnivex.appearance.theme.v1=light\n"},
      {"cut off after a good group",
       "[Preferences]\ntarnivex.appearance.theme.v1=light\n[Preferen"},
      {"binary", std::string("\0\1\2[\n=", 6)},
  };
  for (const auto& [name, content] : damaged) {
    SCOPED_TRACE(name);
    writeTextFile(FileOf("pilot"), content);
    {
      LogCapture warnings;
      const auto store = PreferencesStore::Open("pilot");
      EXPECT_EQ(store->getString(kTheme), std::nullopt);
      ASSERT_EQ(warnings.warnings().size(), 1u);
      EXPECT_THAT(warnings.warnings()[0], HasSubstr(FileOf("pilot")));
    }
    EXPECT_EQ(readTextFile(FileOf("pilot")), content);

    const auto store = PreferencesStore::Open("pilot");
    store->setString(kTheme, "light");
    EXPECT_EQ(PreferencesStore::Open("pilot")->getString(kTheme), "light");
    EXPECT_THAT(readTextFile(FileOf("pilot")), HasSubstr("tarnivex.appearance.theme.v1=light"));
    std::filesystem::remove(FileOf("pilot"));
  }
}

// One bad value spoils only itself.
TEST_F(PreferencesStoreTest, AValueThatIsNotUtf8ReadsAsNone) {
  writeTextFile(FileOf("pilot"),
                "[Preferences]\ntarnivex.appearance.theme.v1=li\xffght\ntarnivex.other.v1=kept\n");
  const auto store = PreferencesStore::Open("pilot");
  EXPECT_EQ(store->getString(kTheme), std::nullopt);
  EXPECT_EQ(store->getString("tarnivex.other.v1"), "kept");
}

// Something in the way of the file: it can be neither read nor replaced.
// The failed write is reported and the value in memory stays as on disk.
TEST_F(PreferencesStoreTest, AFailedWriteIsReportedAndChangesNothing) {
  std::filesystem::create_directories(FileOf("pilot"));
  LogCapture warnings;
  const auto store = PreferencesStore::Open("pilot");
  EXPECT_EQ(warnings.warnings().size(), 1u);
  EXPECT_THROW(store->setString(kTheme, "light"), PreferencesWriteError);
  EXPECT_EQ(store->getString(kTheme), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(FileOf("pilot")));
}

TEST_F(PreferencesStoreTest, KeysAndValuesTheFileCannotHoldAreRefused) {
  const auto store = PreferencesStore::Open("pilot");
  for (const std::string key : {"", "a=b", "a b", "theme[de]", "line\nbreak", "#comment"}) {
    EXPECT_THROW(store->setString(key, "light"), std::invalid_argument) << key;
    EXPECT_EQ(store->getString(key), std::nullopt) << key;
  }
  EXPECT_THROW(store->setString(kTheme, "li\xffght"), std::invalid_argument);
  EXPECT_FALSE(fileExists(FileOf("pilot")));
}

}  // namespace
}  // namespace tarnivex::client
