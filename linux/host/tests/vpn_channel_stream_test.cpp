// The state stream: the current state first, then each StateChanged of the
// environment listened to, as the window's code receives them. Signals come
// from a stub that owns the local service's name (so they count as genuine)
// or from the real pilot service.
#include <gmock/gmock.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/main_loop_wait.h"
#include "vpn_channel_fixture.h"
#include "vpn_service_client.h"

namespace tarnivex::testing {
namespace {

using engine::MethodResponse;
using engine::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(VpnChannelTest, ListenSendsTheCurrentStateFirstThenTheEnvironmentsSignals) {
  StubService stub(Harness().bus().address(), kLocalServiceName);
  // The pilot service is stopped and pilot has no profile.
  ASSERT_TRUE(Listen(Env("pilot")));
  EXPECT_THAT(log_.entries, ElementsAre("event NO_PROFILE", "listen ok"));

  // A signal is passed on as it comes, never turned into NO_PROFILE.
  Emit(stub, "pilot", "DISCONNECTED");
  Emit(stub, "production", "CONNECTED");
  Emit(stub, "local", "CONNECTED");
  for (const char* state : {"CONNECTING", "CONNECTED", "BUSY", "ERROR"}) {
    Emit(stub, "pilot", state);
  }
  // Words the window does not know read as disconnected.
  for (const char* state : {"RECONNECTING", "connected", "", "CONNECTED "}) {
    Emit(stub, "pilot", state);
  }
  EXPECT_THAT(log_.events(),
              ElementsAre("NO_PROFILE", "DISCONNECTED", "CONNECTING", "CONNECTED", "BUSY", "ERROR",
                          "DISCONNECTED", "DISCONNECTED", "DISCONNECTED", "DISCONNECTED"));

  // After the cancel the host itself sends nothing more (the client alone
  // would hide that, it drops a cancelled stream's events).
  stream_->Cancel();
  RunFor(std::chrono::milliseconds(100));
  const auto raw = RecordRawStateMessages();
  Emit(stub, "pilot", "CONNECTED");
  EXPECT_THAT(*raw, IsEmpty());
  EXPECT_EQ(log_.events().size(), 10u);
}

TEST_F(VpnChannelTest, RealServiceSignalsReachTheStream) {
  ASSERT_TRUE(Listen(Env("pilot")));
  const size_t before = witnessed_.size();
  ASSERT_TRUE(StartVpnTunnel("pilot", validProfile(), {"10.8.0.1"}).ok);
  ASSERT_TRUE(StopVpnTunnel("pilot").ok);
  // pilot CONNECTED and DISCONNECTED, the others BUSY and DISCONNECTED.
  ASSERT_TRUE(WaitForSignals(before + 6));
  EXPECT_THAT(log_.events(), ElementsAre("NO_PROFILE", "CONNECTED", "DISCONNECTED"));
}

// A listen while listening, from the client (cancel, then listen) or as a
// bare second listen: the old environment's signals stop, and the new one's
// arrive once each (not once per subscription ever made).
TEST_F(VpnChannelTest, ListenForAnotherEnvironmentSwitches) {
  StubService stub(Harness().bus().address(), kLocalServiceName);
  stub.answer("GetState", {"('BUSY',)", "", "", 0});
  ASSERT_TRUE(Listen(Env("pilot")));

  // A bare listen on the state channel, no cancel before it.
  engine::MethodChannelClient bare(*messenger_, kVpnStateChannel,
                                   std::make_shared<const engine::StandardMethodCodec>());
  auto answer = std::make_shared<Pending>();
  bare.InvokeMethod("listen", Env("local"), [answer](MethodResponse r) {
    answer->answers++;
    answer->response = std::move(r);
  });
  ASSERT_TRUE(WaitFor(answer));
  EXPECT_TRUE(SameAnswer(answer->response, Success())) << Describe(answer->response);
  Emit(stub, "pilot", "CONNECTED");
  Emit(stub, "local", "CONNECTING");
  EXPECT_THAT(log_.events(), ElementsAre("NO_PROFILE", "BUSY", "CONNECTING"));

  // Through the client, back to pilot.
  log_ = {};
  ASSERT_TRUE(Listen(Env("pilot")));
  Emit(stub, "local", "CONNECTED");
  Emit(stub, "pilot", "ERROR");
  EXPECT_THAT(log_.entries, ElementsAre("event NO_PROFILE", "listen ok", "event ERROR"));
}

// A failed listen is answered with the failure, the message once more as
// details, sends no state, and leaves the host sending nothing.
TEST_F(VpnChannelTest, FailedListenSendsNothingThenOrLater) {
  constexpr char kDenied[] = "El sistema no autorizó la operación VPN.";
  StubService stub(Harness().bus().address(), kLocalServiceName);
  stub.answer("GetState", {"", "com.tarnivex.ClientVpn1.Error.PermissionDenied", "no", 0});
  struct Row {
    const char* environment;
    MethodResponse answer;
  };
  const std::vector<Row> rows = {
      // No service owns the production name.
      {"production", Failure(kUnavailableCode, kServiceFailed, Value(kServiceFailed))},
      // The service client's own code and text, not a listen-specific one.
      {"local", Failure("VPN_PERMISSION_DENIED", kDenied, Value(kDenied))},
  };
  for (const Row& row : rows) {
    log_ = {};
    ASSERT_TRUE(Listen(Env(row.environment)));
    ASSERT_EQ(log_.listenErrors.size(), 1u) << row.environment;
    const MethodResponse answer = MethodResponse::Error(log_.listenErrors[0]);
    EXPECT_TRUE(SameAnswer(answer, row.answer)) << row.environment << ": " << Describe(answer);
    EXPECT_TRUE(log_.events().empty()) << row.environment;
    const auto raw = RecordRawStateMessages();
    Emit(stub, row.environment, "CONNECTED");
    EXPECT_THAT(*raw, IsEmpty()) << row.environment;
  }
}

// The pilot service answers DISCONNECTED but the keyring cannot say whether
// a profile exists: the listen fails, and no stream may stay behind it.
TEST_F(VpnChannelTest, ListenWithoutTheKeyringFailsAndLeavesNoStream) {
  StubService stub(Harness().bus().address(), kLocalServiceName);
  StopKeyring();
  ASSERT_TRUE(Listen(Env("pilot")));
  ASSERT_EQ(log_.listenErrors.size(), 1u);
  EXPECT_TRUE(log_.events().empty());
  const auto raw = RecordRawStateMessages();
  Emit(stub, "pilot", "CONNECTED");
  EXPECT_THAT(*raw, IsEmpty()) << "a failed listen ("
                               << Describe(MethodResponse::Error(log_.listenErrors[0]))
                               << ") left its subscription behind";
}

// The host's dispose deletes the channel; a closed window destroys the
// messenger while the channel may still hold its subscription. Neither may
// deliver anything afterwards, nor touch freed memory: a signal already
// queued for the main loop when the channel goes, and a worker call that
// completes after the messenger went, are the sharp cases.
TEST_F(VpnChannelTest, NothingArrivesOnceTheChannelOrTheMessengerIsGone) {
  StubService stub(Harness().bus().address(), kLocalServiceName);
  ASSERT_TRUE(Listen(Env("pilot")));
  const size_t before = witnessed_.size();
  stub.emitStateChanged("pilot", "CONNECTED");
  DeleteChannel();
  ASSERT_TRUE(WaitForSignals(before + 1));
  Emit(stub, "pilot", "ERROR");
  EXPECT_THAT(log_.events(), ElementsAre("NO_PROFILE"));

  // Again with a new channel, and now the messenger goes first.
  log_ = {};
  channel_ = std::make_unique<LinuxVpnChannel>(*messenger_, nullptr);
  ASSERT_TRUE(Listen(Env("pilot")));
  HeldPkcheck pkcheck;
  auto pending = Start("requestPermission", Env("pilot"));
  ASSERT_TRUE(RunUntil([&] { return pkcheck.sleeping(); }));
  DestroyMessenger();
  Emit(stub, "pilot", "CONNECTED");
  // The worker's answer now has no messenger to go to; it is dropped.
  pkcheck.release();
  RunFor(std::chrono::milliseconds(500));
  EXPECT_THAT(log_.events(), ElementsAre("NO_PROFILE"));
  EXPECT_EQ(pending->answers, 0);
  DeleteChannel();
  Emit(stub, "pilot", "DISCONNECTED");
}

}  // namespace
}  // namespace tarnivex::testing
