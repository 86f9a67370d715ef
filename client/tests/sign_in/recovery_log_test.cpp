// The recovery page that could not be opened says why in the log; the page
// only says that it could not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/async_test_support.h"
#include "sign_in_fixture.h"

namespace tarnivex::client {
namespace {

using Answer = testing::RecordingUrlOpener::Answer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecoveryLogTest : public testing::SignInPageTest {};

TEST_F(RecoveryLogTest, FailureToOpenLogsItsCause) {
  struct Case {
    Answer answer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {Answer::opened, {}},
      {Answer::notOpened,
       {"Opening the password recovery page failed: the desktop did not open it"}},
      {Answer::error, {"Opening the password recovery page failed: scripted failure"}},
  };
  controller_.environmentState = AppEnvironment::fromValues("pilot", "https://api.example.test");
  SignInScreen& page = Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    opener_.answer = c.answer;
    testing::LogCapture log;
    Click(page.recoveryLink());
    EXPECT_EQ(log.messages(), c.lines);
  }
}

}  // namespace
}  // namespace tarnivex::client
