// The structured line format.
#include "log.h"

#include <gtest/gtest.h>

namespace tarnivex::vpnd {
namespace {

// A value with a space is quoted and a plain word stays bare.
TEST(LogLine, QuotesAndEscapesValuesThatNeedIt) {
  EXPECT_EQ(formatLogLine("invalid build environment", {}),
            "level=ERROR msg=\"invalid build environment\"");
  EXPECT_EQ(formatLogLine("VPN start step failed",
                          {{"step", "awg-quick-up"}, {"error", "exit status 1"}}),
            "level=ERROR msg=\"VPN start step failed\" step=awg-quick-up error=\"exit status 1\"");
  // An empty value is written as a pair of quotes, so the key does not seem to lack one.
  EXPECT_EQ(formatLogLine("m", {{"error", ""}, {"reply", "3"}}),
            "level=ERROR msg=m error=\"\" reply=3");
  // Quote, backslash and newline get short escapes, and the control byte becomes the four
  // characters \x01, which keeps the entry on one line.
  EXPECT_EQ(formatLogLine("m", {{"error", "a\"b\\c\nd\x01"}}),
            "level=ERROR msg=m error=\"a\\\"b\\\\c\\nd\\x01\"");
}

}  // namespace
}  // namespace tarnivex::vpnd
