// The session's access token in memory: each way a token ends wipes the
// bytes it lay in. The holder keeps its buffer, so the test reads those
// bytes where the old token was, past the end of whatever it holds now.
#include "security/access_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnivex::client {
namespace {

constexpr std::string_view kOldToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2MtMSJ9.c2lnbmF0dXJl";

struct EndCase {
  const char* name;
  std::optional<std::string> next;  // nothing: signed out
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.name;
}

class AccessTokenEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(AccessTokenEndTest, OldTokenIsGoneFromItsBytes) {
  const EndCase& c = GetParam();
  AccessToken token;
  token.replace(kOldToken);
  const char* const bytes = token.text().data();

  if (c.next)
    token.replace(*c.next);
  else
    token.reset();

  // Precondition of the reading below: the buffer is still the holder's.
  ASSERT_EQ(token.text().data(), bytes);
  std::string expected = c.next.value_or("");
  expected.resize(kOldToken.size(), '\0');
  EXPECT_EQ(std::string_view(bytes, kOldToken.size()), expected);
  EXPECT_EQ(token.has_value(), c.next.has_value());
  EXPECT_EQ(token.bearer(), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AccessTokenEndTest,
    ::testing::Values(EndCase{"Refreshed", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2MtMSJ9.bmV3"},
                      EndCase{"SignedOut", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessTokenTest, GenerationCountsTheTokensGivenNotTheResets) {
  AccessToken token;
  EXPECT_FALSE(token.has_value());
  EXPECT_EQ(token.bearer(), std::nullopt);
  const auto start = token.generation();

  token.replace("at-1");
  std::optional<std::string> bearer = token.bearer();
  token.replace("at-2");
  token.reset();

  EXPECT_EQ(token.generation(), start + 2);
  // A request's copy is its own: the holder's wipes do not reach it.
  EXPECT_EQ(bearer, "at-1");
}

}  // namespace
}  // namespace tarnivex::client
