// Wiping the texts of a request body or an answer that carried secrets.
#include "api/json_wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnivex::client {
namespace {

bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

TEST(WipeStringsTest, EveryTextAtEveryDepthIsZeroAndTheShapeStays) {
  Json answer = Json::parse(R"({
    "accessToken": "eyJhbGciOiJIUzI1NiJ9.access.c2lnbmF0dXJl",
    "refreshToken": "rt-7f3c9a1e-5b2d-4c8e-9f10-a2b3c4d5e6f7",
    "account": {"id": "acc-1", "roles": ["CUSTOMER"], "age": 3, "staff": false, "note": null}
  })");
  // Where each text lies, read while the value still owns the buffers.
  std::vector<std::string_view> texts;
  for (std::string* text : {&answer["accessToken"].get_ref<std::string&>(),
                            &answer["refreshToken"].get_ref<std::string&>(),
                            &answer["account"]["id"].get_ref<std::string&>(),
                            &answer["account"]["roles"][0].get_ref<std::string&>()})
    texts.emplace_back(text->data(), text->size());

  WipeStrings(answer);

  for (const std::string_view text : texts)
    EXPECT_TRUE(AllZero(text));
  EXPECT_EQ(answer, Json::parse(R"({
    "accessToken": "", "refreshToken": "",
    "account": {"id": "", "roles": [""], "age": 3, "staff": false, "note": null}
  })"));
}

// An answer is the server's to shape: one nested far deeper than a
// recursive walk could go is wiped all the same.
TEST(WipeStringsTest, AnswerNestedDeeperThanTheStackIsWiped) {
  constexpr int kDepth = 200000;
  Json answer = "rt-secret-at-the-bottom-of-it-all";
  for (int i = 0; i < kDepth; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(answer));
    answer = std::move(wrapper);
  }

  std::optional<Json> held(std::move(answer));
  { const WipeStringsOnExit wipe(held); }

  const Json* inner = &*held;
  for (int i = 0; i < kDepth; ++i)
    inner = &(*inner)[0];
  EXPECT_EQ(*inner, "");
}

}  // namespace
}  // namespace tarnivex::client
