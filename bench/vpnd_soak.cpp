// Load-and-fault soak of the tunnel service: the three environments' real
// binaries on a private bus with the stand-in tools, under
//   1. a mixed load of starts, stops and state queries from many clients,
//   2. a long run of state queries, watching descriptors and memory,
//   3. a flood of state queries while `ip` is slow, with a tunnel up.
// It checks what a user would notice: never two tunnels, no call left without
// an answer, files that tell the truth about the interfaces, and a running
// tunnel that survives the flood. "Too many calls" and "state unavailable"
// are answers, counted apart; only silence or a dead service is a broken call.
//
// Usage: vpnd_soak [--short] [--seed=N]. Exits non-zero when a check fails.
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vpnd_harness.h"

namespace {

using namespace tarnivex::testing;
using Clock = std::chrono::steady_clock;

// The path and interface are the same for all three services; the bus name built by busName() is
// what selects one.
constexpr char kObjectPath[] = "/com/tarnivex/ClientVpn";
constexpr char kInterface[] = "com.tarnivex.ClientVpn1";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr char kUnavailable[] = "com.tarnivex.ClientVpn1.Error.Unavailable";
// kUnavailable and kBusy both begin with this prefix, so classify() has to test for kUnavailable
// before it tests the prefix. Busy then falls under the general service error and is recognised
// later by its full name.
constexpr char kServiceErrorPrefix[] = "com.tarnivex.ClientVpn1.Error.";
constexpr char kBusy[] = "com.tarnivex.ClientVpn1.Error.Busy";
// The longest a caller may wait for any answer.
constexpr int kCallLimitMs = 30'000;

// The two names are not derivable from each other: "production" goes with tarnivex-prod0. The
// environment name appears in the bus name, the call argument, the marker and the DNS file; the
// interface name appears in the links directory and the .conf file.
struct Environment {
  const char* name;
  const char* iface;
};
constexpr std::array<Environment, 3> kEnvironments = {{
    {"local", "tarnivex-local0"},
    {"pilot", "tarnivex-pilot0"},
    {"production", "tarnivex-prod0"},
}};

// The defaults describe the full run. --short lowers the call counts and the `ip` delay but leaves
// the number of clients and connections as they are.
struct Options {
  bool shortRun = false;
  unsigned seed = 0;
  int mixedCalls = 600;
  int mixedClients = 8;
  int steadyCalls = 1000;
  int floodCalls = 200;
  int floodConnections = 8;  // the bus caps pending calls per connection
  double floodIpDelay = 0.5;
};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string busName(const std::string& env) {
  return "com.tarnivex.ClientVpn." + env;
}

// Nearest-rank percentile; 0 for no samples.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// ---------------------------------------------------------------------------
// Calls and what came back.

enum class Kind { kState, kLimitsExceeded, kUnavailable, kServiceError, kBroken };

// The labels are printed and also used as the first word of the outcome keys in the steadiness and
// flood stages, so two kinds must not share one.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kState:
      return "state";
    case Kind::kLimitsExceeded:
      return "LimitsExceeded";
    case Kind::kUnavailable:
      return "Unavailable";
    case Kind::kServiceError:
      return "other error";
    case Kind::kBroken:
      return "broken";
  }
  return "?";
}

// The default kind is the broken one, so classify() has to recognise an answer before it counts as
// one.
struct Answer {
  Kind kind = Kind::kBroken;
  std::string value;  // the state, or the error's name
  std::string message;
  double ms = 0;
};

// Takes over `reply` and `error`.
Answer classify(GVariant* reply, GError* error, double ms) {
  Answer a;
  a.ms = ms;
  if (reply) {
    a.kind = Kind::kState;
    // A reply of another shape still counts as a state, but with an empty value, which the checks
    // on the expected state then report.
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
      const char* text = nullptr;
      // "&s" lends a pointer into the reply, so the text has to be copied into the answer before
      // the reply is released.
      g_variant_get(reply, "(&s)", &text);
      a.value = text;
    }
    g_variant_unref(reply);
    return a;
  }
  // GDBus raises this error locally once the call limit passes. The kind stays broken, which is
  // how silence is told apart from a refusal.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    a.value = "no answer within the limit";
  } else if (gchar* name = g_dbus_error_get_remote_error(error)) {
    a.value = name;
    g_free(name);
    // The remote name is encoded in the message as a prefix. It is read first and stripped
    // afterwards, so that the message copied below holds the service's own text without repeating
    // the name.
    g_dbus_error_strip_remote_error(error);
    if (a.value == kLimitsExceeded) {
      a.kind = Kind::kLimitsExceeded;
    } else if (a.value == kUnavailable) {
      a.kind = Kind::kUnavailable;
    } else if (a.value.starts_with(kServiceErrorPrefix)) {
      a.kind = Kind::kServiceError;
    }
    // Anything else (NoReply, ServiceUnknown, ...) came from the bus, not
    // from the service: the call was lost.
  } else {
    a.value = "local failure";
  }
  a.message = error->message;
  g_error_free(error);
  return a;
}

// Owns one bus connection, closed and released on destruction; a copy would release it twice,
// hence no copying. The calls block the calling thread until classify() has an answer, at most for
// the call limit, so every client in the mixed load brings its own connection. The flood uses
// get() to send without blocking.
class Connection {
 public:
  explicit Connection(const std::string& address) { connection_ = connectToTestBus(address); }
  ~Connection() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  GDBusConnection* get() const { return connection_; }

  // The arguments arrive as a floating variant, which the GDBus call takes over, so nothing is
  // released here. The time covers the whole round trip, including any wait in the service's
  // queue.
  Answer call(const std::string& env, const char* method, GVariant* args) const {
    const auto start = Clock::now();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, busName(env).c_str(), kObjectPath, kInterface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &error);
    return classify(reply, error, millisSince(start));
  }
  Answer getState(const std::string& env) const {
    return call(env, "GetState", g_variant_new("(s)", env.c_str()));
  }
  Answer start(const std::string& env) const {
    // The temporary profile string lives until the end of this statement, and g_variant_new()
    // copies the text, so the pointer does not outlast it.
    return call(env, "StartTunnel",
                g_variant_new("(sss)", env.c_str(), validProfile().c_str(), kValidDns));
  }
  Answer stop(const std::string& env) const {
    return call(env, "StopTunnel", g_variant_new("(s)", env.c_str()));
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// ---------------------------------------------------------------------------
// Failures, collected rather than thrown so every stage runs and reports.

class Verdict {
 public:
  void fail(const std::string& what) {
    std::lock_guard guard(mu_);
    failures_.push_back(what);
    std::printf("  FAIL: %s\n", what.c_str());
  }
  bool ok() const { return failures_.empty(); }
  size_t count() const { return failures_.size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// Watches the stand-in's interface set for the whole run: two tunnels at
// once is the fault the coordinator lock exists to prevent.
class InterfaceWatch {
 public:
  // The thread starts here and uses the members at once. They are initialised in declaration
  // order, so the thread must stay the last member for the mutex and counters to exist before it
  // runs.
  explicit InterfaceWatch(std::string linksDir)
      : linksDir_(std::move(linksDir)), thread_([this](std::stop_token stop) { run(stop); }) {}

  // Also used by mixedLoad() for its closing count. Errors go into `ec` rather than being thrown,
  // and a directory that is missing or cannot be read gives an empty list, so the watch thread
  // does not end on an exception.
  static std::vector<std::string> tunnels(const std::string& linksDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(linksDir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("tarnivex-")) {
        names.push_back(std::move(name));
      }
    }
    return names;
  }

  size_t mostSeen() const { return most_; }
  long samples() const { return samples_; }
  // Locks because the watch thread may still be writing the text while main() reads it. The two
  // counters are atomic and need no lock.
  std::string firstOverlap() {
    std::lock_guard guard(mu_);
    return overlap_;
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto names = tunnels(linksDir_);
      ++samples_;
      // This thread is the only writer of the maximum, so a plain compare and store is enough.
      if (names.size() > most_) {
        most_ = names.size();
      }
      if (names.size() > 1) {
        std::lock_guard guard(mu_);
        // Keeps the first overlap and ignores later ones, giving for example "tarnivex-local0 +
        // tarnivex-pilot0". The names come in directory order, not in the order the tunnels
        // appeared.
        if (overlap_.empty()) {
          for (const auto& n : names) {
            overlap_ += (overlap_.empty() ? "" : " + ") + n;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string linksDir_;
  std::atomic<size_t> most_ = 0;
  std::atomic<long> samples_ = 0;
  std::mutex mu_;
  std::string overlap_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Text of nothing but blanks becomes empty, which runtimeFileProblems() reads as a marker naming
// no environment. If a first character is found, a last one exists too, so testing `first` is
// enough.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  const auto last = text.find_last_not_of(" \t\n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The runtime files must agree with the interfaces: the marker names X
// exactly when X's interface exists, and a tunnel's profile and DNS list
// exist only beside its interface.
std::vector<std::string> runtimeFileProblems(VpndHarness& h) {
  // Call this when no start or stop is in progress: the marker is read once and the interfaces are
  // looked up after it, so a change in between would look like a contradiction.
  std::vector<std::string> problems;
  const std::string marker = trimmed(readTextFile(h.runtimeFile("active-environment")));
  // An empty marker is valid and means that no interface should exist. A text matching none of the
  // environments leaves this false and is reported after the loop.
  bool markerKnown = marker.empty();
  for (const auto& env : kEnvironments) {
    const bool up = h.tools().hasInterface(env.iface);
    const bool named = marker == env.name;
    markerKnown = markerKnown || named;
    if (named != up) {
      problems.push_back(std::string(env.iface) + (up ? " exists" : " is absent") +
                         " but the marker reads \"" + marker + "\"");
    }
    // The two files follow different names: for production they are tarnivex-prod0.conf and
    // production-dns.
    for (const std::string& file :
         {std::string(env.iface) + ".conf", std::string(env.name) + "-dns"}) {
      const bool present = fileExists(h.runtimeFile(file));
      if (present && !up) {
        problems.push_back(file + " is left without " + env.iface);
      } else if (!present && up && named) {
        problems.push_back(file + " is missing for the running " + env.iface);
      }
    }
  }
  if (!markerKnown) {
    problems.push_back("the marker names no environment: \"" + marker + "\"");
  }
  return problems;
}

// Sorted because directory order is arbitrary, which makes the printed line comparable between
// runs.
std::string runtimeListing(const VpndHarness& h) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(h.runtimeDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& n : names) {
    text += (text.empty() ? "" : " ") + n;
  }
  return text.empty() ? "(empty)" : text;
}

// Brings every environment back to no tunnel; each stage starts from there.
void stopAll(const Connection& c, Verdict& verdict) {
  for (const auto& env : kEnvironments) {
    const Answer a = c.stop(env.name);
    if (a.kind != Kind::kState || a.value != "DISCONNECTED") {
      verdict.fail(std::string("StopTunnel(") + env.name + ") between stages: " + a.value + " " +
                   a.message);
    }
  }
}

// ---------------------------------------------------------------------------
// Mixed load.

struct MethodStats {
  std::vector<double> ms;
  std::map<std::string, int> outcomes;  // "state CONNECTED", "error ...Busy", ...
};

// Written by all client threads under `mu`. Once the clients are joined, mixedLoad() reads it
// without the lock.
struct MixedTally {
  std::mutex mu;
  std::map<std::string, MethodStats> methods;
  std::map<Kind, int> kinds;
  std::map<std::string, int> wrong;  // answers the service should not give
  double maxMs = 0;
};

// Whether an answer is one the service may give under this load.
std::string unexpected(const std::string& method, const Answer& a) {
  switch (a.kind) {
    case Kind::kLimitsExceeded:
    case Kind::kUnavailable:
      return "";
    case Kind::kBroken:
      return a.value + (a.message.empty() ? "" : ": " + a.message);
    case Kind::kServiceError:
      // Another environment's tunnel is the only reason to refuse here.
      return a.value == kBusy ? "" : a.value + ": " + a.message;
    case Kind::kState:
      if (method == "StartTunnel" && a.value != "CONNECTED") {
        return "StartTunnel answered " + a.value;
      }
      if (method == "StopTunnel" && a.value != "DISCONNECTED") {
        return "StopTunnel answered " + a.value;
      }
      if (method == "GetState" && a.value != "CONNECTED" && a.value != "DISCONNECTED" &&
          a.value != "BUSY") {
        return "GetState answered " + a.value;
      }
      return "";
  }
  return "?";
}

void mixedLoad(VpndHarness& h, const Options& o, Verdict& verdict) {
  std::printf("== mixed load: %d calls from %d clients over 3 services (seed %u)\n", o.mixedCalls,
              o.mixedClients, o.seed);
  MixedTally tally;
  std::atomic<int> done = 0;
  const auto started = Clock::now();
  std::vector<std::jthread> clients;
  for (int i = 0; i < o.mixedClients; ++i) {
    // The first clients take the remainder. 60 calls for 8 clients give four clients 8 calls and
    // four clients 7, which is 60 again; the progress loop needs the sum to match exactly in order
    // to end.
    const int calls = o.mixedCalls / o.mixedClients + (i < o.mixedCalls % o.mixedClients);
    clients.emplace_back([&, i, calls] {
      // Each client has its own generator, offset by its index, so a seed repeats every client's
      // sequence of calls. How the clients' calls interleave still varies between runs.
      std::mt19937 rng(o.seed + static_cast<unsigned>(i));
      std::unique_ptr<Connection> c;
      try {
        c = std::make_unique<Connection>(h.bus().address());
      } catch (const std::exception& e) {
        verdict.fail(std::string("client ") + std::to_string(i) + ": " + e.what());
        // Counts the calls this client will not make. Without it `done` would stay below the total
        // and the progress loop would wait forever.
        done += calls;
        return;
      }
      for (int n = 0; n < calls; ++n) {
        const std::string env = kEnvironments[rng() % kEnvironments.size()].name;
        // Five of ten picks are state queries, three are starts and two are stops. Starts
        // outnumber stops so that tunnels from different environments keep competing.
        const unsigned pick = rng() % 10;
        const char* method = pick < 5 ? "GetState" : pick < 8 ? "StartTunnel" : "StopTunnel";
        const Answer a = pick < 5 ? c->getState(env) : pick < 8 ? c->start(env) : c->stop(env);
        const std::string wrong = unexpected(method, a);
        {
          // The call itself is made before the lock is taken; holding it during the call would
          // make the clients wait for one another and remove the concurrency being tested.
          std::lock_guard guard(tally.mu);
          auto& stats = tally.methods[method];
          stats.ms.push_back(a.ms);
          ++stats.outcomes[(a.kind == Kind::kState ? "state " : "error ") + a.value];
          ++tally.kinds[a.kind];
          tally.maxMs = std::max(tally.maxMs, a.ms);
          if (!wrong.empty()) {
            ++tally.wrong[std::string(method) + ": " + wrong];
          }
        }
        ++done;
      }
    });
  }
  // Progress until every client has finished; each call is bounded by the
  // call limit, so this ends.
  for (int last = -1; done < o.mixedCalls;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Prints when another hundred is reached or all calls are done. From -1, integer division
    // gives 0, so nothing is printed below 100; a short run of 60 calls can print its line only at
    // the end.
    if (const int now = done; now / 100 != last / 100 || now == o.mixedCalls) {
      std::lock_guard guard(tally.mu);
      std::printf("  %4d/%d calls, %.1f s, slowest %.1f ms\n", now, o.mixedCalls,
                  millisSince(started) / 1000, tally.maxMs);
      std::fflush(stdout);
      last = now;
    }
  }
  // Joins every client thread. The tally is complete from here on and can be read without its
  // lock.
  clients.clear();
  const double seconds = millisSince(started) / 1000;

  std::printf("  %-12s %6s %9s %9s %9s\n", "method", "calls", "p50 ms", "p99 ms", "max ms");
  for (const auto& [method, stats] : tally.methods) {
    std::printf("  %-12s %6zu %9.1f %9.1f %9.1f\n", method.c_str(), stats.ms.size(),
                percentile(stats.ms, 0.5), percentile(stats.ms, 0.99), percentile(stats.ms, 1.0));
  }
  for (const auto& [method, stats] : tally.methods) {
    std::string line;
    for (const auto& [outcome, count] : stats.outcomes) {
      line += (line.empty() ? "" : ", ") + outcome + " x" + std::to_string(count);
    }
    std::printf("  %s: %s\n", method.c_str(), line.c_str());
  }
  std::printf("  answers by kind:");
  for (const auto& [kind, count] : tally.kinds) {
    std::printf(" %s %d;", kindName(kind), count);
  }
  std::printf("\n  %.1f s in all, %.1f calls/s, slowest call %.1f ms (limit %d ms)\n", seconds,
              o.mixedCalls / seconds, tally.maxMs, kCallLimitMs);
  for (const auto& [what, count] : tally.wrong) {
    verdict.fail(std::to_string(count) + "x " + what);
  }

  // Each service looks once more, which also clears a stale marker, then
  // the files must match the interfaces.
  Connection c(h.bus().address());
  for (const auto& env : kEnvironments) {
    const Answer a = c.getState(env.name);
    std::printf("  final GetState(%s): %s\n", env.name, a.value.c_str());
    if (a.kind != Kind::kState) {
      verdict.fail(std::string("final GetState(") + env.name + "): " + a.value + " " + a.message);
    }
  }
  const auto tunnels = InterfaceWatch::tunnels(h.tools().stateDir() + "/links");
  std::printf("  at the end: %zu tunnel interface(s); runtime dir: %s\n", tunnels.size(),
              runtimeListing(h).c_str());
  for (const auto& problem : runtimeFileProblems(h)) {
    verdict.fail("runtime files: " + problem);
  }
}

// ---------------------------------------------------------------------------
// Descriptors and memory over many state queries.

struct ProcessFigures {
  long fds = -1;
  long rssKiB = -1;
  long threads = -1;
};

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  long fds = 0;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // An error part way through would leave a count that is too low, so it is dropped and the figure
  // stays -1.
  if (!ec) {
    f.fds = fds;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      // stol() skips the blanks after the colon and stops at the unit: "VmRSS:   5120 kB" gives
      // 5120.
      f.rssKiB = std::stol(line.substr(6));
    } else if (line.starts_with("Threads:")) {
      f.threads = std::stol(line.substr(8));
    }
  }
  return f;
}

// Compares the service's figures before and after a run of queries made one at a time. Descriptors
// may not grow at all, while resident memory may grow by up to 2048 KiB; the thread count is
// printed but not judged. It runs after stopAll(), so no tunnel is up.
void steadiness(VpndHarness& h, const Options& o, Verdict& verdict) {
  constexpr long kRssMarginKiB = 2048;
  std::printf("== steadiness: %d GetState calls to pilot\n", o.steadyCalls);
  const pid_t pid = h.service("pilot").pid();
  Connection c(h.bus().address());
  // Warm-up: first-use allocations (thread stacks, caches) are not a leak.
  for (int i = 0; i < 20; ++i) {
    (void)c.getState("pilot");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessFigures before = figuresOf(pid);
  std::vector<double> ms;
  std::map<std::string, int> outcomes;
  const auto started = Clock::now();
  for (int i = 0; i < o.steadyCalls; ++i) {
    const Answer a = c.getState("pilot");
    ms.push_back(a.ms);
    ++outcomes[std::string(kindName(a.kind)) + " " + a.value];
    if (a.kind == Kind::kBroken) {
      verdict.fail("GetState during the steadiness run: " + a.value + " " + a.message);
      // Going on after a lost call could mean waiting the full limit again and again: 1000 calls
      // of 30 s would take more than eight hours.
      break;
    }
    if ((i + 1) % 250 == 0) {
      std::printf("  %4d/%d calls, %.1f s\n", i + 1, o.steadyCalls, millisSince(started) / 1000);
      std::fflush(stdout);
    }
  }
  // Settle: calls already answered may still be finishing on the service's
  // side; give descriptors a bounded moment to come back.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProcessFigures after = figuresOf(pid);
  // Up to 40 further looks, 100 ms apart, add at most about four seconds. Only descriptors are
  // waited for; the memory and thread figures are those of the last look.
  for (int i = 0; i < 40 && after.fds > before.fds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = figuresOf(pid);
  }
  std::string line;
  for (const auto& [outcome, count] : outcomes) {
    line += (line.empty() ? "" : ", ") + outcome + " x" + std::to_string(count);
  }
  std::printf("  answers: %s\n", line.c_str());
  std::printf("  latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(ms, 0.5),
              percentile(ms, 0.99), percentile(ms, 1.0));
  std::printf("  descriptors %ld -> %ld, VmRSS %ld -> %ld KiB (%+ld KiB), threads %ld -> %ld\n",
              before.fds, after.fds, before.rssKiB, after.rssKiB, after.rssKiB - before.rssKiB,
              before.threads, after.threads);
  if (before.fds < 0 || after.fds < 0 || before.rssKiB < 0 || after.rssKiB < 0) {
    verdict.fail("could not read the service's /proc figures");
  } else {
    if (after.fds > before.fds) {
      verdict.fail("the service holds " + std::to_string(after.fds - before.fds) +
                   " more descriptor(s) after the run");
    }
    if (after.rssKiB - before.rssKiB > kRssMarginKiB) {
      verdict.fail("the service's resident memory grew by " +
                   std::to_string(after.rssKiB - before.rssKiB) + " KiB");
    }
  }
}

// ---------------------------------------------------------------------------
// A flood of state queries while `ip` is slow.

struct Flood {
  GMainLoop* loop = nullptr;
  int outstanding = 0;
  std::map<Kind, std::vector<double>> ms;
  std::map<std::string, int> outcomes;
  std::map<std::string, int> wrong;
};

struct PendingCall {
  Flood* flood;
  Clock::time_point sent;
};

void onFloodAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the record allocated for this call, so it is freed whichever way the function ends.
  // GDBus runs the callback once per call, for a timeout as well.
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  const Answer a = classify(reply, error, millisSince(call->sent));
  Flood& f = *call->flood;
  f.ms[a.kind].push_back(a.ms);
  ++f.outcomes[std::string(kindName(a.kind)) + " " + a.value];
  // The tunnel is up the whole time: any state but CONNECTED misleads the
  // caller, and a refusal other than the two overload answers is wrong.
  if ((a.kind == Kind::kState && a.value != "CONNECTED") || a.kind == Kind::kServiceError ||
      a.kind == Kind::kBroken) {
    ++f.wrong[std::string(kindName(a.kind)) + " " + a.value + ": " + a.message];
  }
  // The last answer ends the loop. No callback can run before the loop does, so the count cannot
  // reach zero while calls are still being sent.
  if (--f.outstanding == 0) {
    g_main_loop_quit(f.loop);
  }
}

void flood(VpndHarness& h, const Options& o, Verdict& verdict) {
  std::printf(
      "== flood: %d concurrent GetState calls to pilot from %d connections, ip %.1f s slow\n",
      o.floodCalls, o.floodConnections, o.floodIpDelay);
  const std::string iface = "tarnivex-pilot0";
  {
    Connection c(h.bus().address());
    const Answer up = c.start("pilot");
    if (up.kind != Kind::kState || up.value != "CONNECTED") {
      verdict.fail("StartTunnel(pilot) before the flood: " + up.value + " " + up.message);
      return;
    }
  }

  // GDBus delivers an answer in the context that was the thread default when the call was sent.
  // This one must therefore be pushed before the calls go out, and it is the one the loop runs.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Heap-held: were a callback ever to outlive the wait below, it must not
  // find freed state.
  auto* f = new Flood;
  f->loop = g_main_loop_new(context, FALSE);
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < o.floodConnections; ++i) {
    connections.push_back(std::make_unique<Connection>(h.bus().address()));
  }

  // Set after the tunnel has been started, so the slow `ip` affects the queries and not the start.
  for (const char* key : {"ip-links", "ip-link-show-dev"}) {
    h.tools().setDelaySeconds(key, o.floodIpDelay);
  }
  const auto started = Clock::now();
  for (int i = 0; i < o.floodCalls; ++i) {
    f->outstanding++;
    // Calls are spread evenly over the connections: 200 over 8 leaves 25 pending on each, and a
    // short run leaves 5.
    g_dbus_connection_call(connections[i % connections.size()]->get(), busName("pilot").c_str(),
                           kObjectPath, kInterface, "GetState", g_variant_new("(s)", "pilot"),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, onFloodAnswer,
                           new PendingCall{f, Clock::now()});
  }

  // Every call carries the call limit, so answers or timeouts all arrive
  // within it; the guard only bounds the wait should that ever not hold.
  GSource* guard = g_timeout_source_new(kCallLimitMs + 15'000);
  g_source_set_callback(
      guard,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        // Returning G_SOURCE_REMOVE already destroys the source. The reference held below keeps
        // the pointer valid, so destroying it again afterwards does nothing.
        return gboolean(G_SOURCE_REMOVE);
      },
      f->loop, nullptr);
  g_source_attach(guard, context);
  struct Progress {
    Flood* f;
    int total;
    Clock::time_point started;
  } progress{f, o.floodCalls, started};
  GSource* ticker = g_timeout_source_new(2000);
  g_source_set_callback(
      ticker,
      [](gpointer data) {
        const auto* p = static_cast<Progress*>(data);
        std::printf("  %4d/%d answered, %.1f s\n", p->total - p->f->outstanding, p->total,
                    millisSince(p->started) / 1000);
        std::fflush(stdout);
        return gboolean(G_SOURCE_CONTINUE);
      },
      &progress, nullptr);
  g_source_attach(ticker, context);
  g_main_loop_run(f->loop);
  const double seconds = millisSince(started) / 1000;
  // The ticker points at `progress` on this stack frame, so it has to be destroyed before the
  // function returns.
  g_source_destroy(ticker);
  g_source_unref(ticker);
  g_source_destroy(guard);
  g_source_unref(guard);

  // The delay has to be gone before the checks below, which ask the service again and expect it to
  // catch up.
  for (const char* key : {"ip-links", "ip-link-show-dev"}) {
    h.tools().setDelaySeconds(key, 0);
  }
  std::printf("  %d of %d calls settled in %.1f s\n", o.floodCalls - f->outstanding, o.floodCalls,
              seconds);
  for (const auto& [outcome, count] : f->outcomes) {
    std::printf("  %-40s x%d\n", outcome.c_str(), count);
  }
  for (const auto& [kind, ms] : f->ms) {
    std::printf("  %-15s p50 %8.1f ms, p99 %8.1f ms, max %8.1f ms\n", kindName(kind),
                percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  }
  if (f->outstanding > 0) {
    verdict.fail(std::to_string(f->outstanding) + " flood call(s) never settled");
  }
  for (const auto& [what, count] : f->wrong) {
    verdict.fail(std::to_string(count) + "x flood answer " + what);
  }
  const bool settled = f->outstanding == 0;
  connections.clear();
  g_main_context_pop_thread_default(context);
  // If calls are still outstanding, the loop, the context and the record are all left allocated,
  // because a late onFloodAnswer() would write to the record and quit the loop.
  if (settled) {
    g_main_loop_unref(f->loop);
    g_main_context_unref(context);
    delete f;
  }

  // With the delay gone, work the service still queued drains quickly; ask
  // until it answers with a state, within a bound.
  Connection c(h.bus().address());
  Answer state;
  const auto drain = Clock::now();
  for (int i = 0; i < 60; ++i) {
    state = c.getState("pilot");
    // Overload answers and other refusals are retried, with pauses adding up to at most 30 s. A
    // broken call ends the wait at once, since it is a failure already.
    if (state.kind == Kind::kState || state.kind == Kind::kBroken) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("  after the flood: GetState(pilot) = %s in %.1f s; runtime dir: %s\n",
              state.value.c_str(), millisSince(drain) / 1000, runtimeListing(h).c_str());
  if (state.kind != Kind::kState || state.value != "CONNECTED") {
    verdict.fail("GetState(pilot) after the flood: " + state.value + " " + state.message);
  }
  // The answer alone is not enough: the interface, both files and the marker are looked up
  // separately, so a service that says CONNECTED after losing any of them still fails.
  if (!h.tools().hasInterface(iface)) {
    verdict.fail("the flood lost " + iface);
  }
  for (const std::string& file : {iface + ".conf", std::string("pilot-dns")}) {
    if (!fileExists(h.runtimeFile(file))) {
      verdict.fail("the flood lost " + file);
    }
  }
  if (trimmed(readTextFile(h.runtimeFile("active-environment"))) != "pilot") {
    verdict.fail("the marker no longer names pilot after the flood");
  }
  if (!h.service("pilot").running()) {
    verdict.fail("the pilot service died during the flood");
  }
}

bool parseOptions(int argc, char** argv, Options& o) {
  // The seed is random unless --seed replaces it. main() prints it at the end, so a failing run's
  // choice of calls can be repeated.
  o.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--short") {
      o.shortRun = true;
      o.mixedCalls = 60;
      o.steadyCalls = 200;
      o.floodCalls = 40;
      o.floodIpDelay = 0.1;
    } else if (arg.starts_with("--seed=")) {
      o.seed = static_cast<unsigned>(std::stoul(arg.substr(7)));
    } else {
      std::fprintf(stderr, "usage: %s [--short] [--seed=N]\n", argv[0]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering keeps the progress visible as it happens when the output goes to a file or a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (!parseOptions(argc, argv, o)) {
    // A usage error exits with 2, apart from the 1 of a failed check.
    return 2;
  }
  const auto started = Clock::now();
  // Declared outside the try block so that an exception from the harness is recorded as a failure
  // and the closing summary is still printed.
  Verdict verdict;
  try {
    VpndHarness h;
    for (const auto& env : kEnvironments) {
      h.startService(env.name);
    }
    // Declared after the harness, so it is destroyed first and its thread has stopped reading the
    // links directory before the harness goes. It covers all three stages.
    InterfaceWatch watch(h.tools().stateDir() + "/links");

    mixedLoad(h, o, verdict);
    {
      Connection c(h.bus().address());
      // The steadiness stage makes state queries only, so this also leaves the flood without a
      // tunnel from another environment that would refuse its start.
      stopAll(c, verdict);
    }
    steadiness(h, o, verdict);
    flood(h, o, verdict);

    std::printf("== interface watch: %ld samples, at most %zu tunnel interface(s) at once\n",
                watch.samples(), watch.mostSeen());
    if (watch.mostSeen() > 1) {
      verdict.fail("more than one tunnel at once: " + watch.firstOverlap());
    }
    for (const auto& env : kEnvironments) {
      if (!h.service(env.name).running()) {
        verdict.fail(std::string("the ") + env.name + " service is no longer running");
      }
      // The services' own output is shown only once a check has failed. The size test guards the
      // subtraction: a log of 5000 bytes prints from offset 3000, one of 500 bytes from the start.
      if (!verdict.ok()) {
        const std::string log = h.stderrOf(env.name);
        if (!log.empty()) {
          std::printf("-- %s service stderr (last 2000 bytes):\n%s\n", env.name,
                      log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
        }
      }
    }
  } catch (const std::exception& e) {
    verdict.fail(std::string("harness: ") + e.what());
  }
  std::printf("vpnd_soak %s: %s, %zu failure(s), %.1f s, seed %u\n",
              o.shortRun ? "--short" : "full", verdict.ok() ? "PASS" : "FAIL", verdict.count(),
              millisSince(started) / 1000, o.seed);
  return verdict.ok() ? 0 : 1;
}
