// The method channel's own rules, answered on the main thread: the
// environment argument, the device name, the window title and the methods
// it does not know.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "vpn_channel_fixture.h"

namespace tarnivex::testing {
namespace {

using engine::MethodResponse;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;

const MethodResponse kBadEnvironment = Failure(kInvalidEnvironmentCode, kInvalidEnvironmentMessage);

struct ArgumentCase {
  const char* name;
  Value arguments;
};

const std::vector<ArgumentCase> kBadEnvironments = {
    {"no arguments", Value()},
    {"a string instead of a map", Value("pilot")},
    {"a map without environment", Value(ValueMap{{"env", "pilot"}})},
    {"staging", Value(ValueMap{{"environment", "staging"}})},
    {"Production", Value(ValueMap{{"environment", "Production"}})},
    {"a trailing space", Value(ValueMap{{"environment", "pilot "}})},
    {"a number", Value(ValueMap{{"environment", 1}})},
    {"a list", Value(ValueMap{{"environment", ValueList{"pilot"}}})},
};

// Each refusal happens before any worker runs: no tool, no service, no
// key is touched.
TEST_F(VpnChannelTest, EveryMethodAndTheStreamRefuseABadEnvironment) {
  const std::vector<std::string> methods = {"getState",      "requestPermission", "publicKey",
                                            "saveProfile",   "connect",           "disconnect",
                                            "clearIdentity", "deviceName",        "noSuchMethod"};
  for (const ArgumentCase& c : kBadEnvironments) {
    for (const std::string& method : methods) {
      // deviceName without any argument value is the production name.
      if (method == "deviceName" && c.arguments.isNull())
        continue;
      const MethodResponse answer = Call(method, c.arguments);
      EXPECT_TRUE(SameAnswer(answer, kBadEnvironment))
          << method << " with " << c.name << ": " << Describe(answer);
    }
    log_ = {};
    ASSERT_TRUE(Listen(c.arguments)) << c.name;
    ASSERT_EQ(log_.listenErrors.size(), 1u) << c.name;
    EXPECT_TRUE(SameAnswer(MethodResponse::Error(log_.listenErrors[0]),
                           Failure(kInvalidEnvironmentCode, kInvalidEnvironmentMessage,
                                   Value(kInvalidEnvironmentMessage))))
        << c.name << ": " << Describe(MethodResponse::Error(log_.listenErrors[0]));
    EXPECT_TRUE(log_.events().empty()) << c.name;
  }
  // The service's route monitor starts on its own, sooner or later on a busy
  // machine; nothing else may have run.
  EXPECT_TRUE(Harness().commandsRun().empty());
  for (const char* environment : {"production", "pilot", "local"}) {
    EXPECT_FALSE(StoredItem(environment, "identity")) << environment;
  }
}

TEST_F(VpnChannelTest, MainThreadMethodsAnswerAtOnce) {
  const std::string host = g_get_host_name();
  const std::vector<std::pair<Value, std::string>> names = {
      {Value(), "production"},
      {Env("production"), "production"},
      {Env("pilot"), "pilot"},
      {Env("local"), "local"},
  };
  for (const auto& [arguments, environment] : names) {
    const MethodResponse answer = Call("deviceName", arguments);
    EXPECT_TRUE(SameAnswer(answer, Success(Value(DeviceNameFor(environment, host)))))
        << environment << ": " << Describe(answer);
  }
  // Known environment, unknown method.
  for (const char* environment : {"production", "pilot", "local"}) {
    EXPECT_EQ(Call("getStatus", Env(environment)).kind, MethodResponse::Kind::kNotImplemented);
    EXPECT_EQ(Call("", Env(environment)).kind, MethodResponse::Kind::kNotImplemented);
  }
  // The title is a bare string; anything else is refused without touching
  // the window (null here: touching it would be a GTK critical, fatal).
  for (const Value& title : {Value(ValueMap{{"title", "x"}}), Value(), Value(7), Value(true),
                             Value(ValueList{"Tarnivex"})}) {
    const MethodResponse answer = Call("setWindowTitle", title);
    EXPECT_TRUE(SameAnswer(
        answer, Failure("VPN_INVALID_ARGUMENT", "El nombre de la ventana no es válido.")))
        << Describe(answer);
  }
}

TEST_F(VpnChannelTest, SetWindowTitleRetitlesTheWindow) {
  std::string why;
  GtkWindow* window = SharedWindow(&why);
  if (!window)
    GTEST_SKIP() << "no X server for a real window: " << why;
  // A channel of its own, on the real window.
  channel_.reset();
  channel_ = std::make_unique<LinuxVpnChannel>(*messenger_, window);
  gtk_window_set_title(window, "antes");

  const std::string title = "Tarnivex Piloto · conectado";
  EXPECT_TRUE(SameAnswer(Call("setWindowTitle", Value(title)), Success()));
  EXPECT_EQ(std::string(gtk_window_get_title(window)), title);
  const MethodResponse refused = Call("setWindowTitle", Value(ValueMap{{"title", "otro"}}));
  EXPECT_EQ(refused.error.code, "VPN_INVALID_ARGUMENT") << Describe(refused);
  EXPECT_EQ(std::string(gtk_window_get_title(window)), title);
  EXPECT_TRUE(SameAnswer(Call("setWindowTitle", Value("")), Success()));
  EXPECT_EQ(std::string(gtk_window_get_title(window)), "");
}

// Every brand with a host name that does not fit: accented letters (two
// bytes) and emoji (four), so the cut lands inside a character for some
// brands and between characters for others.
TEST(DeviceNameFor, CutsAtTheLastWholeCharacterWithin80Bytes) {
  struct Brand {
    const char* environment;
    std::string prefix;
  };
  const std::vector<Brand> brands = {{"production", "Tarnivex \u00B7 "},
                                     {"pilot", "Tarnivex Piloto \u00B7 "},
                                     {"local", "Tarnivex Local \u00B7 "}};
  std::string accents;
  std::string emoji;
  for (int i = 0; i < 40; i++)
    accents += "\u00E9";
  for (int i = 0; i < 30; i++)
    emoji += "\U0001F600";
  for (const Brand& brand : brands) {
    EXPECT_EQ(DeviceNameFor(brand.environment, "portatil"), brand.prefix + "portatil");
    for (const std::string& host : {accents, emoji, std::string(100, 'x')}) {
      const std::string whole = brand.prefix + host;
      const std::string name = DeviceNameFor(brand.environment, host);
      EXPECT_LE(name.size(), 80u) << brand.environment;
      EXPECT_TRUE(g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
          << brand.environment;
      EXPECT_EQ(whole.compare(0, name.size(), name), 0) << "not a prefix: " << name;
      // The longest valid prefix within the limit.
      size_t longest = 80;
      while (!g_utf8_validate(whole.data(), static_cast<gssize>(longest), nullptr))
        longest--;
      EXPECT_EQ(name.size(), longest) << brand.environment << " " << name;
    }
    // Exactly 80 bytes stays whole.
    const std::string fits(80 - brand.prefix.size(), 'h');
    EXPECT_EQ(DeviceNameFor(brand.environment, fits), brand.prefix + fits);
  }
}

}  // namespace
}  // namespace tarnivex::testing
