// The seven methods that block, run by the worker and answered later on the
// main thread: against the real pilot service and keyring where they can
// give the answer, a stub owning the local service's name where they
// cannot.
#include <gmock/gmock.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/main_loop_wait.h"
#include "vpn_channel_fixture.h"

namespace tarnivex::testing {
namespace {

using engine::MethodResponse;
using engine::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kNoProfile[] = "El dispositivo todavía no tiene un perfil VPN.";
constexpr char kStopFailed[] = "No se pudo detener el túnel VPN.";
// A 32-byte key in base64 is 43 characters and one "=". The first 42 carry 252 bits, so the 43rd
// has only 4 bits left and its two low bits are zero: that allows just the 16 letters in the
// second set.
const std::regex kKeyPattern{"[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="};

// A macro, so that a failure shows the test's own line and the text of the call. The call runs
// once, its answer kept in answer_; the expected value is evaluated again when the check fails, so
// it must have no side effects.
#define EXPECT_ANSWER(call, expected)                                                    \
  do {                                                                                   \
    const MethodResponse answer_ = (call);                                               \
    EXPECT_TRUE(SameAnswer(answer_, (expected)))                                         \
        << #call << " answered " << Describe(answer_) << ", not " << Describe(expected); \
  } while (0)

// A failure or a result that is not text gives "", which kKeyPattern does not match, so the
// caller's check fails instead of a null pointer being read.
std::string TextOf(const MethodResponse& response) {
  const std::string* text = response.result.as<std::string>();
  return response.kind == MethodResponse::Kind::kSuccess && text ? *text : "";
}

TEST_F(VpnChannelTest, WorkerMethodsCarryTheProfileFromTheKeyringToTheService) {
  FakeTools& tools = Harness().tools();
  // Listening comes before the first call, because the end of the test compares the whole list of
  // events.
  ASSERT_TRUE(Listen(Env("pilot")));
  EXPECT_ANSWER(Call("getState", Env("pilot")), Success("NO_PROFILE"));

  EXPECT_ANSWER(Call("requestPermission", Env("pilot")), Success(true));
  EXPECT_EQ(tools.callsOf("pkcheck").size(), 1u);
  // A refusal by pkcheck is still a successful answer, holding false. The exit code stays 1
  // through the key and profile steps below, which must work all the same.
  tools.setExitCode("pkcheck", 1);
  EXPECT_ANSWER(Call("requestPermission", Env("pilot")), Success(false));

  const std::string key = TextOf(Call("publicKey", Env("pilot")));
  EXPECT_TRUE(std::regex_match(key, kKeyPattern)) << key;
  // Asking again must give the same key: the identity is made once and then reused.
  EXPECT_ANSWER(Call("publicKey", Env("pilot")), Success(key));
  EXPECT_ANSWER(Call("saveProfile", Value(ProfileParameters("pilot"))), Success());
  const std::optional<std::string> identity = StoredItem("pilot", "identity");
  ASSERT_TRUE(identity && StoredItem("pilot", "profile"));
  // No service log and no tool's argv or environment may show it.
  Harness().watchForSecret(*identity);
  EXPECT_ANSWER(Call("getState", Env("pilot")), Success("DISCONNECTED"));

  // Back to accepting before the tunnel is started.
  tools.setExitCode("pkcheck", 0);
  EXPECT_ANSWER(Call("connect", Env("pilot")), Success());
  // Each call: the arguments after the tool's name.
  ASSERT_EQ(tools.callsOf("awg-quick").size(), 1u);
  EXPECT_EQ(tools.callsOf("awg-quick")[0].at(0), "up");
  const std::string seen = tools.profileSeenByAwgQuick();
  // Checks that the private key in the keyring is the one that reaches awg-quick. Only the find
  // position is compared, so a failure does not print the profile with its key.
  EXPECT_NE(seen.find("PrivateKey = " + *identity + "\n"), std::string::npos)
      << "awg-quick did not get the stored identity";
  EXPECT_NE(seen.find("Endpoint = vpn.example.com:51820\n"), std::string::npos);
  EXPECT_ANSWER(Call("getState", Env("pilot")), Success("CONNECTED"));

  EXPECT_ANSWER(Call("disconnect", Env("pilot")), Success());
  // The calls add up over the test: index 0 is still the "up" from connect, index 1 the new one.
  ASSERT_EQ(tools.callsOf("awg-quick").size(), 2u);
  EXPECT_EQ(tools.callsOf("awg-quick")[1].at(0), "down");
  EXPECT_ANSWER(Call("getState", Env("pilot")), Success("DISCONNECTED"));

  EXPECT_ANSWER(Call("clearIdentity", Env("pilot")), Success());
  EXPECT_FALSE(StoredItem("pilot", "identity"));
  EXPECT_FALSE(StoredItem("pilot", "profile"));
  EXPECT_ANSWER(Call("getState", Env("pilot")), Success("NO_PROFILE"));

  // The stream saw the service's own signals, not the answers' states.
  EXPECT_TRUE(RunUntil([&] { return log_.events().size() >= 3; }));
  // The wait above ends at the third event; this one gives a surplus event time to arrive and
  // break the exact comparison.
  RunFor(std::chrono::milliseconds(50));
  EXPECT_THAT(log_.events(), ElementsAre("NO_PROFILE", "CONNECTED", "DISCONNECTED"));
}

TEST_F(VpnChannelTest, ConnectWithoutAProfileNeverReachesTheService) {
  StubService stub(Harness().bus().address(), kLocalServiceName);
  // The stub would accept a start, so a connect that reached it without a profile would show both
  // in the answer and in calls().
  stub.answer("StartTunnel", {"('CONNECTED',)", "", "", 0});
  const MethodResponse noProfile = Failure("VPN_OPERATION_FAILED", kNoProfile);
  EXPECT_ANSWER(Call("connect", Env("local")), noProfile);
  // An identity alone is not a profile.
  ASSERT_EQ(Call("publicKey", Env("local")).kind, MethodResponse::Kind::kSuccess);
  EXPECT_ANSWER(Call("connect", Env("local")), noProfile);
  EXPECT_THAT(stub.calls(), IsEmpty());

  EXPECT_ANSWER(Call("saveProfile", Value(ProfileParameters("local"))), Success());
  EXPECT_ANSWER(Call("connect", Env("local")), Success());
  const std::vector<std::string> calls = stub.calls();
  // Exactly one call: the two refused connects before the profile was saved left nothing behind.
  ASSERT_EQ(calls.size(), 1u);
  // Not printed: the text holds the private key.
  EXPECT_TRUE(calls[0].starts_with("StartTunnel ('local', '[Interface]"));
  EXPECT_TRUE(calls[0].ends_with("', '10.8.0.1,1.1.1.1')"));
}

// A stop that fails keeps the identity and the profile, so the tunnel can
// still be stopped later with them.
TEST_F(VpnChannelTest, ClearIdentityKeepsBothItemsWhenTheStopFails) {
  StubService stub(Harness().bus().address(), kLocalServiceName);
  struct Row {
    const char* name;
    const char* environment;
    StubService::Answer stop;
    MethodResponse answer;
  };
  // The stub owns only the local service's name, so the production row finds no service and its
  // empty stop answer is not used. The other two rows fail in different ways, a normal reply
  // saying ERROR and a D-Bus error, and must give the same answer.
  const std::vector<Row> rows = {
      {"no service", "production", {}, Failure(kUnavailableCode, kServiceFailed)},
      {"ERROR reply", "local", {"('ERROR',)", "", "", 0}, Failure("VPN_STOP_FAILED", kStopFailed)},
      {"StopFailed error",
       "local",
       {"", "com.tarnivex.ClientVpn1.Error.StopFailed", "x", 0},
       Failure("VPN_STOP_FAILED", kStopFailed)},
  };
  for (const Row& row : rows) {
    stub.answer("StopTunnel", row.stop);
    ASSERT_EQ(Call("publicKey", Env(row.environment)).kind, MethodResponse::Kind::kSuccess);
    EXPECT_ANSWER(Call("saveProfile", Value(ProfileParameters(row.environment))), Success());
    // The values are kept, not just their presence, so an item replaced by clearIdentity would
    // fail the test as a deleted one would.
    const auto identity = StoredItem(row.environment, "identity");
    const auto profile = StoredItem(row.environment, "profile");
    ASSERT_TRUE(identity && profile) << row.name;
    EXPECT_ANSWER(Call("clearIdentity", Env(row.environment)), row.answer);
    EXPECT_EQ(StoredItem(row.environment, "identity"), identity) << row.name;
    EXPECT_EQ(StoredItem(row.environment, "profile"), profile) << row.name;
  }
  // The items the failed stops left in place now go, once the stop succeeds.
  stub.answer("StopTunnel", {"('DISCONNECTED',)", "", "", 0});
  EXPECT_ANSWER(Call("clearIdentity", Env("local")), Success());
  EXPECT_FALSE(StoredItem("local", "identity"));
  EXPECT_FALSE(StoredItem("local", "profile"));
  EXPECT_EQ(stub.calls().back(), "StopTunnel ('local',)");
}

// Only DISCONNECTED makes getState look for a profile; with the keyring
// gone that look fails, and so does every method that needs the keyring.
TEST_F(VpnChannelTest, GetStateReadsTheKeyringOnlyForADisconnectedService) {
  StubService stub(Harness().bus().address(), kLocalServiceName);
  // No profile is saved for local, yet these states come back unchanged; DISCONNECTED below turns
  // into NO_PROFILE.
  for (const char* state : {"CONNECTED", "CONNECTING", "BUSY", "ERROR"}) {
    stub.answer("GetState", {std::string("('") + state + "',)", "", "", 0});
    EXPECT_ANSWER(Call("getState", Env("local")), Success(state));
  }
  stub.answer("GetState", {"('DISCONNECTED',)", "", "", 0});
  EXPECT_ANSWER(Call("getState", Env("local")), Success("NO_PROFILE"));
  EXPECT_ANSWER(Call("getState", Env("production")), Failure(kUnavailableCode, kServiceFailed));

  StopKeyring();
  // BUSY is still answered without a keyring, which shows that getState did not ask it.
  stub.answer("GetState", {"('BUSY',)", "", "", 0});
  EXPECT_ANSWER(Call("getState", Env("local")), Success("BUSY"));
  const MethodResponse storage = Failure(kStorageCode, kStorageLookupFailed);
  EXPECT_ANSWER(Call("getState", Env("pilot")), storage);
  EXPECT_ANSWER(Call("publicKey", Env("pilot")), storage);
  EXPECT_ANSWER(Call("saveProfile", Value(ProfileParameters("pilot"))), storage);
  EXPECT_ANSWER(Call("connect", Env("pilot")), storage);
  EXPECT_THAT(Harness().tools().callsOf("awg-quick"), IsEmpty());
}

// Adds nothing to the fixture; it gives the concurrency tests a suite name of their own.
class VpnWorkerConcurrency : public VpnChannelTest {};

TEST_F(VpnWorkerConcurrency, SlowCallLeavesTheMainLoopRunning) {
  HeldPkcheck pkcheck;
  int ticks = 0;
  // The timer runs on the main loop, so ticks grows only while that loop is free.
  const guint timer = g_timeout_add(
      5,
      [](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  auto pending = Start("requestPermission", Env("pilot"));
  ASSERT_TRUE(RunUntil([&] { return pkcheck.sleeping(); }));
  // Counted from the moment pkcheck is asleep, so ticks from before the slow call do not help. Ten
  // more at 5 ms each take about 50 ms.
  const int before = ticks;
  EXPECT_TRUE(RunUntil([&] { return ticks >= before + 10; }));
  // A main-thread method is answered meanwhile.
  EXPECT_EQ(Call("deviceName", Env("pilot")).kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(pending->answers, 0);
  pkcheck.release();
  ASSERT_TRUE(WaitFor(pending));
  EXPECT_ANSWER(pending->response, Success(true));
  // The callback keeps the timer going and writes to a local variable, so it has to be removed
  // before the test returns.
  g_source_remove(timer);
  RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(pending->answers, 1);
}

TEST_F(VpnWorkerConcurrency, SimultaneousCallsAreEachAnsweredOnce) {
  std::vector<std::pair<std::string, std::shared_ptr<Pending>>> calls;
  // Even numbers ask for the state and odd ones for the key, three of each. Start does not wait
  // for an answer, so all six are under way together.
  for (int i = 0; i < 6; i++) {
    const std::string method = i % 2 ? "publicKey" : "getState";
    calls.emplace_back(method, Start(method, Env("pilot")));
  }
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& [method, pending] : calls) {
      if (pending->answers == 0)
        return false;
    }
    return true;
  }));
  // Each call has at least one answer by now; a second one gets this time to show up.
  RunFor(std::chrono::milliseconds(200));
  std::vector<std::string> keys;
  for (const auto& [method, pending] : calls) {
    EXPECT_EQ(pending->answers, 1) << method;
    if (method == "getState") {
      EXPECT_ANSWER(pending->response, Success("NO_PROFILE"));
    } else {
      keys.push_back(TextOf(pending->response));
    }
  }
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(std::regex_match(keys[0], kKeyPattern)) << keys[0];
  // Calls that each made a key of their own would give different texts here.
  EXPECT_THAT(keys, ElementsAre(keys[0], keys[0], keys[0]));
}

}  // namespace
}  // namespace tarnivex::testing
