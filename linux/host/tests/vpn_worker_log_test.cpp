// A worker method that fails for a reason the user's text cannot give (the
// key tool would not start, or ended badly; the keyring refused) logs that
// reason once, naming the method: the user only ever sees "No se pudo
// preparar la identidad VPN de Linux.", and without this line nobody could
// tell why.
#include <glib.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vpn_channel_fixture.h"
#include "vpn_secret_store.h"

namespace tarnivex::testing {
namespace {

using engine::MethodResponse;
using ::tarnivex::testing::RestoredFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kOperationFailed[] = "VPN_OPERATION_FAILED";
constexpr char kIdentityFailed[] = "No se pudo preparar la identidad VPN de Linux.";
constexpr char kWorkingTool[] = "#!/bin/sh\nexec /usr/bin/wg \"$@\"\n";

std::string KeyTool(const std::string& environment) {
  return std::string(TARNIVEX_TEST_TOOLS_ROOT) + "/" + environment + "/bin/awg";
}

// Message-level lines from any thread (the worker logs from its own).
class MessageCapture {
 public:
  MessageCapture() { previous_ = g_log_set_default_handler(&MessageCapture::Handle, this); }
  ~MessageCapture() { g_log_set_default_handler(previous_, nullptr); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static void Handle(const gchar* domain, GLogLevelFlags level, const gchar* message,
                     gpointer data) {
    if ((level & G_LOG_LEVEL_MESSAGE) == 0) {
      g_log_default_handler(domain, level, message, nullptr);
      return;
    }
    auto* self = static_cast<MessageCapture*>(data);
    const std::lock_guard lock(self->mutex_);
    self->lines_.push_back(std::string(domain ? domain : "") + ": " + message);
  }

  GLogFunc previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct BrokenToolCase {
  const char* name;
  // The tool's script, or nothing for one that is there but not executable.
  std::string script;
  bool executable;
  std::string cause;  // the start of what follows "publicKey failed: "
  std::optional<std::string> detail = std::nullopt;
};

void PrintTo(const BrokenToolCase& c, std::ostream* out) {
  *out << c.name;
}

class KeyToolFailureLogTest : public VpnChannelTest,
                              public ::testing::WithParamInterface<BrokenToolCase> {
 protected:
  void SetUp() override {
    VpnChannelTest::SetUp();
    // The stand-in the service asks too: put back as it was at the end.
    restored_ = std::make_unique<RestoredFile>(KeyTool("local"));
  }
  void TearDown() override {
    restored_.reset();
    VpnChannelTest::TearDown();
  }
  std::unique_ptr<RestoredFile> restored_;
};

TEST_P(KeyToolFailureLogTest, PublicKeyLogsWhyTheIdentityFailed) {
  const BrokenToolCase& c = GetParam();
  // No identity yet, so the tool is asked to make one.
  ClearIdentity("local");
  std::filesystem::remove(KeyTool("local"));
  writeTextFile(KeyTool("local"), c.script, c.executable ? 0755 : 0644);

  MessageCapture log;
  const MethodResponse answer = Call("publicKey", Env("local"));
  EXPECT_TRUE(SameAnswer(answer, Failure(kOperationFailed, kIdentityFailed))) << Describe(answer);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("tarnivex-host: The VPN method publicKey failed: " + c.cause));
  if (c.detail) {
    EXPECT_THAT(lines[0], HasSubstr(*c.detail));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, KeyToolFailureLogTest,
    ::testing::Values(
        // What a /dev/null closed to the user does too: GLib cannot start
        // the child, and says why.
        BrokenToolCase{"NotExecutable", kWorkingTool, false,
                       "awg genkey could not be started: ", "Permission denied"},
        BrokenToolCase{"ExitStatus", "#!/bin/sh\nexit 3\n", true,
                       "awg genkey exited with status 3"},
        BrokenToolCase{"Killed", "#!/bin/sh\nkill -9 $$\n", true,
                       "awg genkey was killed by signal 9"},
        BrokenToolCase{"NoKey", "#!/bin/sh\necho not-a-key\n", true, "awg genkey printed no key"},
        BrokenToolCase{"NotUtf8", "#!/bin/sh\nprintf '\\377\\376\\n'\n", true,
                       "talking to awg genkey failed: "}));

TEST_F(VpnChannelTest, KeyringFailureLogsTheKeyringsReason) {
  StopKeyring();
  MessageCapture log;
  const MethodResponse answer = Call("publicKey", Env("pilot"));
  StartKeyring();
  EXPECT_TRUE(SameAnswer(answer, Failure(kStorageCode, kStorageLookupFailed))) << Describe(answer);
  EXPECT_THAT(log.lines(),
              ElementsAre(StartsWith("tarnivex-host: The VPN method publicKey failed: looking up "
                                     "the identity item in the keyring failed: ")));
}

TEST_F(VpnChannelTest, AWorkingIdentityLogsNothing) {
  MessageCapture log;
  const MethodResponse answer = Call("publicKey", Env("pilot"));
  EXPECT_EQ(answer.kind, MethodResponse::Kind::kSuccess) << Describe(answer);
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnivex::testing
