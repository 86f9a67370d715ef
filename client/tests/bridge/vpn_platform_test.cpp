// The host bridge over the real messenger and channels, against a host side
// scripted here: it records every call and listen exactly as it arrives and
// answers as each test tells it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/models.h"
#include "bridge_test_support.h"
#include "codec.h"
#include "event_channel.h"
#include "messenger.h"
#include "method_channel.h"
#include "support/main_loop_wait.h"
#include "vpn/platform_exception.h"
#include "vpn/vpn_platform.h"

namespace tarnivex::client {

// Drives LinuxVpnPlatform from both ends: tests call its operations or subscribe to its states,
// then check what reached the host and what came back. ScriptedHost and the platform share one
// messenger, so a request crosses the method or event channel to the host's handlers, which record
// it and reply from the scripted fields. Those fields have to be set before the main context runs
// the request. Await and AwaitOk run that context for tasks; RunUntil and RunPending do so for
// state events, which collect in a Seen. PrintTo makes GoogleTest show states by name when a
// comparison fails.
void PrintTo(VpnConnectionState state, std::ostream* out) {
  *out << NameOf(state);
}

namespace {

using engine::MethodError;
using engine::MethodResponse;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;
using testing::Await;
using testing::AwaitOk;
using testing::Outcome;

// The host's end of both channels.
class ScriptedHost {
 public:
  // Holds its own copy of the arguments, so a test can compare them after the call object is gone.
  struct Call {
    std::string method;
    Value arguments;
  };

  // Both channels get this object as a bare pointer, so the host must stay at its address while
  // messages can still arrive. The channel names come from LinuxVpnPlatform's own constants, which
  // is what makes the two ends meet.
  explicit ScriptedHost(engine::Messenger& messenger) {
    auto codec = std::make_shared<const engine::StandardMethodCodec>();
    methods_ = engine::MethodChannel::Create(messenger, LinuxVpnPlatform::kMethodChannel, codec);
    methods_->SetMethodCallHandler(&ScriptedHost::OnCall, this);
    states_ = engine::EventChannel::Create(messenger, LinuxVpnPlatform::kStateChannel, codec);
    states_->SetStreamHandlers(&ScriptedHost::OnListen, &ScriptedHost::OnCancel, this);
  }

  // Answers to give by method name; a success with null otherwise.
  std::map<std::string, MethodResponse> answers;
  // In order of arrival. Tests clear it before an operation and then expect exactly one entry, so
  // an extra call to the host fails them too.
  std::vector<Call> calls;

  // The listen's answer, and the events sent while it is handled.
  std::optional<MethodError> listen_error;
  // Sent in this order from inside OnListen, and not at all when listen_error is set.
  std::vector<Value> first_events;
  // The arguments of each listen, refused ones included, because OnListen records before it looks
  // at listen_error.
  std::vector<Value> listens;
  int cancels = 0;

  engine::EventChannel& states() { return *states_; }

 private:
  // The channel takes a plain function and a data pointer, hence the static handler that casts its
  // way back to the object. It answers at once, inside the handler.
  static void OnCall(engine::MethodChannel*, std::shared_ptr<engine::MethodCall> call, void* data) {
    auto* self = static_cast<ScriptedHost*>(data);
    self->calls.push_back({call->name(), call->arguments()});
    // A lookup with find adds no entry for an unscripted method. An unscripted "connect", for
    // example, is answered with a null success, which that operation accepts.
    const auto answer = self->answers.find(call->name());
    call->Respond(answer != self->answers.end() ? answer->second
                                                : MethodResponse::Success(Value()));
  }

  // Returning an error refuses the listen; returning nullopt accepts it.
  static std::optional<MethodError> OnListen(engine::EventChannel* channel, const Value& arguments,
                                             void* data) {
    auto* self = static_cast<ScriptedHost*>(data);
    self->listens.push_back(arguments);
    if (self->listen_error)
      return self->listen_error;
    // These go out before the listen itself has been answered, the earliest moment a host can
    // send, so a subscriber that missed early events would show here.
    for (const Value& event : self->first_events)
      channel->SendEvent(event);
    return std::nullopt;
  }

  static std::optional<MethodError> OnCancel(engine::EventChannel*, const Value&, void* data) {
    static_cast<ScriptedHost*>(data)->cancels++;
    return std::nullopt;
  }

  std::shared_ptr<engine::MethodChannel> methods_;
  std::shared_ptr<engine::EventChannel> states_;
};

// Gives operations with different result types the one type Task<void>, so that they fit in a
// single table. The result is dropped, but a failure still comes out of the co_await and reaches
// the caller.
template <typename T>
Task<void> Discard(Task<T> task) {
  co_await std::move(task);
}

MethodResponse Success(Value value) {
  return MethodResponse::Success(std::move(value));
}

// What a call without further arguments carries when the platform was built for "pilot", as the
// fixture's is.
const Value kPilotArguments = ValueMap{{"environment", "pilot"}};

// What one subscriber has seen, in order.
struct Seen {
  std::vector<VpnConnectionState> states;
  // Kept apart from the states, so the order between an error and a state is not recorded here.
  std::vector<std::exception_ptr> errors;
};

// Members are destroyed in reverse order: the platform goes first, while the host and the
// messenger it talks through still exist. The platform sits in a unique_ptr so that a test can end
// it earlier.
class VpnPlatformTest : public ::testing::Test {
 protected:
  // The handlers hold a reference to `seen`, so declare it before the subscription that is
  // returned. Dropping the returned pointer ends the subscription.
  std::unique_ptr<VpnStateSubscription> Subscribe(Seen& seen) {
    return platform_->connectionStates(
        [&seen](VpnConnectionState state) { seen.states.push_back(state); },
        [&seen](std::exception_ptr error) { seen.errors.push_back(error); });
  }

  engine::Messenger messenger_;
  ScriptedHost host_{messenger_};
  std::unique_ptr<LinuxVpnPlatform> platform_ =
      std::make_unique<LinuxVpnPlatform>(messenger_, "pilot");
};

// Wraps the exception in a finished Outcome to reuse its type check; null means another kind of
// error. The caller must keep its exception_ptr while it uses the result, since the local Outcome
// is gone by then.
template <typename E>
const E* As(const std::exception_ptr& error) {
  Outcome<void> outcome;
  outcome.done = true;
  outcome.error = error;
  return outcome.ErrorAs<E>();
}

TEST_F(VpnPlatformTest, EveryCallNamesTheEnvironmentExceptTheWindowTitle) {
  // The public key has no default for a null answer, so without this its operation would fail; the
  // others in the table get by with null.
  host_.answers["publicKey"] = Success("key");
  // Pairs the method name the host must see with the operation that sends it. The two can differ:
  // refreshConnectionState arrives as "getState".
  const std::vector<std::pair<std::string, std::function<Task<void>(VpnPlatform&)>>> operations = {
      {"publicKey", [](VpnPlatform& p) { return Discard(p.publicKey()); }},
      {"deviceName", [](VpnPlatform& p) { return Discard(p.deviceName()); }},
      {"requestPermission", [](VpnPlatform& p) { return Discard(p.requestPermission()); }},
      {"connect", [](VpnPlatform& p) { return p.connect(); }},
      {"disconnect", [](VpnPlatform& p) { return p.disconnect(); }},
      {"getState", [](VpnPlatform& p) { return Discard(p.refreshConnectionState()); }},
      {"clearIdentity", [](VpnPlatform& p) { return p.clearIdentity(); }},
  };
  for (const auto& [method, operation] : operations) {
    SCOPED_TRACE(method);
    host_.calls.clear();
    AwaitOk(operation(*platform_));
    ASSERT_EQ(host_.calls.size(), 1u);
    EXPECT_EQ(host_.calls[0].method, method);
    EXPECT_EQ(host_.calls[0].arguments, kPilotArguments);
  }

  // The environment is whatever the platform was built with, valid or not
  // (the host refuses the invalid ones).
  LinuxVpnPlatform staging(messenger_, "staging");
  host_.calls.clear();
  AwaitOk(staging.connect());
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0].arguments, Value(ValueMap{{"environment", "staging"}}));

  host_.calls.clear();
  // Needs no platform object, just a messenger, and sends the title as bare text instead of a map
  // with an environment.
  AwaitOk(LinuxVpnPlatform::configureWindow(messenger_, "Tarnivex Piloto"));
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0].method, "setWindowTitle");
  EXPECT_EQ(host_.calls[0].arguments, Value("Tarnivex Piloto"));
}

TEST_F(VpnPlatformTest, SaveProfileSendsSevenEntriesEnvironmentFirst) {
  struct Case {
    std::string name;
    TunnelParameters tunnel;
    ValueMap expected;
  };
  // Empty values are still sent as entries, not left out. In the second case the parameters must
  // keep both order and type: S1 stays the number 15 and Jc stays the text "4".
  const std::vector<Case> cases = {
      {"all values empty",
       TunnelParameters(),
       {{"environment", "pilot"},
        {"address", ""},
        {"endpoint", ""},
        {"serverPublicKey", ""},
        {"awgParameters", ValueMap{}},
        {"dnsServers", ValueList{}},
        {"allowedIps", ValueList{}}}},
      {"values in the record's order",
       TunnelParameters("10.8.0.2/32", "vpn.example:51820", "c2VydmVy",
                        ValueMap{{"S1", 15}, {"Jc", "4"}, {"H1", 1}}, {"10.8.0.1", "1.1.1.1"},
                        {"0.0.0.0/0", "::/0"}),
       {{"environment", "pilot"},
        {"address", "10.8.0.2/32"},
        {"endpoint", "vpn.example:51820"},
        {"serverPublicKey", "c2VydmVy"},
        {"awgParameters", ValueMap{{"S1", 15}, {"Jc", "4"}, {"H1", 1}}},
        {"dnsServers", ValueList{"10.8.0.1", "1.1.1.1"}},
        {"allowedIps", ValueList{"0.0.0.0/0", "::/0"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.calls.clear();
    AwaitOk(platform_->saveProvisionedProfile(c.tunnel));
    ASSERT_EQ(host_.calls.size(), 1u);
    EXPECT_EQ(host_.calls[0].method, "saveProfile");
    // Compared as a whole: the same entries, in the same order.
    EXPECT_EQ(host_.calls[0].arguments, Value(c.expected));
  }
}

TEST_F(VpnPlatformTest, AnswersBecomeResultsWithTheDefaultsForNothing) {
  // Null gets the default name, but an empty text is an answer and stays empty.
  const std::vector<std::pair<Value, std::string>> names = {
      {Value(), "Este equipo Linux"},
      {Value("Tarnivex Piloto · box"), "Tarnivex Piloto · box"},
      {Value(""), ""},
  };
  for (const auto& [answer, expected] : names) {
    host_.answers["deviceName"] = Success(answer);
    EXPECT_EQ(AwaitOk(platform_->deviceName()), expected);
  }

  const std::vector<std::pair<Value, bool>> permissions = {
      {Value(), false}, {Value(true), true}, {Value(false), false}};
  for (const auto& [answer, expected] : permissions) {
    host_.answers["requestPermission"] = Success(answer);
    // Await instead of AwaitOk, because AwaitOk falls back to T{}, which is false for a bool and
    // would look like a real refusal. Here the value itself must be present.
    const auto outcome = Await(platform_->requestPermission());
    ASSERT_TRUE(outcome.value) << outcome.Describe();
    EXPECT_EQ(*outcome.value, expected);
  }

  // Names match by exact case, so "connected" gives unavailable, just as null does.
  const std::vector<std::pair<Value, VpnConnectionState>> states = {
      {Value("CONNECTED"), VpnConnectionState::connected},
      {Value("connected"), VpnConnectionState::unavailable},
      {Value(), VpnConnectionState::unavailable},
      {Value("NO_PROFILE"), VpnConnectionState::noProfile},
      {Value("BUSY"), VpnConnectionState::busy},
  };
  for (const auto& [answer, expected] : states) {
    host_.answers["getState"] = Success(answer);
    EXPECT_EQ(AwaitOk(platform_->refreshConnectionState()), expected);
  }

  host_.answers["publicKey"] = Success("q2Pk0w5Bn6o8yC7GvVbQvWm3kTnS1j0pE1Rk9s2d8Hc=");
  EXPECT_EQ(AwaitOk(platform_->publicKey()), "q2Pk0w5Bn6o8yC7GvVbQvWm3kTnS1j0pE1Rk9s2d8Hc=");
}

// The controller tells the kinds apart: a platform error carries the host's
// code and message for the user; the others are unexpected failures.
TEST_F(VpnPlatformTest, FailuresKeepTheirKinds) {
  host_.answers["connect"] = MethodResponse::Error(
      {"VPN_BUSY", "Desconecta la otra VPN activa antes de iniciar Tarnivex.", Value()});
  const auto busy = Await(platform_->connect());
  const auto* platform_error = busy.ErrorAs<PlatformException>();
  ASSERT_NE(platform_error, nullptr) << busy.Describe();
  EXPECT_EQ(platform_error->code(), "VPN_BUSY");
  EXPECT_EQ(platform_error->message(), "Desconecta la otra VPN activa antes de iniciar Tarnivex.");

  // An empty message counts as no message, so hasMessage() is false although the error keeps its
  // code.
  host_.answers["disconnect"] = MethodResponse::Error({"VPN_STOP_FAILED", "", Value()});
  const auto silent = Await(platform_->disconnect());
  ASSERT_NE(silent.ErrorAs<PlatformException>(), nullptr) << silent.Describe();
  EXPECT_FALSE(silent.ErrorAs<PlatformException>()->hasMessage());

  // A host that does not know the method gives the same kind of failure as no host at all, checked
  // further down.
  host_.answers["clearIdentity"] = MethodResponse::NotImplemented();
  const auto missing = Await(platform_->clearIdentity());
  EXPECT_NE(missing.ErrorAs<MissingPluginException>(), nullptr) << missing.Describe();
  EXPECT_EQ(missing.ErrorAs<PlatformException>(), nullptr);

  // A success as far as the channel goes, yet a failure for the caller, since there is no key to
  // return.
  host_.answers["publicKey"] = Success(Value());
  const auto no_key = Await(platform_->publicKey());
  EXPECT_NE(no_key.ErrorAs<NullAnswerException>(), nullptr) << no_key.Describe();
  EXPECT_EQ(no_key.ErrorAs<PlatformException>(), nullptr);

  // Answers of the wrong type are not converted: 42 does not become the text "42", nor does "yes"
  // below become true.
  host_.answers["deviceName"] = Success(42);
  const auto number = Await(platform_->deviceName());
  EXPECT_NE(number.ErrorAs<UnexpectedAnswerException>(), nullptr) << number.Describe();
  host_.answers["requestPermission"] = Success("yes");
  const auto text = Await(platform_->requestPermission());
  EXPECT_NE(text.ErrorAs<UnexpectedAnswerException>(), nullptr) << text.Describe();

  // No host on the channel at all.
  engine::Messenger empty;
  LinuxVpnPlatform alone(empty, "pilot");
  const auto nobody = Await(alone.refreshConnectionState());
  EXPECT_NE(nobody.ErrorAs<MissingPluginException>(), nullptr) << nobody.Describe();
  const auto untitled = Await(LinuxVpnPlatform::configureWindow(empty, "Tarnivex"));
  EXPECT_NE(untitled.ErrorAs<MissingPluginException>(), nullptr) << untitled.Describe();
}

TEST(StateFromNameTest, OnlyTheExactHostNamesMapToStates) {
  using S = VpnConnectionState;
  // Nothing is trimmed, so a leading space or a trailing newline is enough to miss. "UNAVAILABLE"
  // is no host name either; it ends in unavailable through the same fallback as an unknown text.
  const std::vector<std::pair<std::optional<std::string_view>, S>> cases = {
      {"NO_PROFILE", S::noProfile},
      {"DISCONNECTED", S::disconnected},
      {"CONNECTING", S::connecting},
      {"CONNECTED", S::connected},
      {"BUSY", S::busy},
      {"ERROR", S::error},
      {"connected", S::unavailable},
      {"Connected", S::unavailable},
      {" CONNECTED", S::unavailable},
      {"CONNECTED\n", S::unavailable},
      {"", S::unavailable},
      {"UNAVAILABLE", S::unavailable},
      {std::nullopt, S::unavailable},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(_stateFromName(name), expected) << (name ? std::string(*name) : "(none)");
  }
}

TEST_F(VpnPlatformTest, StateEventsArriveMappedFromTheFirstOneOn) {
  // Set before the main context runs, so the event is sent while the listen is being handled and
  // must not get lost.
  host_.first_events = {Value("NO_PROFILE")};
  Seen seen;
  auto subscription = Subscribe(seen);
  ASSERT_TRUE(RunUntil([&] { return seen.states.size() == 1; }));
  ASSERT_EQ(host_.listens.size(), 1u);
  EXPECT_EQ(host_.listens[0], kPilotArguments);

  // A null event maps to unavailable like an unknown name, unlike a number or a map, which the
  // next test expects as errors.
  for (const Value& event : {Value("CONNECTED"), Value("connected"), Value(), Value("BUSY")})
    host_.states().SendEvent(event);
  // One event from the listen and four from the loop make five.
  ASSERT_TRUE(RunUntil([&] { return seen.states.size() == 5; }));
  using S = VpnConnectionState;
  EXPECT_EQ(seen.states,
            (std::vector<S>{S::noProfile, S::connected, S::unavailable, S::unavailable, S::busy}));
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(VpnPlatformTest, EventsThatAreNotTextAndHostErrorsBecomeErrorEvents) {
  Seen seen;
  auto subscription = Subscribe(seen);
  // Waits for the listen to arrive, so that what follows is sent into an open stream.
  ASSERT_TRUE(RunUntil([&] { return host_.listens.size() == 1; }));
  host_.states().SendEvent(Value(5));
  // A map is not searched for a state, even when it holds a valid name.
  host_.states().SendEvent(Value(ValueMap{{"state", "CONNECTED"}}));
  host_.states().SendError("VPN_SERVICE_UNAVAILABLE",
                           "El servicio VPN de Linux no está disponible.");
  // The stream goes on after its errors.
  host_.states().SendEvent(Value("CONNECTED"));
  // The state was sent last, so once it is here the three errors before it must have arrived as
  // well, and they can be checked without another wait.
  ASSERT_TRUE(RunUntil([&] { return seen.states.size() == 1; }));
  ASSERT_EQ(seen.errors.size(), 3u);
  EXPECT_NE(As<UnexpectedAnswerException>(seen.errors[0]), nullptr);
  EXPECT_NE(As<UnexpectedAnswerException>(seen.errors[1]), nullptr);
  const auto* host_error = As<PlatformException>(seen.errors[2]);
  ASSERT_NE(host_error, nullptr);
  EXPECT_EQ(host_error->code(), "VPN_SERVICE_UNAVAILABLE");
  EXPECT_EQ(host_error->message(), "El servicio VPN de Linux no está disponible.");
  EXPECT_EQ(seen.states, std::vector<VpnConnectionState>{VpnConnectionState::connected});
}

TEST_F(VpnPlatformTest, AFailedListenIsAnErrorEventWithTheHostsCodeAndMessage) {
  host_.listen_error =
      MethodError{"VPN_SERVICE_UNAVAILABLE", "No se pudo escuchar el estado de la VPN de Linux.",
                  Value("No se pudo escuchar el estado de la VPN de Linux.")};
  Seen seen;
  auto subscription = Subscribe(seen);
  ASSERT_TRUE(RunUntil([&] { return !seen.errors.empty(); }));
  const auto* error = As<PlatformException>(seen.errors[0]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), "VPN_SERVICE_UNAVAILABLE");
  EXPECT_EQ(error->message(), "No se pudo escuchar el estado de la VPN de Linux.");
  EXPECT_TRUE(seen.states.empty());
}

TEST_F(VpnPlatformTest, TheLastSubscriptionGoneCancelsTheHostsStream) {
  Seen first;
  Seen second;
  auto one = Subscribe(first);
  auto two = Subscribe(second);
  // Two subscriptions but one listen; the count is checked again after an event has reached both,
  // when a second listen would have shown up.
  ASSERT_TRUE(RunUntil([&] { return host_.listens.size() == 1; }));
  host_.states().SendEvent(Value("CONNECTING"));
  ASSERT_TRUE(RunUntil([&] { return first.states.size() == 1 && second.states.size() == 1; }));
  // One listen serves both.
  EXPECT_EQ(host_.listens.size(), 1u);

  one.reset();
  // Gives a cancel sent too early the chance to arrive before the count is expected to be zero.
  RunPending();
  EXPECT_EQ(host_.cancels, 0);
  host_.states().SendEvent(Value("CONNECTED"));
  ASSERT_TRUE(RunUntil([&] { return second.states.size() == 2; }));
  EXPECT_EQ(first.states.size(), 1u);

  two.reset();
  ASSERT_TRUE(RunUntil([&] { return host_.cancels == 1; }));
  // Sent after the cancel, so it must reach nobody: the second subscriber stays at its two states.
  host_.states().SendEvent(Value("DISCONNECTED"));
  RunPending();
  EXPECT_EQ(second.states.size(), 2u);

  // A new subscriber listens anew.
  Seen third;
  auto three = Subscribe(third);
  ASSERT_TRUE(RunUntil([&] { return host_.listens.size() == 2; }));
  // And the platform going away ends its stream too.
  platform_.reset();
  ASSERT_TRUE(RunUntil([&] { return host_.cancels == 2; }));
  // The subscription outlives its platform here, and ending it afterwards must still work.
  three.reset();
}

// A handler may end its own subscription, another one, or the whole
// platform, and the delivery in progress must cope.
TEST_F(VpnPlatformTest, HandlersMayEndSubscriptionsAndThePlatformWhileEventsAreDelivered) {
  // Declared before the handlers that reset them, as those capture both by reference.
  std::unique_ptr<VpnStateSubscription> own;
  std::unique_ptr<VpnStateSubscription> other;
  int own_calls = 0;
  int other_calls = 0;
  own = platform_->connectionStates(
      [&](VpnConnectionState) {
        // Counted first, since the next line ends the subscription whose handler is running. The
        // lines after it still use the handler's captures, so the delivery has to keep the handler
        // alive until it returns.
        ++own_calls;
        own.reset();
        other.reset();
        platform_.reset();
      },
      {});
  other = platform_->connectionStates([&](VpnConnectionState) { ++other_calls; }, {});
  host_.first_events = {Value("CONNECTED"), Value("BUSY")};
  // The listen reaches the host only once the main context runs, so the
  // events its handler sends can still be chosen here.
  ASSERT_TRUE(RunUntil([&] { return own_calls == 1; }));
  RunPending();
  // The first handler ended everything during "CONNECTED", so the other subscriber does not get
  // that event and "BUSY" reaches neither.
  EXPECT_EQ(own_calls, 1);
  EXPECT_EQ(other_calls, 0);
  // Ending both subscriptions and then the platform must add up to a single cancel, not one for
  // each.
  EXPECT_EQ(host_.cancels, 1);
}

}  // namespace
}  // namespace tarnivex::client
