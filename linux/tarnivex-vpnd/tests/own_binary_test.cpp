// Telling whether the program file a process started from is still the one
// its path names: a file renamed over it, as a package upgrade does, or
// removed, means the process no longer runs what is installed.
#include "own_binary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>

#include "support/temp_dir.h"

namespace tarnivex::vpnd {
namespace {

using tarnivex::testing::TempDir;
using tarnivex::testing::writeTextFile;

struct ProgramChange {
  const char* name;
  void (*change)(const TempDir& dir, const std::string& program);
  bool replaced;
};
void PrintTo(const ProgramChange& c, std::ostream* os) {
  *os << c.name;
}

class OwnBinaryChange : public ::testing::TestWithParam<ProgramChange> {};

TEST_P(OwnBinaryChange, CountsAsReplacedOnlyWhenThePathNamesAnotherFileOrNone) {
  TempDir dir;
  const std::string program = dir / "program";
  writeTextFile(program, "old", 0755);
  const auto identity = identityOf(program);
  ASSERT_TRUE(identity.has_value());
  const OwnBinary own(program, *identity);

  GetParam().change(dir, program);
  EXPECT_EQ(own.replaced(), GetParam().replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OwnBinaryChange,
    ::testing::Values(ProgramChange{"Untouched", [](const TempDir&, const std::string&) {}, false},
                      // What dpkg does: the new file is written beside the
                      // old one and renamed over it. The same bytes still
                      // make another file.
                      ProgramChange{"RenamedOver",
                                    [](const TempDir& dir, const std::string& program) {
                                      writeTextFile(dir / "program.new", "old", 0755);
                                      ASSERT_EQ(std::rename((dir / "program.new").c_str(),
                                                            program.c_str()),
                                                0);
                                    },
                                    true},
                      ProgramChange{"Removed",
                                    [](const TempDir&, const std::string& program) {
                                      ASSERT_EQ(std::remove(program.c_str()), 0);
                                    },
                                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnBinary, ThisProcessIsTheProgramItsPathNames) {
  const auto own = OwnBinary::ofThisProcess();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(identityOf(own->path()), identityOf("/proc/self/exe"));
  EXPECT_FALSE(own->replaced());
}

}  // namespace
}  // namespace tarnivex::vpnd
