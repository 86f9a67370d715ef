// The URL launcher through the real messenger and channels, with a fake web
// browser as the sandbox's default handler for http and https: it only
// writes down what it was started with.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_test_harness.h"
#include "support/main_loop_wait.h"
#include "support/temp_dir.h"
#include "url_launcher_plugin.h"

namespace tarnivex::engine {
namespace {

using tarnivex::testing::RunFor;
using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;
using testing::Describe;
using testing::Invoke;
using testing::TestRegistrar;
using testing::TestSandbox;
using Kind = MethodResponse::Kind;

// The fake browser's starts so far, "<argument count> <first argument>".
std::vector<std::string> Opened() {
  std::vector<std::string> lines;
  // SetUp removes the log and the script's >> creates it again on its first start, so a missing
  // file means no starts yet, not an error.
  if (!tarnivex::testing::fileExists(TestSandbox().opened_log))
    return lines;
  std::istringstream log(tarnivex::testing::readTextFile(TestSandbox().opened_log));
  for (std::string line; std::getline(log, line);)
    lines.push_back(line);
  return lines;
}

// Asks GIO afresh on each call, so it can be polled while the main context runs. The lookup hands
// over a reference, which g_autoptr drops on return.
bool HasDefaultHandler(const char* scheme) {
  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme(scheme);
  return handler != nullptr;
}

class UrlLauncherPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox, and with it the log, is shared by the whole program; without this a test would
    // count the starts of earlier ones. Removing a file that isn't there is not an error.
    std::filesystem::remove(TestSandbox().opened_log);
    // The registrar lives only until SetUp returns. What keeps the plug-in alive is the shared_ptr
    // that AddPlugin pushes into plugins_.
    TestRegistrar registrar(messenger_, plugins_);
    UrlLauncherPluginRegisterWithRegistrar(&registrar);
  }

  void TearDown() override {
    // Drop the plug-in first, then run what is already queued on the main context while messenger_
    // still exists, so nothing spills over into the next test.
    plugins_.clear();
    RunPending();
  }

  // The method name is a parameter only so that a test can send names other than "launch".
  MethodResponse Launch(const Value& arguments, const std::string& method = "launch") {
    return Invoke(messenger_, kUrlLauncherChannel, method, arguments);
  }

  // Waits until the fake browser has been started `count` times in all.
  std::vector<std::string> WaitForOpened(std::size_t count) {
    // The condition is "at least", so surplus starts end the wait too; callers that must rule them
    // out compare the whole list. A timeout is recorded as a failure and the lines so far are
    // still returned.
    EXPECT_TRUE(RunUntil([&] { return Opened().size() >= count; }))
        << "the browser was started " << Opened().size() << " times, not " << count;
    return Opened();
  }

  Messenger messenger_;
  std::vector<std::shared_ptr<void>> plugins_;
};

// Takes a Value rather than a string so that tests can also send a number, null, a bool or a list
// under "url".
ValueMap Url(const Value& url) {
  return {{"url", url}};
}

TEST_F(UrlLauncherPluginTest, WebLinksOpenTheDefaultHandlerWithTheExactUrl) {
  const std::vector<std::string> urls = {
      "http://example.com/",           "https://example.com/path/page?q=1&r=a%20b#fragment",
      "HTTPS://Example.COM/Caps",      "https://[::1]:8443/v6",
      "http://user@example.com:8080/", "https://xn--bcher-kva.example/",
  };
  std::vector<std::string> expected;
  for (const std::string& url : urls) {
    const MethodResponse answer = Launch(Url(url));
    EXPECT_TRUE(answer.kind == Kind::kSuccess && answer.result.isNull())
        << url << ": " << Describe(answer);
    // The leading 1 is the script's argument count. A URL split in two, or an extra option beside
    // it, would log 2 and fail the comparison.
    expected.push_back("1 " + url);
    // One at a time, so the log's order is the launches' order.
    WaitForOpened(expected.size());
  }
  EXPECT_EQ(Opened(), expected);
}

// The table covers three outcomes: text that is no acceptable web URL, arguments of the wrong
// shape, and unknown method names. The URL with a NUL inside needs its explicit length, 20 + 1 + 5
// = 26, because a plain literal would end at the NUL and become a valid link.
TEST_F(UrlLauncherPluginTest, EverythingElseIsRefusedAndNeverStartsTheHandler) {
  struct Case {
    std::string method;
    Value arguments;
    const char* code;  // null: not implemented
  };
  // Maps with a non-string or repeated name never get past the codec.
  const std::vector<Case> cases = {
      {"launch", Url("file:///etc/passwd"), "URL_REFUSED"},
      {"launch", Url("javascript:alert(1)"), "URL_REFUSED"},
      {"launch", Url("ftp://example.com/file"), "URL_REFUSED"},
      {"launch", Url("www.example.com"), "URL_REFUSED"},
      {"launch", Url("//example.com/path"), "URL_REFUSED"},
      {"launch", Url("https://"), "URL_REFUSED"},
      {"launch", Url("http:///path"), "URL_REFUSED"},
      {"launch", Url("https:example.com"), "URL_REFUSED"},
      {"launch", Url(""), "URL_REFUSED"},
      {"launch", Url("mailto:someone@example.com"), "URL_REFUSED"},
      {"launch", Url("data:text/html,<b>hi</b>"), "URL_REFUSED"},
      {"launch", Url("about:blank"), "URL_REFUSED"},
      {"launch", Url("https://exa mple.com/"), "URL_REFUSED"},
      {"launch", Url(" https://example.com/"), "URL_REFUSED"},
      {"launch", Url("https://example.com/\n--new-window"), "URL_REFUSED"},
      {"launch", Url("https://example.com/\t"), "URL_REFUSED"},
      {"launch", Url("https://example.com/ä"), "URL_REFUSED"},
      {"launch", Url("http://example.com/%zz"), "URL_REFUSED"},
      {"launch", Url("http://example.com:99999/"), "URL_REFUSED"},
      {"launch", Url(std::string("https://example.com/\0.evil", 26)), "URL_REFUSED"},
      {"launch", Url(42), "INVALID_ARGUMENT"},
      {"launch", Url(Value()), "INVALID_ARGUMENT"},
      {"launch", Url(true), "INVALID_ARGUMENT"},
      {"launch", Url(ValueList{"https://example.com/"}), "INVALID_ARGUMENT"},
      {"launch", ValueMap{}, "INVALID_ARGUMENT"},
      {"launch", Value(), "INVALID_ARGUMENT"},
      {"launch", "https://example.com/", "INVALID_ARGUMENT"},
      {"launch", ValueMap{{"URL", "https://example.com/"}}, "INVALID_ARGUMENT"},
      {"launch", ValueMap{{"url", "https://example.com/"}, {"newWindow", true}},
       "INVALID_ARGUMENT"},
      {"open", Url("https://example.com/"), nullptr},
      {"Launch", Url("https://example.com/"), nullptr},
      {"", Url("https://example.com/"), nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const MethodResponse answer = Launch(cases[i].arguments, cases[i].method);
    if (cases[i].code) {
      EXPECT_TRUE(answer.kind == Kind::kError && answer.error.code == cases[i].code &&
                  !answer.error.message.empty())
          << "case " << i << ": " << Describe(answer);
    } else {
      EXPECT_EQ(answer.kind, Kind::kNotImplemented) << "case " << i << ": " << Describe(answer);
    }
  }
  // A launch that is allowed, after all the others: the browser's log has
  // it alone.
  ASSERT_EQ(Launch(Url("https://example.com/after")).kind, Kind::kSuccess);
  // One line is enough to end this wait, even a line from a refused case, so it proves nothing
  // alone. The pause after it gives a late start time to write, and the comparison then demands
  // exactly one line.
  WaitForOpened(1);
  RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(Opened(), std::vector<std::string>{"1 https://example.com/after"});
}

// Takes the fake browser away until the end of the test, and waits until
// GLib has noticed each way.
class WithoutBrowser {
 public:
  WithoutBrowser() {
    std::filesystem::remove(TestSandbox().browser_entry);
    // GLib learns of the removed entry through the main context, not at once, so both schemes are
    // polled until neither has a handler. The outcome is stored because a constructor can't use
    // ASSERT; the test checks gone().
    gone_ = RunUntil([] { return !HasDefaultHandler("http") && !HasDefaultHandler("https"); });
  }
  // Runs even when an ASSERT leaves the test early, so later tests find the handler again.
  ~WithoutBrowser() {
    tarnivex::testing::writeTextFile(TestSandbox().browser_entry, TestSandbox().browser_entry_text);
    // Without this wait the next launch could still find no handler.
    EXPECT_TRUE(RunUntil([] { return HasDefaultHandler("http") && HasDefaultHandler("https"); }))
        << "the browser's entry did not come back";
  }
  bool gone() const { return gone_; }

 private:
  bool gone_ = false;
};

TEST_F(UrlLauncherPluginTest, WithoutAHandlerTheLaunchFails) {
  {
    // The inner scope decides when the browser comes back: its end runs the destructor, before the
    // log is checked and the last link is launched.
    WithoutBrowser without;
    ASSERT_TRUE(without.gone()) << "GLib still sees a handler";
    for (const char* url : {"http://example.com/", "https://example.com/"}) {
      const MethodResponse answer = Launch(Url(url));
      EXPECT_TRUE(answer.kind == Kind::kError && answer.error.code == "LAUNCH_FAILED" &&
                  !answer.error.message.empty())
          << url << ": " << Describe(answer);
    }
  }
  // A browser started by mistake writes its line from its own process, so it gets time to do so
  // before the log is expected to be empty.
  RunFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(Opened().empty());
  // And with the handler back, links open again.
  EXPECT_EQ(Launch(Url("https://example.com/back")).kind, Kind::kSuccess);
  EXPECT_EQ(WaitForOpened(1), std::vector<std::string>{"1 https://example.com/back"});
}

}  // namespace
}  // namespace tarnivex::engine
