// The longest text an answer may hold, anywhere in it: at the limit the
// answer is read, one byte over it is refused as an invalid answer, however
// deep the text sits and whatever the status.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/answer_text_limit.h"
#include "api/api_client.h"
#include "api_test_server.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using testing::ApiTestServer;
using testing::Describe;
using testing::RunToEnd;
using testing::ScriptedReply;

constexpr const char* kRefused = "ApiException(502, INVALID_RESPONSE)";

const std::string kAtLimit(kMaxAnswerTextBytes, 'x');
const std::string kOver(kMaxAnswerTextBytes + 1, 'x');

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// `text` inside `depth` arrays.
std::string Nested(const std::string& text, int depth) {
  return std::string(depth, '[') + Quoted(text) + std::string(depth, ']');
}

// `count` copies of "ñ" (two bytes each).
std::string Enyes(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += "\xc3\xb1";
  }
  return text;
}

struct TextLimitCase {
  const char* name;
  int status;
  std::optional<std::string> contentType;
  std::string body;
  std::string outcome;
};

void PrintTo(const TextLimitCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiClientTextLimitTest : public ::testing::TestWithParam<TextLimitCase> {};

TEST_P(ApiClientTextLimitTest, RefusesAnAnswerWithAnOverlongText) {
  const TextLimitCase& c = GetParam();
  ApiTestServer server;
  server.Script("/v1/answer", ScriptedReply{c.status, c.contentType, c.body});
  ApiClient client(server.baseUri(), "linux", std::nullopt, 5s, 5s);
  EXPECT_EQ(Describe(RunToEnd(client.get("/answer", std::nullopt))), c.outcome);
}

const std::optional<std::string> kJson = "application/json";

INSTANTIATE_TEST_SUITE_P(
    Texts, ApiClientTextLimitTest,
    ::testing::Values(
        TextLimitCase{"ValueAtTheLimit", 200, kJson, R"({"username":)" + Quoted(kAtLimit) + "}",
                      "value"},
        TextLimitCase{"ValueOneByteOver", 200, kJson, R"({"username":)" + Quoted(kOver) + "}",
                      kRefused},
        TextLimitCase{"MegabyteAccountName", 200, kJson,
                      R"({"id":"acc-1","username":"ana)" + std::string(1 << 20, 'x') + R"("})",
                      kRefused},
        TextLimitCase{"TopLevelText", 200, kJson, Quoted(kOver), kRefused},
        // Member names count as texts too: they become parameter names.
        TextLimitCase{"NameAtTheLimit", 200, kJson, "{" + Quoted(kAtLimit) + ":1}", "value"},
        TextLimitCase{"NameOneByteOver", 200, kJson, "{" + Quoted(kOver) + ":1}", kRefused},
        TextLimitCase{"InADeviceOfAList", 200, kJson,
                      R"([{"id":"d-1","name":"a"},{"id":"d-2","name":)" + Quoted(kOver) + "}]",
                      kRefused},
        TextLimitCase{"DeepInATunnel", 200, kJson,
                      R"({"tunnel":{"awgParameters":{"I1":)" + Quoted(kOver) + "}}}", kRefused},
        TextLimitCase{"UnderManyArrays", 200, kJson, Nested(kOver, 100000), kRefused},
        TextLimitCase{"AtTheLimitUnderManyArrays", 200, kJson, Nested(kAtLimit, 100000), "value"},
        // Each text on its own: many long ones together are only a long
        // answer, which the body limit bounds.
        TextLimitCase{
            "ManyTextsEachAtTheLimit", 200, kJson,
            "[" + Quoted(kAtLimit) + "," + Quoted(kAtLimit) + "," + Quoted(kAtLimit) + "]",
            "value"},
        // Bytes of the decoded UTF-8, not characters or bytes on the wire.
        TextLimitCase{"TwoByteCharactersAtTheLimit", 200, kJson,
                      Quoted(Enyes(kMaxAnswerTextBytes / 2)), "value"},
        TextLimitCase{"TwoByteCharactersOneByteOver", 200, kJson,
                      Quoted(Enyes(kMaxAnswerTextBytes / 2) + "x"), kRefused},
        TextLimitCase{"Latin1GrowsPastTheLimitWhenDecoded", 200, std::nullopt,
                      Quoted(std::string(kMaxAnswerTextBytes / 2 + 1, '\xe9')), kRefused},
        TextLimitCase{"EscapesCountAsWhatTheyStandFor", 200, kJson,
                      Quoted(kAtLimit.substr(1) + "\\u00e9"), kRefused},
        // An error body is an answer too: its code would reach the log.
        TextLimitCase{"InAnErrorBody", 401, kJson, R"({"code":)" + Quoted(kOver) + "}", kRefused}));

}  // namespace
}  // namespace tarnivex::client
