// Authorize and GetState on the real binary, and what the bus layer refuses
// before the service's own code runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <ostream>
#include <thread>

#include "support/main_loop_wait.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;

// The bus name the tests call once startService("pilot") has run. It has to match the name that
// instance owns, or no call reaches it.
constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";
// Uids of no account, above every range a system hands out.
constexpr uid_t kStranger = 1'900'400'000;

// The environment goes to the service as given, so tests can pass names it must refuse. A refusal
// comes back in the same CallResult, with errorName and message set instead of a useful value.
CallResult getState(VpndHarness& h, const char* env) {
  return h.client().call(kPilot, "GetState", g_variant_new("(s)", env));
}

TEST(Authorize, AnswersPolkitsVerdictForTheCallerAndNeverFails) {
  VpndHarness h;
  h.startService("pilot");
  auto allowed = h.client().call(kPilot, "Authorize", nullptr);
  EXPECT_TRUE(allowed.ok);
  EXPECT_EQ(allowed.value, "true");
  // The subject is the caller's unique bus name, so the verdict concerns the very connection that
  // called. The list must match exactly, so this check has to come before the later calls add to
  // it.
  EXPECT_EQ(h.tools().callsOf("pkcheck"),
            (Calls{{"--action-id", "com.tarnivex.client.pilot.start-vpn", "--system-bus-name",
                    h.client().uniqueName(), "--allow-user-interaction"}}));

  h.tools().setExitCode("pkcheck", 1);
  // The same client was just told true, so a false here also shows that no verdict is kept from
  // one call to the next.
  auto refused = h.client().call(kPilot, "Authorize", nullptr);
  EXPECT_TRUE(refused.ok);
  EXPECT_EQ(refused.value, "false");

  // pkcheck that cannot even run is a refusal too.
  std::remove(h.tools().pkcheck().c_str());
  auto broken = h.client().call(kPilot, "Authorize", nullptr);
  EXPECT_TRUE(broken.ok);
  EXPECT_EQ(broken.value, "false");
}

// The client's unique name exists only on the bus the harness runs, so pkcheck must inherit that
// bus address to look the caller up. The Authorize call comes first because the environment is
// recorded when pkcheck runs.
TEST(Authorize, PkcheckGetsTheServicesOwnEnvironment) {
  VpndHarness h;
  h.startService("pilot");
  ASSERT_TRUE(h.client().call(kPilot, "Authorize", nullptr).ok);
  const auto env = h.tools().environmentOf("pkcheck");
  EXPECT_THAT(env, ::testing::Contains("DBUS_SYSTEM_BUS_ADDRESS=" + h.bus().address()));
}

// One row of the decision table: what the machine looks like before the query, what is asked, and
// the answer due.
struct StateCase {
  // Used as the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters and digits.
  const char* name;
  const char* marker;  // written as is; nullptr for none
  // Adds the pilot interface whatever the marker says, so the two can disagree.
  bool ownInterface;
  bool otherVpn;
  // Makes the link listing exit with 1, leaving the service unable to tell whether another VPN is
  // up.
  bool linkListingFails;
  // The environment asked for. The query goes to the pilot service even when this names another
  // one.
  const char* argument;
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failure would print
// the raw bytes of the struct, mostly pointers.
void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.name;
}

class GetStateDecision : public ::testing::TestWithParam<StateCase> {};

// Whatever the row, the query may only look: no awg-quick, no nft and no signal. No row combines
// the own tunnel with another VPN, because that pair makes the service tear the tunnel down and
// has a test of its own.
TEST_P(GetStateDecision, AnswersFromMarkerInterfaceAndOtherVpns) {
  const StateCase& c = GetParam();
  VpndHarness h;
  // The service starts before the row's state is set up, so it must read marker and links when
  // asked and not rely on what it saw at startup.
  h.startService("pilot");
  if (c.marker) {
    writeTextFile(h.runtimeFile("active-environment"), c.marker, 0600);
  }
  if (c.ownInterface) {
    h.tools().addInterface("tarnivex-pilot0");
  }
  if (c.otherVpn) {
    h.tools().addOtherVpnWithDefaultRoute("wg0");
  }
  if (c.linkListingFails) {
    h.tools().setExitCode("ip-links", 1);
  }
  const auto reply = getState(h, c.argument);
  ASSERT_TRUE(reply.ok) << reply.errorName;
  EXPECT_EQ(reply.value, c.expected);
  EXPECT_THAT(h.tools().callsOf("awg-quick"), IsEmpty());
  EXPECT_THAT(h.tools().callsOf("nft"), IsEmpty()) << "no profile file, no block to look for";
  EXPECT_THAT(h.client().signals(), IsEmpty());
}

// CONNECTED needs a valid marker, its interface and a matching argument. "Pilot\n" has a capital,
// so it counts as no marker, and the interface left without one gives BUSY. "pilot local\n" is
// dropped too, but with no interface present the answer is DISCONNECTED. When links cannot be
// listed the answer is BUSY, not DISCONNECTED.
INSTANTIATE_TEST_SUITE_P(
    Table, GetStateDecision,
    ::testing::Values(
        StateCase{"NothingUp", nullptr, false, false, false, "pilot", "DISCONNECTED"},
        StateCase{"OwnTunnelUp", "pilot\n", true, false, false, "pilot", "CONNECTED"},
        StateCase{"MarkerWithSpaces", "  pilot \n\n", true, false, false, "pilot", "CONNECTED"},
        StateCase{"OwnInterfaceWithoutMarker", nullptr, true, false, false, "pilot", "BUSY"},
        StateCase{"MalformedMarkerReadsAsAbsent", "Pilot\n", true, false, false, "pilot", "BUSY"},
        StateCase{"TwoWordMarkerReadsAsAbsent", "pilot local\n", false, false, false, "pilot",
                  "DISCONNECTED"},
        StateCase{"AskedForAnotherEnvironment", "pilot\n", true, false, false, "production",
                  "BUSY"},
        StateCase{"OtherVpnCarriesTraffic", nullptr, false, true, false, "pilot", "BUSY"},
        StateCase{"LinkListingFails", nullptr, false, false, true, "pilot", "BUSY"}),
    [](const auto& info) { return std::string(info.param.name); });

// The marker says local and that interface exists, which settles the answer. One lookup is enough,
// with no full link listing, and the marker must survive because it describes a tunnel that is up.
TEST(GetState, MarkerOfAnotherEnvironmentWithItsInterfaceAnswersBusyAfterOneCheck) {
  VpndHarness h;
  h.startService("pilot");
  h.pretendTunnelUp("local", "tarnivex-local0");
  const auto reply = getState(h, "pilot");
  EXPECT_EQ(reply.value, "BUSY");
  EXPECT_EQ(h.commandsRun(), (Calls{{"ip", "link", "show", "dev", "tarnivex-local0"}}));
  EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), "local\n");
}

// The pilot service cleans up for a local service that can no longer do so. The tunnel is started
// through a real call, so the files and the IPv6 block left behind are those the service itself
// makes.
TEST(GetState, StaleMarkerOfACrashedServiceOfAnotherEnvironmentIsDropped) {
  VpndHarness h;
  auto& local = h.startService("local");
  h.startService("pilot");
  ASSERT_TRUE(h.client()
                  .call("com.tarnivex.ClientVpn.local", "StartTunnel",
                        g_variant_new("(sss)", "local", validProfile().c_str(), kValidDns))
                  .ok);
  // SIGKILL cannot be caught, so no shutdown code runs and the files stay. The wait makes sure the
  // process is gone before its interface is removed, so it cannot react to the loss.
  local.signal(SIGKILL);
  ASSERT_TRUE(local.waitForExit(std::chrono::seconds(10)));
  // Its tunnel went with it (the userspace daemon died too).
  h.tools().removeInterface("tarnivex-local0");

  // This single query both answers and cleans up. The checks below look for what it should have
  // removed.
  EXPECT_EQ(getState(h, "pilot").value, "DISCONNECTED");
  for (const char* file : {"active-environment", "tarnivex-local0.conf", "local-dns"}) {
    EXPECT_FALSE(fileExists(h.runtimeFile(file))) << file;
  }
  // Its block would otherwise block IPv6 until the next reboot.
  EXPECT_FALSE(h.tools().hasIpv6Block("tarnivex_local"));
  // A start that succeeds shows that the dropped marker no longer reserves the machine for the
  // other environment.
  EXPECT_EQ(h.client()
                .call(kPilot, "StartTunnel",
                      g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns))
                .value,
            "CONNECTED");
}

// Here the marker names the service's own environment but the interface has vanished. The query
// drops marker, profile, DNS file and IPv6 block together, so that nothing half-finished is left
// for the next start.
TEST(GetState, StaleMarkerIsCleanedUp) {
  VpndHarness h;
  h.startService("pilot");
  h.pretendTunnelUp("pilot", "tarnivex-pilot0");
  h.tools().removeInterface("tarnivex-pilot0");
  const auto reply = getState(h, "pilot");
  EXPECT_EQ(reply.value, "DISCONNECTED");
  EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
  EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_FALSE(fileExists(h.runtimeFile("pilot-dns")));
  EXPECT_FALSE(h.tools().hasIpv6Block("tarnivex_pilot"));
  // DNS settings belong to a link, and this link is already gone, so there is nothing to revert.
  EXPECT_THAT(h.tools().callsOf("resolvectl"), IsEmpty());
}

// A query can change state: with its own tunnel and wg0 both up, the service gives way, takes its
// tunnel down and answers BUSY.
TEST(GetState, OtherVpnBesideOwnTunnelTearsItDownAndSignalsBusyToAll) {
  VpndHarness h;
  h.startService("pilot");
  h.pretendTunnelUp("pilot", "tarnivex-pilot0");
  h.tools().addOtherVpnWithDefaultRoute("wg0");
  const auto reply = getState(h, "pilot");
  EXPECT_EQ(reply.value, "BUSY");
  // The down command is given the profile's path, so the profile has to exist until awg-quick has
  // run.
  EXPECT_EQ(h.tools().callsOf("awg-quick"),
            (Calls{{"down", h.runtimeFile("tarnivex-pilot0.conf")}}));
  EXPECT_FALSE(h.tools().hasInterface("tarnivex-pilot0"));
  EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
  using Signal = std::pair<std::string, std::string>;
  // The one running service signals for all three environments, and ElementsAre fixes their order.
  EXPECT_THAT(h.client().signals(), ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "BUSY"},
                                                Signal{"production", "BUSY"}));
}

// The argument must match exactly: "pilot " is refused here, although a marker file with spaces
// around the word is accepted.
TEST(GetState, InvalidEnvironmentIsRefused) {
  VpndHarness h;
  h.startService("pilot");
  for (const char* env : {"", "staging", "Pilot", "pilot "}) {
    SCOPED_TRACE(env);
    const auto reply = getState(h, env);
    EXPECT_EQ(reply.errorName, "com.tarnivex.ClientVpn1.Error.InvalidArgument");
    EXPECT_EQ(reply.message, "El entorno de Tarnivex no es válido.");
  }
}

TEST(GetState, UnusableRuntimeDirectoryMeansTheStateIsUnavailable) {
  VpndHarness h;
  h.startService("pilot");
  // A regular file now sits where the directory belongs. That must not pass for a missing marker,
  // which would give DISCONNECTED.
  writeTextFile(h.runtimeDir(), "not a directory");
  const auto reply = getState(h, "pilot");
  EXPECT_EQ(reply.errorName, "com.tarnivex.ClientVpn1.Error.Unavailable");
  EXPECT_EQ(reply.message, "No se pudo consultar el estado VPN.");
}

TEST(BusInterface, RefusesWrongSignaturesAndUnknownMembersWithStandardErrors) {
  VpndHarness h;
  h.startService("pilot");
  // StartTunnel takes three strings, and the DNS one is left out here.
  auto twoArgs = h.client().call(kPilot, "StartTunnel", g_variant_new("(ss)", "pilot", "x"));
  EXPECT_EQ(twoArgs.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
  auto wrongType = h.client().call(kPilot, "GetState", g_variant_new("(u)", 1u));
  EXPECT_EQ(wrongType.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
  auto unknown = h.client().call(kPilot, "Reset", nullptr);
  EXPECT_EQ(unknown.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
  auto wrongInterface =
      h.client().call(kPilot, "GetState", g_variant_new("(s)", "pilot"), "com.example.Other");
  EXPECT_EQ(wrongInterface.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
  auto wrongPath = h.client().call(kPilot, "GetState", g_variant_new("(s)", "pilot"),
                                   "com.tarnivex.ClientVpn1", "/com/tarnivex/Other");
  // GDBus answers an unknown object path with UnknownMethod too.
  EXPECT_EQ(wrongPath.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
  // Covers all five calls above: none got far enough for the service to run a command.
  EXPECT_THAT(h.commandsRun(), IsEmpty());
}

// Sixteen of the 18 callers occupy the workers and two wait behind them. GetState must still be
// answered, so it cannot depend on a free worker in that pool.
TEST(BusInterface, StateQueryIsNotHeldUpByPendingAuthorizations) {
  // Declared before the harness, so it is destroyed after it and the accounts outlast the bus and
  // the service.
  PrivateAccounts strangers(kStranger, 18);
  VpndHarness h;
  if (const std::string reason = otherUsersUnavailable(strangers, h.bus()); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  auto& service = h.startService("pilot");
  // Longer than the checks below need, so the dialogs are still open when the state is queried.
  h.tools().setDelaySeconds("pkcheck", 30);
  // More callers in authentication dialogs than their pool has workers
  // (16); each a user of its own, as the service takes one per user.
  std::vector<std::unique_ptr<CallAsUser>> waiting;
  // Even indexes call Authorize and odd ones StartTunnel, nine of each, as both go through
  // pkcheck.
  for (uid_t i = 0; i < 18; ++i) {
    waiting.push_back(
        i % 2 == 0 ? std::make_unique<CallAsUser>(h.bus().address(), kStranger + i, "Authorize")
                   : std::make_unique<CallAsUser>(
                         h.bus().address(), kStranger + i, "StartTunnel",
                         std::vector<std::string>{"string:pilot", "string:[Interface]",
                                                  "string:10.8.0.1"}));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (h.tools().callsOf("pkcheck").size() < 16 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exactly 16 of the 18 calls reached pkcheck, which proves the workers are all taken before the
  // query is sent.
  ASSERT_EQ(h.tools().callsOf("pkcheck").size(), 16u);
  const auto reply = getState(h, "pilot");
  EXPECT_EQ(reply.value, "DISCONNECTED");
  for (auto& call : waiting) {
    // A zero timeout asks whether the call has ended without waiting for it.
    EXPECT_FALSE(call->endedWithin(std::chrono::seconds(0)))
        << "the state query waited for an authorization";
  }
  // Shutdown ends the dialogs, so every caller gets the service's answer now.
  service.signal(SIGTERM);
  // Authorize callers get false and StartTunnel callers one of the service's own errors. A NoReply
  // error from the bus would match neither pattern.
  for (auto& call : waiting) {
    ASSERT_TRUE(call->endedWithin(kWaitCeiling));
    EXPECT_THAT(call->answer(),
                ::testing::AnyOf("boolean false",
                                 ::testing::StartsWith("Error com.tarnivex.ClientVpn1.Error.")));
  }
}

// Overlapping queries must share link listings, and none of them may mistake the running tunnel
// for a stale or foreign one.
TEST(BusInterface, AFloodOfStateQueriesSharesRunsAndNeverCostsARunningTunnel) {
  VpndHarness h;
  h.startService("pilot");
  ASSERT_TRUE(h.client()
                  .call(kPilot, "StartTunnel",
                        g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns))
                  .ok);
  // Clears the commands recorded during the start, so that only the flood's listings are counted.
  // The next line puts the own interface back as the one with the default route.
  h.tools().reset();
  h.tools().addOtherVpnWithDefaultRoute("tarnivex-pilot0");
  // Slow listings make the queries overlap; with instant ones there would be little to share.
  h.tools().setDelaySeconds("ip-links", 0.2);
  std::vector<std::future<CallResult>> flood;
  for (int i = 0; i < 80; ++i) {
    // The async policy gives each query its own thread. The default policy could defer them all
    // and run them one by one in get().
    flood.push_back(std::async(std::launch::async, [&] { return getState(h, "pilot"); }));
  }
  for (auto& call : flood) {
    const CallResult r = call.get();
    EXPECT_EQ(r.value, "CONNECTED") << r.errorName << " " << r.message;
  }
  size_t listings = 0;
  for (const auto& call : h.tools().callsOf("ip")) {
    // The comparison adds 0 or 1, so only full link listings count, not other ip commands.
    listings += call == std::vector<std::string>{"-d", "-o", "link", "show"};
  }
  // Separate runs would make 80 listings. The limit of 20 leaves room for queries that arrive too
  // late to join a run.
  EXPECT_LT(listings, 20u) << "each query ran on its own";
  EXPECT_TRUE(h.tools().hasInterface("tarnivex-pilot0"));
  for (const char* file : {"tarnivex-pilot0.conf", "pilot-dns", "active-environment"}) {
    EXPECT_TRUE(fileExists(h.runtimeFile(file))) << file;
  }
}

// Sixteen calls fill the workers first, then 20 more arrive: 16 fit in the queue and four must be
// refused.
TEST(BusInterface, CallsBeyondTheBoundAreRefusedAtOnce) {
  PrivateAccounts strangers(kStranger, 36);
  VpndHarness h;
  if (const std::string reason = otherUsersUnavailable(strangers, h.bus()); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  auto& service = h.startService("pilot");
  h.tools().setDelaySeconds("pkcheck", 30);
  // The pool that serves callers runs 16 calls and queues 16 more; each
  // caller here is a user of its own, so only that bound holds them back.
  constexpr uid_t kWorkers = 16, kQueue = 16, kBeyond = 4;
  std::vector<std::unique_ptr<CallAsUser>> calls;
  const auto stopAs = [&](uid_t uid) {
    calls.push_back(std::make_unique<CallAsUser>(h.bus().address(), uid, "StopTunnel",
                                                 std::vector<std::string>{"string:pilot"}));
  };
  for (uid_t i = 0; i < kWorkers; ++i) {
    stopAs(kStranger + i);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (h.tools().callsOf("pkcheck").size() < kWorkers && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The workers must hold the whole first batch before the second is sent. Calls still queued
  // would take up places and cause more than four refusals.
  ASSERT_EQ(h.tools().callsOf("pkcheck").size(), kWorkers);
  for (uid_t i = kWorkers; i < kWorkers + kQueue + kBeyond; ++i) {
    stopAs(kStranger + i);
  }
  // Refusals come at once; the accepted calls sit in their dialogs or wait
  // for a worker.
  const auto refused = [&calls] {
    std::vector<std::string> answers;
    for (auto& call : calls) {
      if (call->endedWithin(std::chrono::seconds(0))) {
        answers.push_back(call->answer());
      }
    }
    return answers;
  };
  end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (refused().size() < kBeyond && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The query is answered even with workers and queue both full. It also gives a wrongly refused
  // fifth call time to show up in the check below.
  EXPECT_EQ(getState(h, "pilot").value, "DISCONNECTED");
  EXPECT_THAT(refused(),
              ::testing::AllOf(::testing::SizeIs(kBeyond),
                               ::testing::Each("Error org.freedesktop.DBus.Error.LimitsExceeded: "
                                               "Too many calls in progress")));
  // Still 16: queued calls have not reached pkcheck and refused ones never do.
  EXPECT_EQ(h.tools().callsOf("pkcheck").size(), kWorkers);
  service.signal(SIGTERM);  // ends the dialogs, so every caller is answered
  for (auto& call : calls) {
    ASSERT_TRUE(call->endedWithin(kWaitCeiling));
    EXPECT_THAT(call->answer(), ::testing::StartsWith("Error "));
    // NoReply is what the bus reports when a service leaves without answering, so queued calls
    // must be answered before it exits.
    EXPECT_THAT(call->answer(), ::testing::Not(::testing::HasSubstr("NoReply")));
  }
}

}  // namespace
}  // namespace tarnivex::testing
