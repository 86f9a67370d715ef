// The firewall mark as awg prints it, and the nft scripts of the block.
#include "ipv6_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnivex::vpnd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(FirewallMark, ReadsWhatAwgPrintsAndNothingElse) {
  for (const auto& [text, mark] :
       {std::pair{"0xca6c\n", 0xca6cu}, std::pair{"0xca6c", 0xca6cu}, std::pair{"0x1\n", 0x1u},
        std::pair{"0xffffffff\n", 0xffffffffu}}) {
    EXPECT_EQ(parseFirewallMark(text), mark) << text;
  }
  // "off" is how awg shows no mark at all; the rest is not awg's output.
  for (const char* text : {"off\n", "0x0\n", "0x00000000\n", "", "\n", "0x\n", "0x100000000\n",
                           "0xCA6C\n", "0Xca6c\n", "ca6c\n", "51820\n", " 0xca6c\n", "0xca6c \n",
                           "0xca6c\n\n", "0xca6c\n0x1\n", "0x-1\n", "0xca6g\n"}) {
    EXPECT_EQ(parseFirewallMark(text), std::nullopt) << text;
  }
}

TEST(Ipv6BlockScripts, TouchOnlyTheirOwnTableAndReplaceItInOneTransaction) {
  const std::string block = ipv6BlockScript("tarnivex_pilot", "tarnivex-pilot0", 0xca6c);
  const std::string unblock = ipv6UnblockScript("tarnivex_pilot");
  EXPECT_EQ(unblock, "add table ip6 tarnivex_pilot; delete table ip6 tarnivex_pilot");
  // Set afresh over whatever an earlier start left, in the same transaction.
  EXPECT_THAT(block, StartsWith(unblock + "; table ip6 tarnivex_pilot { "));
  for (const std::string& script : {block, unblock}) {
    EXPECT_THAT(script, Not(HasSubstr("flush")));
    EXPECT_THAT(script, Not(HasSubstr("ruleset")));
    EXPECT_THAT(script, Not(HasSubstr("inet")));
    EXPECT_THAT(script, Not(HasSubstr("\n")));
  }
  EXPECT_THAT(block, HasSubstr("oifname \"tarnivex-pilot0\" accept"));
  EXPECT_THAT(block, HasSubstr("meta mark 0x0000ca6c accept"));
}

}  // namespace
}  // namespace tarnivex::vpnd
