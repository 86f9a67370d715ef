// Calls from other users, as any local user can make them: one
// authorization at a time per caller and per uid, users left in
// authentication dialogs never keep the user at the machine out, and a
// caller who leaves the bus takes its pkcheck with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "support/main_loop_wait.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";
constexpr char kBusDaemon[] = "org.freedesktop.DBus";
// Uids of no account, above every range a system hands out.
constexpr uid_t kStranger = 1'900'500'000;
// What the service's caller pool runs at once (bus_object.cpp).
constexpr uid_t kCallerWorkers = 16;
// The user at the machine is served within this, whatever others do.
constexpr auto kPrompt = std::chrono::seconds(10);
// A dialog nobody answers; the service's own pkcheck deadline is shorter.
constexpr double kForever = 600;

constexpr char kRefusedForTheUser[] =
    "Error org.freedesktop.DBus.Error.LimitsExceeded: Too many calls in progress for this user";

struct Method {
  const char* name;
  std::vector<std::string> args;
  const char* refusal;  // the answer when the caller or its uid is busy
};
const Method kMethods[] = {
    {"Authorize", {}, "boolean false"},
    {"StartTunnel", {"string:pilot", "string:[Interface]", "string:10.8.0.1"}, kRefusedForTheUser},
    {"StopTunnel", {"string:pilot"}, kRefusedForTheUser},
};

std::string perUidKey(uid_t uid) {
  return "pkcheck-uid-" + std::to_string(uid);
}

// Waits until `done` holds, for at most kWaitCeiling.
template <typename Done>
bool waitUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + kWaitCeiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Neither the process, not even unreaped, nor anything of its group is left.
bool processGroupGone(int pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH && ::kill(-pid, 0) != 0 && errno == ESRCH;
}

// What the bus itself says of its connections.
class BusDaemon {
 public:
  explicit BusDaemon(const std::string& address) : connection_(connectToTestBus(address)) {}
  ~BusDaemon() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  std::optional<uid_t> uidOf(const std::string& name) {
    g_autoptr(GVariant) reply =
        ask("GetConnectionUnixUser", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"));
    if (!reply) {
      return std::nullopt;
    }
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    return uid;
  }

  // The unique name of the connection `pid` holds; empty when none.
  std::string nameOf(pid_t pid) {
    g_autoptr(GVariant) names = ask("ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) {
      return {};
    }
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (name[0] != ':') {
        continue;
      }
      g_autoptr(GVariant) owner =
          ask("GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
      guint32 owned = 0;
      if (owner) {
        g_variant_get(owner, "(u)", &owned);
      }
      if (owner && static_cast<pid_t>(owned) == pid) {
        return name;
      }
    }
    return {};
  }

 private:
  GVariant* ask(const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(connection_, kBusDaemon, "/org/freedesktop/DBus", kBusDaemon,
                                       method, args, type, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
                                       nullptr);
  }
  GDBusConnection* connection_;
};

struct CallerLimits : ::testing::Test {
  void SetUp() override {
    if (const std::string reason = otherUsersUnavailable(strangers, h.bus()); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }

  std::unique_ptr<CallAsUser> callAs(uid_t uid, const Method& method) {
    return std::make_unique<CallAsUser>(h.bus().address(), uid, method.name, method.args);
  }
  std::unique_ptr<CallAsUser> authorizeAs(uid_t uid) { return callAs(uid, kMethods[0]); }

  // Made before the harness starts the bus, which must know them.
  PrivateAccounts strangers{kStranger, kCallerWorkers + 2};
  VpndHarness h;
  BusDaemon bus{h.bus().address()};
};

// How long one of root's calls took, and what it answered.
template <typename Call>
std::pair<std::chrono::steady_clock::duration, CallResult> timed(Call call) {
  const auto started = std::chrono::steady_clock::now();
  CallResult result = call();
  return {std::chrono::steady_clock::now() - started, result};
}

TEST_F(CallerLimits, UsersLeftInDialogsNeverKeepTheUserAtTheMachineOut) {
  auto& service = h.startService("pilot");
  // polkit lets root through at once; three other users get dialogs they
  // never answer, and flood the service from many connections meanwhile.
  const std::set<uid_t> strangers = {kStranger, kStranger + 1, kStranger + 2};
  for (const uid_t uid : strangers) {
    h.tools().setDelaySeconds(perUidKey(uid), kForever);
  }
  struct FloodCall {
    const Method* method;
    std::unique_ptr<CallAsUser> call;
  };
  std::vector<FloodCall> flood;
  const auto wave = [&] {
    for (const uid_t uid : strangers) {
      for (const Method& method : kMethods) {
        flood.push_back({&method, callAs(uid, method)});
      }
    }
  };
  const auto ended = [&flood] {
    size_t n = 0;
    for (auto& f : flood) {
      n += f.call->endedWithin(std::chrono::milliseconds(0));
    }
    return n;
  };
  wave();
  wave();
  wave();
  // One call of each stranger waits in its dialog; every other one of
  // theirs is refused at once.
  ASSERT_TRUE(waitUntil([&] {
    return h.tools().pkcheckRuns().size() >= strangers.size() &&
           ended() >= flood.size() - strangers.size();
  })) << h.tools().pkcheckRuns().size()
      << " pkcheck runs, " << ended() << " calls ended";
  const auto dialogs = h.tools().pkcheckRuns();
  std::set<uid_t> inDialogs;
  for (const auto& run : dialogs) {
    inDialogs.insert(bus.uidOf(run.caller).value_or(0));
  }
  EXPECT_EQ(inDialogs, strangers);
  EXPECT_EQ(dialogs.size(), strangers.size());
  for (auto& f : flood) {
    if (f.call->endedWithin(std::chrono::milliseconds(0))) {
      EXPECT_EQ(f.call->answer(), f.method->refusal) << f.method->name;
    }
  }

  // While they keep calling, the user at the machine connects and
  // disconnects as usual.
  const size_t secondWave = flood.size();
  wave();
  const auto [authorizing, authorized] =
      timed([&] { return h.client().call(kPilot, "Authorize", nullptr); });
  EXPECT_EQ(authorized.value, "true") << authorized.errorName << " " << authorized.message;
  EXPECT_LT(authorizing, kPrompt);
  const auto [starting, started] = timed([&] {
    return h.client().call(kPilot, "StartTunnel",
                           g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns));
  });
  EXPECT_EQ(started.value, "CONNECTED") << started.errorName << " " << started.message;
  EXPECT_LT(starting, kPrompt);
  const auto [stopping, stopped] =
      timed([&] { return h.client().call(kPilot, "StopTunnel", g_variant_new("(s)", "pilot")); });
  EXPECT_EQ(stopped.value, "DISCONNECTED") << stopped.errorName << " " << stopped.message;
  EXPECT_LT(stopping, kPrompt);
  for (size_t i = secondWave; i < flood.size(); ++i) {
    ASSERT_TRUE(flood[i].call->endedWithin(kWaitCeiling));
    EXPECT_EQ(flood[i].call->answer(), flood[i].method->refusal) << flood[i].method->name;
  }

  // Shutdown ends the dialogs: each caller gets its answer, and no pkcheck
  // is left behind.
  service.signal(SIGTERM);
  ASSERT_TRUE(service.waitForExit(kWaitCeiling).has_value());
  for (auto& f : flood) {
    EXPECT_TRUE(f.call->endedWithin(kWaitCeiling));
  }
  for (const auto& run : dialogs) {
    EXPECT_TRUE(waitUntil([&] { return processGroupGone(run.pid); })) << run.pid;
  }
}

TEST_F(CallerLimits, ACallerWhoLeavesTakesItsPkcheckWithIt) {
  h.startService("pilot");
  h.tools().setDelaySeconds("pkcheck", kForever);
  CallAsUser leaving(h.bus().address(), kStranger, "StopTunnel", {"string:pilot"});
  ASSERT_TRUE(waitUntil([&] { return !h.tools().pkcheckRuns().empty(); }));
  const int pkcheck = h.tools().pkcheckRuns().front().pid;
  leaving.leave();
  // Ended and reaped, with whatever it started, long before its deadline.
  EXPECT_TRUE(waitUntil([&] { return processGroupGone(pkcheck); }));
  // The call ended with it: the same user's next call is served.
  h.tools().setDelaySeconds("pkcheck", 0);
  auto next = authorizeAs(kStranger);
  ASSERT_TRUE(next->endedWithin(kWaitCeiling));
  EXPECT_EQ(next->answer(), "boolean true");
  EXPECT_EQ(h.tools().pkcheckRuns().size(), 2u);
}

TEST_F(CallerLimits, AQueuedCallOfACallerWhoLeftNeverStartsPkcheck) {
  h.startService("pilot");
  h.tools().setDelaySeconds("pkcheck", kForever);
  // Every worker waits with a user in a dialog...
  std::vector<std::unique_ptr<CallAsUser>> busy;
  for (uid_t i = 0; i < kCallerWorkers; ++i) {
    busy.push_back(authorizeAs(kStranger + i));
  }
  ASSERT_TRUE(waitUntil([&] { return h.tools().pkcheckRuns().size() == kCallerWorkers; }));
  // ...so the next user's call waits in the queue. Two calls of that user:
  // the one refused tells that the other was admitted, and queued.
  const uid_t late = kStranger + kCallerWorkers;
  auto queued = authorizeAs(late);
  auto second = authorizeAs(late);
  ASSERT_TRUE(waitUntil([&] {
    return queued->endedWithin(std::chrono::milliseconds(0)) ||
           second->endedWithin(std::chrono::milliseconds(0));
  }));
  if (queued->endedWithin(std::chrono::milliseconds(0))) {
    std::swap(queued, second);
  }
  EXPECT_EQ(second->answer(), "boolean false");
  const std::string departed = bus.nameOf(queued->pid());
  ASSERT_FALSE(departed.empty());
  queued->leave();

  // The workers come free as their callers leave too. A call queued after
  // the departed one is served, so the departed one's turn has come.
  h.tools().setDelaySeconds("pkcheck", 0);
  busy.clear();
  auto after = authorizeAs(late + 1);
  ASSERT_TRUE(after->endedWithin(kWaitCeiling));
  EXPECT_EQ(after->answer(), "boolean true");
  for (const auto& run : h.tools().pkcheckRuns()) {
    EXPECT_NE(run.caller, departed) << "pkcheck ran for a caller who had left";
  }
}

}  // namespace
}  // namespace tarnivex::testing
