// The host's client of the tunnel service: against the real pilot service on
// a private system bus wherever that service can give the answer, against a
// stub service for the answers it never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "service_client_stub.h"
#include "support/main_loop_wait.h"
#include "vpn_service_client.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Put into the environment of the child that the NoSystemBus test starts from this same binary.
// Its presence makes SetUp leave the bus alone and makes that test run its checks instead of
// starting a further child.
constexpr char kNoBusChild[] = "TARNIVEX_SERVICE_CLIENT_NO_BUS_CHILD";
// Calls for the environment "local" reach this name. The stub can therefore answer them while the
// pilot service stays up on the same bus.
constexpr char kLocalName[] = "com.tarnivex.ClientVpn.local";
constexpr char kUnavailable[] = "VPN_SERVICE_UNAVAILABLE";
// Three texts go with the code VPN_SERVICE_UNAVAILABLE: this one when the bus is there but the
// call fails, kNoBus when an operation finds no bus, and kCannotListen when the subscription finds
// none.
constexpr char kGeneric[] = "No se pudo completar la operación del servicio VPN de Linux.";
constexpr char kNoBus[] =
    "El servicio VPN de Linux no está disponible. Instala el paquete Tarnivex Linux.";
constexpr char kCannotListen[] = "No se pudo escuchar el estado de la VPN de Linux.";
constexpr char kBusy[] = "Desconecta la otra VPN activa antes de iniciar Tarnivex.";
// Upper bound of each wait for a signal or a release. The waits end as soon as their condition
// holds, so a passing run does not spend it.
constexpr auto kWait = tarnivex::testing::kWaitCeiling;

// One private system bus and one pilot service for the whole program: GLib
// keeps the process's system-bus connection, and the address it was made
// from, for as long as the process lives.
class SystemBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A GLib warning here is a fault of the client (say, removing a
    // subscription it does not have), not noise.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    // The child must keep the dead bus address its parent gave it. harness_ stays null there,
    // which TearDown checks for. The fatal log levels above already apply to the child too.
    if (g_getenv(kNoBusChild)) {
      return;
    }
    // setenv is safe only while no other thread runs, that is before the
    // harness starts GDBus's worker; the bus's socket is known only once it
    // runs. So the address names a link, made right after.
    link_ = std::make_unique<TempDir>();
    const std::string linkPath = *link_ / "system_bus_socket";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + linkPath).c_str(), 1);
    harness_ = std::make_unique<VpndHarness>();
    const std::string& address = harness_->bus().address();
    // Cuts the socket path out of the D-Bus address: "unix:path=/tmp/x,guid=ab" gives "/tmp/x",
    // the 10 being the length of "unix:path=". Without a comma find returns npos, the count then
    // exceeds what is left, and substr takes the rest.
    const size_t start = address.find("unix:path=") + 10;
    const std::string socket = address.substr(start, address.find(',', start) - start);
    // Until this link exists the exported address leads nowhere, so the system bus must not be
    // asked for earlier. A failed ASSERT returns from SetUp before the service is started.
    ASSERT_EQ(::symlink(socket.c_str(), linkPath.c_str()), 0);
    harness_->startService("pilot");
  }
  void TearDown() override {
    if (harness_) {
      // The bus goes down with the harness; the shared connection, if GLib
      // still has one, must not end the process then.
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      if (bus) {
        // Connections from g_bus_get_sync start with exit-on-close set, and GLib then raises
        // SIGTERM in the process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
      }
    }
    // The harness goes before the directory with the link, so the address stays valid for as long
    // as the bus runs.
    harness_.reset();
    link_.reset();
  }
  // Dereferences harness_, so it may be called only between SetUp and TearDown of the environment,
  // and not in the child without a bus, where the pointer is null.
  static VpndHarness& harness() { return *harness_; }

 private:
  // Static so that fixtures reach it without the environment object, which belongs to googletest.
  static inline std::unique_ptr<VpndHarness> harness_;
  std::unique_ptr<TempDir> link_;
};

// The initializer runs before main, so the environment is registered by the time the tests start.
// googletest takes ownership and deletes the object; the variable exists just to make the call
// happen.
[[maybe_unused]] ::testing::Environment* const kSystemBus =
    ::testing::AddGlobalTestEnvironment(new SystemBusEnvironment);

class ServiceClient : public ::testing::Test {
 protected:
  // The bus and the pilot service are shared by the tests, so leftovers have to go first: exit
  // codes and calls recorded by the tools, and the runtime path, which one table row replaces with
  // a plain file.
  void SetUp() override {
    h().tools().reset();
    removeTree(h().runtimeDir());
  }
  // The row ReplyAfterTheTimeOut lowers this process-wide setting to 300. TearDown runs after a
  // failed assertion as well, so the short limit does not leak into later tests.
  void TearDown() override { SetVpnServiceCallTimeoutForTesting(95'000); }
  static VpndHarness& h() { return SystemBusEnvironment::harness(); }
};

// Any operation's result with its value as text, so one table holds them all.
struct Outcome {
  bool ok = false;
  std::string value;
  ServiceFailure failure;
};

// The branch has to be chosen at compile time, because std::to_string does not take a std::string.
// A bool value of true becomes "1".
template <typename T>
Outcome outcomeOf(const ServiceResult<T>& r) {
  if constexpr (std::is_same_v<T, std::string>) {
    return {r.ok, r.value, r.failure};
  } else {
    return {r.ok, std::to_string(r.value), r.failure};
  }
}

struct FailureCase {
  const char* name;
  // When false, arrange receives a null stub pointer, so only rows that set this to true may use
  // it.
  bool needsStub;  // the stub owns the local service's name
  // Runs after the stub has its name and before act. It prepares the tools, the stub's answers or
  // the time-out that make act fail.
  std::function<void(VpndHarness&, StubService*)> arrange;
  std::function<Outcome()> act;
  const char* code;
  const char* message;
};

// googletest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// An explicit empty list replaces the default servers and does not fall back to them; the row
// EmptyDnsList relies on this.
Outcome startPilot(std::vector<std::string> dns = {"10.8.0.1", "1.1.1.1"}) {
  return outcomeOf(StartVpnTunnel("pilot", validProfile(), dns));
}

// The default message differs from the host texts the rows expect, so a service message passed
// through to the user would fail the comparison.
StubService::Answer remoteError(const char* name, const char* message = "texto del servicio") {
  return {"", name, message, 0};
}

// Taking ServiceClient as a base gives each row the same cleanup before it and the same restored
// time-out after it.
class FailureTable : public ServiceClient, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, MapsTheOutcomeToTheHostsCodeAndText) {
  const FailureCase& c = GetParam();
  // Local to the test body, so the stub is destroyed before TearDown and the next row can create
  // one under the same name.
  std::optional<StubService> stub;
  if (c.needsStub) {
    stub.emplace(h().bus().address(), kLocalName);
  }
  c.arrange(h(), stub ? &*stub : nullptr);
  const Outcome outcome = c.act();
  // On an unexpected success the value is printed, which tells which state came back instead of a
  // failure.
  EXPECT_FALSE(outcome.ok) << outcome.value;
  EXPECT_EQ(outcome.failure.code, c.code);
  EXPECT_EQ(outcome.failure.message, c.message);
}

// For rows whose own arguments cause the failure, such as an empty DNS list or an environment
// nobody serves.
const auto nothing = [](VpndHarness&, StubService*) {};

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTable,
    ::testing::Values(
        // From the real service.
        FailureCase{
            "AnotherVpnCarriesTraffic", false,
            [](VpndHarness& h, StubService*) { h.tools().addOtherVpnWithDefaultRoute("wg0"); },
            [] { return startPilot(); }, "VPN_BUSY", kBusy},
        FailureCase{"PolkitRefusesTheStart", false,
                    [](VpndHarness& h, StubService*) { h.tools().setExitCode("pkcheck", 1); },
                    [] { return startPilot(); }, "VPN_PERMISSION_DENIED",
                    "El sistema no autorizó la operación VPN."},
        // An empty list is sent as an empty text, which the service refuses.
        FailureCase{"EmptyDnsList", false, nothing, [] { return startPilot({}); },
                    "VPN_PROFILE_INVALID", "El perfil VPN local no es válido."},
        FailureCase{"AwgQuickUpFails", false,
                    [](VpndHarness& h, StubService*) { h.tools().setExitCode("awg-quick-up", 1); },
                    [] { return startPilot(); }, "VPN_START_FAILED",
                    "No se pudo iniciar el túnel VPN."},
        FailureCase{"AwgQuickDownFails", false,
                    [](VpndHarness& h, StubService*) {
                      // Stopping has to fail on a running tunnel, so the start comes first and the
                      // exit code is set just for the step under test.
                      EXPECT_TRUE(startPilot().ok);
                      h.tools().setExitCode("awg-quick-down", 1);
                    },
                    [] { return outcomeOf(StopVpnTunnel("pilot")); }, "VPN_STOP_FAILED",
                    "No se pudo detener el túnel VPN."},
        FailureCase{
            "ResolvectlFails", false,
            [](VpndHarness& h, StubService*) { h.tools().setExitCode("resolvectl-dns", 1); },
            [] { return startPilot(); }, "VPN_DNS_FAILED",
            "No se pudo configurar el DNS del túnel VPN."},
        // The service's Unavailable: its runtime directory cannot be made.
        FailureCase{
            "ServiceCannotTakeItsLock", false,
            [](VpndHarness& h, StubService*) { writeTextFile(h.runtimeDir(), "not a directory"); },
            [] { return outcomeOf(GetVpnServiceState("pilot")); }, kUnavailable, kGeneric},
        FailureCase{"NoServiceForTheEnvironment", false, nothing,
                    [] { return outcomeOf(GetVpnServiceState("production")); }, kUnavailable,
                    kGeneric},
        // From the stub: the service's own message never reaches the user.
        FailureCase{"ServiceRefusesTheEnvironment", true,
                    [](VpndHarness&, StubService* s) {
                      // The message given here must be absent from the outcome: the row expects
                      // the generic text.
                      s->answer("GetState",
                                remoteError("com.tarnivex.ClientVpn1.Error.InvalidArgument",
                                            "La app no corresponde a este entorno VPN."));
                    },
                    [] { return outcomeOf(GetVpnServiceState("local")); }, kUnavailable, kGeneric},
        FailureCase{"BusyReplyToStart", true,
                    [](VpndHarness&, StubService* s) {
                      // This is a regular reply and not a D-Bus error, so the client has to turn
                      // the state text itself into a failure.
                      s->answer("StartTunnel", {"('BUSY',)", "", "", 0});
                    },
                    [] { return outcomeOf(StartVpnTunnel("local", validProfile(), {"1.1.1.1"})); },
                    "VPN_BUSY", kBusy},
        FailureCase{"ErrorReplyToStop", true,
                    [](VpndHarness&, StubService* s) {
                      // An ERROR state takes the code of the operation that was asked for, here
                      // the stop.
                      s->answer("StopTunnel", {"('ERROR',)", "", "", 0});
                    },
                    [] { return outcomeOf(StopVpnTunnel("local")); }, "VPN_STOP_FAILED",
                    "No se pudo detener el túnel VPN."},
        FailureCase{"ReplyOfTheWrongType", true,
                    [](VpndHarness&, StubService* s) {
                      // A boolean stands where the other replies carry a string. The call succeeds
                      // on the bus, so the client must check the type of the reply before reading
                      // it.
                      s->answer("GetState", {"(true,)", "", "", 0});
                    },
                    [] { return outcomeOf(GetVpnServiceState("local")); }, kUnavailable, kGeneric},
        FailureCase{"ReplyAfterTheTimeOut", true,
                    [](VpndHarness&, StubService* s) {
                      // The reply is valid in itself and comes after 3000 ms, ten times the limit
                      // set below, so only its lateness can make the call fail.
                      s->answer("GetState", {"('DISCONNECTED',)", "", "", 3000});
                      SetVpnServiceCallTimeoutForTesting(300);
                    },
                    [] { return outcomeOf(GetVpnServiceState("local")); }, kUnavailable, kGeneric},
        // The table's order decides, not the position in the name.
        FailureCase{"FirstFragmentOfTheTableWins", true,
                    [](VpndHarness&, StubService* s) {
                      // The name holds both StopFailed and Busy, with StopFailed first, yet the
                      // expected code is VPN_BUSY.
                      s->answer("StopTunnel",
                                remoteError("com.example.Error.StopFailed.Error.Busy"));
                    },
                    [] { return outcomeOf(StopVpnTunnel("local")); }, "VPN_BUSY", kBusy},
        FailureCase{"FragmentAnywhereInTheName", true,
                    [](VpndHarness&, StubService* s) {
                      // The fragment DNSFailed sits under a foreign prefix and runs on into
                      // "Twice.Detail", so comparing whole names or endings would miss it.
                      s->answer("StartTunnel",
                                remoteError("org.example.Error.DNSFailedTwice.Detail"));
                    },
                    [] { return outcomeOf(StartVpnTunnel("local", validProfile(), {"1.1.1.1"})); },
                    "VPN_DNS_FAILED", "No se pudo configurar el DNS del túnel VPN."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceClient, DrivesTheRealServiceThroughStartAndStop) {
  EXPECT_EQ(GetVpnServiceState("pilot").value, "DISCONNECTED");
  const auto started = StartVpnTunnel("pilot", validProfile(), {"10.8.0.1", "1.1.1.1"});
  // ASSERT, because the remaining checks make sense only with a running tunnel.
  ASSERT_TRUE(started.ok) << started.failure.code;
  EXPECT_EQ(started.value, "CONNECTED");
  // The servers went over joined by a bare comma.
  EXPECT_EQ(readTextFile(h().runtimeFile("pilot-dns")), "10.8.0.1,1.1.1.1");
  // Asks the service again, to show that its own state agrees with the reply to the start.
  EXPECT_EQ(GetVpnServiceState("pilot").value, "CONNECTED");
  const auto stopped = StopVpnTunnel("pilot");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, "DISCONNECTED");
}

TEST_F(ServiceClient, AuthorizeAsksPolkitOnlyWhileTheMachineIsFree) {
  const auto allowed = AuthorizeVpnStart("pilot");
  EXPECT_TRUE(allowed.ok && allowed.value);
  EXPECT_EQ(h().tools().callsOf("pkcheck").size(), 1u);

  // A refusal is an answer here: the result is ok with the value false. The same refusal during
  // StartVpnTunnel is the failure VPN_PERMISSION_DENIED.
  h().tools().setExitCode("pkcheck", 1);
  const auto refused = AuthorizeVpnStart("pilot");
  EXPECT_TRUE(refused.ok) << refused.failure.code;
  EXPECT_FALSE(refused.value);

  // Clears the exit code and the two pkcheck calls recorded so far, so the check for no calls
  // below covers the third request alone.
  h().tools().reset();
  h().tools().addOtherVpnWithDefaultRoute("wg0");
  const auto busy = AuthorizeVpnStart("pilot");
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.failure.code, "VPN_BUSY");
  EXPECT_EQ(busy.failure.message, kBusy);
  EXPECT_THAT(h().tools().callsOf("pkcheck"), IsEmpty()) << "a dialog for a start that cannot be";
}

struct Received {
  std::string environment;
  std::string state;
  // Whether the handler ran on the subscribing thread with that thread's own context as the
  // thread-default one.
  bool inSubscribingContext;
};

// Subscribes from a thread of its own that runs its own main context as the
// thread-default one, as the host's main loop does.
class SubscriberThread {
 public:
  SubscriberThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> ready;
    auto subscribed = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers signals to the context that is thread-default at the time of subscribing,
      // so the push must come before SubscribeVpnStates.
      g_main_context_push_thread_default(context_);
      threadId_ = std::this_thread::get_id();
      subscription_ =
          SubscribeVpnStates(&SubscriberThread::onSignal, this, &SubscriberThread::onDestroy);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Returns only after the thread has stored threadId_ and subscription_, so the test thread can
    // read the subscription without the mutex.
    subscribed.wait();
  }
  ~SubscriberThread() {
    // This object is the user data of the subscription, so delivery must end before its members
    // go. A failed subscription is skipped because its user data is not released, and the wait
    // would run to its limit.
    if (subscription_.ok && !unsubscribed_) {
      unsubscribe();
    }
    // Through the context: a quit before the loop ran would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread still uses the loop and pops the context on its way out, so both references are
    // dropped after the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  const ServiceResult<std::uint32_t>& subscription() const { return subscription_; }

  // From the subscribing thread, as the host does; true once the user data
  // has been released.
  bool unsubscribe() {
    // Keeps the destructor from removing the same subscription a second time.
    unsubscribed_ = true;
    // The context belongs to the other thread, so the call is queued and runs there; this thread
    // goes on to wait for its effect.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          UnsubscribeVpnStates(static_cast<SubscriberThread*>(self)->subscription_.value);
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex while it sleeps, which lets onDestroy take it and raise the
    // counter. The result is false if the release does not come within kWait.
    return changed_.wait_for(lock, kWait, [&] { return destroyed_ > 0; });
  }

  bool waitForSignals(size_t count) {
    std::unique_lock lock(mutex_);
    // Satisfied by at least this many signals. Callers then compare the whole list, so a surplus
    // one that has already arrived shows up there.
    return changed_.wait_for(lock, kWait, [&] { return received_.size() >= count; });
  }
  std::vector<Received> received() {
    std::lock_guard guard(mutex_);
    // Returns a copy made under the lock, since more signals may arrive while the caller looks at
    // it.
    return received_;
  }
  std::vector<std::pair<std::string, std::string>> states() {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& r : received()) {
      result.emplace_back(r.environment, r.state);
    }
    return result;
  }
  int destroyed() {
    std::lock_guard guard(mutex_);
    return destroyed_;
  }

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* self = static_cast<SubscriberThread*>(data);
    // A signal whose parameters are not two strings is still recorded, as "?" and "?", so it shows
    // up in the comparison instead of vanishing.
    const char* environment = "?";
    const char* state = "?";
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
      // The "&s" format lends pointers into parameters without copying. They are copied into
      // strings when the entry is stored below, before the callback returns.
      g_variant_get(parameters, "(&s&s)", &environment, &state);
    }
    const bool inContext = std::this_thread::get_id() == self->threadId_ &&
                           g_main_context_get_thread_default() == self->context_;
    std::lock_guard guard(self->mutex_);
    self->received_.push_back({environment, state, inContext});
    self->changed_.notify_all();
  }
  static void onDestroy(gpointer data) {
    auto* self = static_cast<SubscriberThread*>(data);
    std::lock_guard guard(self->mutex_);
    // A counter and not a flag, so that a second release would be seen as 2.
    ++self->destroyed_;
    self->changed_.notify_all();
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id threadId_;
  ServiceResult<std::uint32_t> subscription_;
  bool unsubscribed_ = false;
  // Guards received_ and destroyed_, which the callbacks change on the subscriber's thread while
  // the test thread reads them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  int destroyed_ = 0;
};

using State = std::pair<std::string, std::string>;

// Nothing in this process holds the shared bus connection but the
// subscription itself: every call took its own reference and let it go.
TEST_F(ServiceClient, SignalsReachTheSubscribingThreadsContextWhileTheSubscriptionLasts) {
  SubscriberThread subscriber;
  ASSERT_TRUE(subscriber.subscription().ok) << subscriber.subscription().failure.message;
  // Zero is the id that UnsubscribeVpnStates takes as nothing to remove, so a real subscription
  // must not have it.
  EXPECT_NE(subscriber.subscription().value, 0u);

  ASSERT_TRUE(StartVpnTunnel("pilot", validProfile(), {"10.8.0.1"}).ok);
  ASSERT_TRUE(StopVpnTunnel("pilot").ok);
  // Two transitions for three environments make six signals: the start reports pilot as CONNECTED
  // and the other two as BUSY, and the stop reports all three as DISCONNECTED.
  ASSERT_TRUE(subscriber.waitForSignals(6)) << subscriber.received().size();
  EXPECT_THAT(subscriber.states(),
              ElementsAre(State{"local", "BUSY"}, State{"pilot", "CONNECTED"},
                          State{"production", "BUSY"}, State{"local", "DISCONNECTED"},
                          State{"pilot", "DISCONNECTED"}, State{"production", "DISCONNECTED"}));
  for (const auto& r : subscriber.received()) {
    EXPECT_TRUE(r.inSubscribingContext) << r.environment << " " << r.state;
  }
  EXPECT_TRUE(subscriber.unsubscribe());
  EXPECT_EQ(subscriber.destroyed(), 1);
}

TEST_F(ServiceClient, SignalFromASenderWithoutAServiceNameIsIgnored) {
  // The stub's genuine signal marks the end of the test. Without it, the absence of the forged one
  // could only be judged by waiting for some time.
  StubService stub(h().bus().address(), kLocalName);
  SubscriberThread subscriber;
  ASSERT_TRUE(subscriber.subscription().ok);

  g_autoptr(GDBusConnection) forger = connectToTestBus(h().bus().address());
  emitStateChangedFrom(forger, "pilot", "CONNECTED");
  // Sent after the forgery was routed: had the forgery been let through,
  // it would have arrived first.
  stub.emitStateChanged("local", "DISCONNECTED");
  ASSERT_TRUE(subscriber.waitForSignals(1));
  EXPECT_THAT(subscriber.states(), ElementsAre(State{"local", "DISCONNECTED"}));
  g_dbus_connection_close_sync(forger, nullptr, nullptr);
}

TEST_F(ServiceClient, UnsubscribeEndsDeliveryAndReleasesTheUserDataOnce) {
  StubService stub(h().bus().address(), kLocalName);
  SubscriberThread leaving;
  // The witness: when it has the signal, the broadcast did go out, so the empty list of the other
  // subscriber is not due to a signal that was never sent.
  SubscriberThread staying;
  ASSERT_TRUE(leaving.subscription().ok && staying.subscription().ok);
  EXPECT_NE(leaving.subscription().value, staying.subscription().value);

  UnsubscribeVpnStates(0);  // nothing to remove, and nothing removed
  // Returns once the user data has been released, so the signal below is sent after the removal
  // has taken place.
  ASSERT_TRUE(leaving.unsubscribe());
  stub.emitStateChanged("local", "CONNECTED");
  ASSERT_TRUE(staying.waitForSignals(1));
  EXPECT_THAT(staying.states(), ElementsAre(State{"local", "CONNECTED"}));
  EXPECT_THAT(leaving.received(), IsEmpty());
  EXPECT_EQ(leaving.destroyed(), 1);
}

// GLib keeps the first system-bus connection for the life of the process,
// so the case without a bus runs in a child of its own.
TEST(NoSystemBus, EveryOperationAndTheSubscriptionFail) {
  // The parent takes this branch, judges the child by its exit status and output, and returns. The
  // child, which has the variable set, goes on to the checks below.
  if (!g_getenv(kNoBusChild)) {
    TempDir dir;
    int out = -1;
    // /proc/self/exe is this test program, and the filter limits the child to this suite. Its bus
    // address names a file in the new directory that is not created, so connecting fails.
    SpawnedProcess child("/proc/self/exe", {"--gtest_filter=NoSystemBus.*"},
                         environmentWith({std::string(kNoBusChild) + "=1",
                                          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "none")}),
                         dir / "stderr", &out);
    const auto status = child.waitForExit(std::chrono::seconds(30));
    std::string report;
    char buffer[4096];
    pollfd p{out, POLLIN, 0};
    ssize_t n = 0;
    // A poll time-out of 0 takes just what is already in the pipe, so the loop cannot block even
    // if the child is still running. It ends when nothing is pending or at end of file.
    while (::poll(&p, 1, 0) > 0 && (n = ::read(out, buffer, sizeof buffer)) > 0) {
      report.append(buffer, n);
    }
    ::close(out);
    // Checked after the pipe is closed, because a failed ASSERT returns from the test at once.
    ASSERT_TRUE(status.has_value()) << "the child did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << report << readTextFile(dir / "stderr");
    // googletest also exits with 0 when the filter matches no test, so the exit status alone would
    // not prove that the checks ran.
    EXPECT_THAT(report, HasSubstr("[  PASSED  ] 1 test.")) << "the child ran no test";
    return;
  }
  // A missing bus gives all four operations the same code and text, whatever the type of their
  // result.
  for (const Outcome& outcome :
       {outcomeOf(GetVpnServiceState("pilot")), outcomeOf(AuthorizeVpnStart("pilot")),
        outcomeOf(StartVpnTunnel("pilot", validProfile(), {"1.1.1.1"})),
        outcomeOf(StopVpnTunnel("pilot"))}) {
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.failure.code, kUnavailable);
    EXPECT_EQ(outcome.failure.message, kNoBus);
  }
  // Serves as the user data; the release callback below would raise it. It must stay 0, since a
  // failed subscription does not take ownership.
  int destroyed = 0;
  const auto subscription =
      SubscribeVpnStates([](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant*, gpointer) {},
                         &destroyed, [](gpointer count) { ++*static_cast<int*>(count); });
  EXPECT_FALSE(subscription.ok);
  EXPECT_EQ(subscription.failure.code, kUnavailable);
  EXPECT_EQ(subscription.failure.message, kCannotListen);
  EXPECT_EQ(destroyed, 0) << "the user data stays the caller's";
  // The value of a failed subscription must be accepted without a GLib warning, which would end
  // the child because SetUp made warnings fatal.
  UnsubscribeVpnStates(subscription.value);
}

}  // namespace
}  // namespace tarnivex::testing
