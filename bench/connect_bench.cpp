// The whole product on this machine (support/dev_stack.h) against bare
// awg-quick: how long from `awg-quick up` of a profile to the first
// handshake the node sees, the baseline, and how long from a click on
// "Conectar" in the desktop to "Conectado" and to the node's first
// handshake, the product; goal: at most 1.3 times the baseline each.
//
// The profile is the one the stand-in's node knows: the device's, as the
// desktop hands it to the service. awg-quick is the tree's stand-in, the
// shim over wg-quick with wireguard-go that the service itself runs, called
// with the environment the service gives it, inside the client's namespace
// (entered with setns, so nothing is added to the baseline's time). The
// baseline uses an interface name of its own, so that it never meets the
// service's. Handshakes are read from the node's wireguard-go with their
// own wall-clock time to the nanosecond (node_watch.h), so the poll only
// decides when the bench notices, not what it measures.
//
//   connect_bench [--runs N] [--baseline-only]
//
// Needs root, network namespaces, Xvfb and the session tools; otherwise it
// says why and exits with 77 (CTest's skip). Exits 1 when it cannot measure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_watch.h"
#include "proc_stats.h"
#include "support/awg_stand_ins.h"
#include "support/dev_network.h"
#include "support/dev_stack.h"
#include "support/loopback_http.h"
#include "support/netns_lab.h"
#include "support/private_run_folders.h"
#include "support/run_command.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#ifdef TARNIVEX_BENCH_GUI
#include "support/gui_driver.h"
#endif

#if !defined(TARNIVEX_BENCH_STACK_SANDBOX) || !defined(TARNIVEX_BENCH_SERVICE) || \
    !defined(TARNIVEX_BENCH_POLICY) || !defined(TARNIVEX_BENCH_DEVSTACK) ||       \
    !defined(TARNIVEX_BENCH_DESKTOP) || !defined(TARNIVEX_BENCH_EMPTY_WINDOW)
#error "the build must name the stack's sandbox and programs"
#endif
#if defined(TARNIVEX_BENCH_GUI) && !defined(TARNIVEX_BENCH_ATSPI_WATCH)
#error "the build must name atspi_watch"
#endif

namespace {

using namespace std::chrono_literals;
using tarnivex::bench::WallClock;
using tarnivex::testing::DevNetwork;
using tarnivex::testing::DevStack;
using tarnivex::testing::DevStackOptions;
using tarnivex::testing::LoopbackHttpReply;
using tarnivex::testing::loopbackHttpRequest;
using tarnivex::testing::readLineWithin;
using Clock = std::chrono::steady_clock;

constexpr int kSkipped = 77;
// Never `make run`'s ("tvx-run") nor the tests' names.
constexpr char kStackName[] = "tvx-bench";
constexpr char kEnvironment[] = "local";
constexpr char kServiceInterface[] = "tarnivex-local0";
constexpr char kBaselineInterface[] = "tvxbench0";
constexpr double kGoalRatio = 1.3;

// How often the node is asked for its newest handshake while one is awaited.
constexpr auto kHandshakePoll = 5ms;
constexpr auto kHandshakeDeadline = 20s;
// awg-quick's deadline, as long as the service gives it.
constexpr auto kAwgQuickDeadline = 30s;

double millis(WallClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double worst(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

// The first handshake the node completes after `since`, waited for with a
// bounded poll; nothing when none came in time.
std::optional<WallClock::time_point> handshakeAfter(WallClock::time_point since) {
  const auto end = Clock::now() + kHandshakeDeadline;
  while (Clock::now() < end) {
    if (const auto at = tarnivex::bench::latestHandshake(DevNetwork::kNodeInterface);
        at && *at > since) {
      return at;
    }
    std::this_thread::sleep_for(kHandshakePoll);
  }
  return std::nullopt;
}

// ---- the stand-in, spoken to as the client speaks to it ------------------

struct HttpAnswer {
  int status = 0;
  nlohmann::json body = nlohmann::json::object();
};

HttpAnswer request(const std::string& netns, int port, const std::string& method,
                   const std::string& target, const std::string& token = "",
                   const std::string& body = "") {
  std::vector<std::string> headers = {"X-Tarnivex-Client: linux"};
  if (!token.empty()) {
    headers.push_back("Authorization: Bearer " + token);
  }
  const LoopbackHttpReply reply = loopbackHttpRequest(netns, port, method, target, headers, body);
  HttpAnswer answer{reply.status, nlohmann::json::parse(reply.body, nullptr, false)};
  if (answer.body.is_discarded()) {
    answer.body = nlohmann::json::object();
  }
  return answer;
}

// A device of `demo`, ACTIVE on the stand-in (its key a peer of the node),
// as the profile the desktop would hand the service for it, in the host's
// layout. Throws with what went wrong.
std::string registeredDeviceProfile(const std::string& netns, int port) {
  const HttpAnswer login = request(netns, port, "POST", "/v1/auth/login", "",
                                   R"({"username":"demo","password":"tarnivex-demo"})");
  if (login.status != 200) {
    throw std::runtime_error("the stand-in's login answered " + std::to_string(login.status));
  }
  const std::string token = login.body.value("accessToken", "");
  const tarnivex::testing::WgKeys keys = tarnivex::testing::generateWgKeys();
  const HttpAnswer added =
      request(netns, port, "POST", "/v1/devices", token,
              nlohmann::json{{"name", "connect bench"}, {"publicKey", keys.publicKey}}.dump());
  if (added.status != 201) {
    throw std::runtime_error("the stand-in's registration answered " +
                             std::to_string(added.status));
  }
  HttpAnswer device;
  for (int attempt = 0; attempt < 200 && device.body.value("state", "") != "ACTIVE"; ++attempt) {
    std::this_thread::sleep_for(50ms);
    device = request(netns, port, "GET", "/v1/devices/" + added.body.value("id", ""), token);
  }
  if (!device.body.contains("tunnel")) {
    throw std::runtime_error("the device did not become ACTIVE (state " +
                             device.body.value("state", "?") + ")");
  }
  const auto& tunnel = device.body["tunnel"];
  std::string profile = "[Interface]\nPrivateKey = " + keys.privateKey +
                        "\nAddress = " + tunnel.value("address", "") + "\n";
  for (const auto& [key, value] : tunnel["awgParameters"].items()) {
    profile += key + " = " + std::to_string(value.get<long long>()) + "\n";
  }
  return profile + "\n[Peer]\nPublicKey = " + tunnel.value("serverPublicKey", "") +
         "\nEndpoint = " + tunnel.value("endpoint", "") +
         "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
}

// ---- the baseline ---------------------------------------------------------

struct Timing {
  double toReply = 0;      // the command returned / "Conectado" shown
  double toHandshake = 0;  // the node's first handshake
};

class Baseline {
 public:
  // `profile` (with the device's private key) goes to a 0600 file of the
  // sandbox, named for the baseline's interface; it never reaches a log.
  Baseline(const std::string& sandbox, const std::string& clientNamespace,
           const std::string& profile)
      : dir_(sandbox + "/connect-bench"), clientNamespace_(clientNamespace) {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    profile_ = dir_ + "/" + kBaselineInterface + ".conf";
    tarnivex::testing::writeTextFile(profile_, profile, 0600);
    const std::string bin = sandbox + "/tools/" + kEnvironment + "/bin";
    awgQuick_ = bin + "/awg-quick";
    // Exactly what the service hands awg-quick (system_tools.cpp).
    environment_ = {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                    "WG_QUICK_USERSPACE_IMPLEMENTATION=" + bin + "/amneziawg-go"};
  }

  std::optional<Timing> measureOnce() {
    const auto start = WallClock::now();
    if (run("up") != 0) {
      return std::nullopt;
    }
    const auto returned = WallClock::now();
    const auto handshake = handshakeAfter(start);
    const bool down = run("down") == 0;
    if (!handshake || !down) {
      return std::nullopt;
    }
    return Timing{millis(returned - start), millis(*handshake - start)};
  }

  std::string log() const { return tarnivex::testing::readTextFile(dir_ + "/awg-quick.log"); }

 private:
  int run(const char* operation) {
    return tarnivex::bench::runInNamespace(clientNamespace_, {awgQuick_, operation, profile_},
                                           environment_, dir_ + "/awg-quick.log",
                                           kAwgQuickDeadline);
  }

  std::string dir_;
  std::string clientNamespace_;
  std::string profile_;
  std::string awgQuick_;
  std::vector<std::string> environment_;
};

#ifdef TARNIVEX_BENCH_GUI
// ---- the desktop ----------------------------------------------------------

using tarnivex::testing::GuiDriver;

constexpr auto kSignInLimit = 30s;
constexpr auto kConnectLimit = 60s;
constexpr auto kListenerSettle = 300ms;
// How long the home page sits before its memory is read, and how many
// readings, a second apart, give the median.
constexpr auto kIdleSettle = 5s;
constexpr int kMemoryReadings = 5;

struct Memory {
  double rssMiB = 0;
  double pssMiB = 0;
};

// Median readings of `pid`'s memory, a second apart.
std::optional<Memory> memoryOf(pid_t pid) {
  std::vector<double> rss;
  std::vector<double> pss;
  for (int i = 0; i < kMemoryReadings; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(1s);
    }
    const auto r = tarnivex::bench::residentKilobytesOf(pid);
    const auto p = tarnivex::bench::proportionalKilobytesOf(pid);
    if (!r || !p) {
      return std::nullopt;
    }
    rss.push_back(*r / 1024.0);
    pss.push_back(*p / 1024.0);
  }
  return Memory{median(rss), median(pss)};
}

// The environment a running process was started with, as /proc shows it.
std::vector<std::string> environmentOf(pid_t pid) {
  const std::string text =
      tarnivex::testing::readTextFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    entries.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return entries;
}

pid_t pidOf(const tarnivex::testing::DevStackInfo& info, const std::string& label) {
  for (const auto& process : info.processes) {
    if (process.label == label) {
      return process.pid;
    }
  }
  throw std::runtime_error(label + " is not among the run's processes");
}

class Desktop {
 public:
  explicit Desktop(const DevStack& stack) : stack_(stack), driver_(stack) {}

  GuiDriver& driver() { return driver_; }

  void signInAndRegister() {
    driver_.fill("text", "Nombre de usuario", "demo", kSignInLimit);
    driver_.fill("password text", "Contraseña", "tarnivex-demo");
    driver_.click("push button", "Iniciar sesión");
    driver_.click("push button", "Conectar y registrar", kSignInLimit);
    driver_.waitFor("*", "Conectado", kConnectLimit);
  }

  void disconnect() {
    driver_.click("push button", "Desconectar");
    driver_.waitFor("*", "Listo para conectar", kConnectLimit);
    // The service has answered once the page says so; the interface is
    // gone then too, or the next run would meet it.
    for (int i = 0; i < 200 && serviceInterfaceExists(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (serviceInterfaceExists()) {
      throw std::runtime_error(std::string(kServiceInterface) + " stayed after \"Desconectar\"");
    }
  }

  // A click on "Conectar" on the home page; "Conectado" counts from the
  // toolkit's event for it (atspi_watch), the handshake from the node.
  std::optional<Timing> connectOnce() {
    const GuiDriver::Box button = driver_.waitFor("push button", "Conectar", kConnectLimit);
    const auto watch = startWatch("Conectado");
    const auto start = WallClock::now();
    driver_.clickAt(button.centerX(), button.centerY());
    const std::string line = readLineWithin(watch.out, kConnectLimit);
    const auto handshake = handshakeAfter(start);
    ::close(watch.out);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos || !handshake) {
      return std::nullopt;
    }
    const WallClock::time_point shown(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::nanoseconds(std::stoll(line))));
    // The driver's own look agrees before the next step.
    driver_.waitFor("*", "Conectado", kConnectLimit);
    return Timing{millis(shown - start), millis(*handshake - start)};
  }

  // The home page's memory once it has sat idle, against an empty GTK
  // window of the program's size started the same way: as the desktop's
  // user, with its environment, on its display, in its namespace. The
  // desktop was the first GTK program on this X server, so it probed GL to
  // choose its visuals and keeps Mesa mapped (some 50 MiB); every later
  // GTK program reads the answer off the root window (GDK_VISUALS). So the
  // empty window runs twice: as a later program, and with that answer taken
  // away first, as the first one, like for like with the desktop.
  struct IdleMemory {
    Memory desktop;
    Memory emptyFirst;  // it probed GL too
    Memory emptyLater;  // it read the probe's answer
  };
  IdleMemory idleMemory() {
    std::this_thread::sleep_for(kIdleSettle);
    const pid_t desktop = pidOf(stack_.info(), DevStack::kDesktop);
    const auto product = memoryOf(desktop);
    if (!product) {
      throw std::runtime_error("the desktop ended while its memory was read");
    }
    const Memory later = emptyWindowMemory(desktop);
    // The display admits only holders of the run's cookie.
    tarnivex::testing::runOrThrow({"/usr/bin/env", "XAUTHORITY=" + stack_.info().xauthority,
                                   "/usr/bin/xprop", "-display", stack_.info().display, "-root",
                                   "-remove", "GDK_VISUALS"});
    const Memory first = emptyWindowMemory(desktop);
    return {*product, first, later};
  }

 private:
  Memory emptyWindowMemory(pid_t desktop) {
    const std::vector<std::string> argv = {"/usr/bin/setpriv",
                                           "--reuid=" + std::to_string(stack_.info().desktopUid),
                                           "--regid=" + std::to_string(stack_.info().desktopGid),
                                           "--init-groups",
                                           "--",
                                           TARNIVEX_BENCH_EMPTY_WINDOW,
                                           "380",
                                           "730"};
    std::vector<std::string> args = {"-i"};
    for (const std::string& entry : environmentOf(desktop)) {
      args.push_back(entry);
    }
    for (const std::string& arg : stack_.inAppNamespace(argv)) {
      args.push_back(arg);
    }
    const std::string log = stack_.info().logDir + "/empty-window.log";
    tarnivex::testing::SpawnedProcess empty("/usr/bin/env", args, std::nullopt, log);
    std::this_thread::sleep_for(kIdleSettle);
    // The window's process: env, ip netns exec and setpriv exec it.
    const auto memory = memoryOf(empty.pid());
    if (!memory) {
      throw std::runtime_error("the empty window ended at once:\n" +
                               tarnivex::testing::readTextFile(log));
    }
    return *memory;
  }

  bool serviceInterfaceExists() const {
    return tarnivex::testing::runCommand({"/usr/sbin/ip", "-n", stack_.info().clientNamespace,
                                          "link", "show", "dev", kServiceInterface})
        .ok();
  }

  struct Watch {
    std::unique_ptr<tarnivex::testing::SpawnedProcess> process;
    int out = -1;
  };
  // atspi_watch for `name`, listening once this returns.
  Watch startWatch(const std::string& name) {
    const auto& info = stack_.info();
    const std::vector<std::string> argv = stack_.inAppNamespace(
        {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + info.desktopHome,
         "XDG_RUNTIME_DIR=" + info.desktopRuntimeDir,
         "DBUS_SESSION_BUS_ADDRESS=" + info.sessionBusAddress, "DISPLAY=" + info.display,
         "XAUTHORITY=" + info.desktopXauthority, "GSETTINGS_BACKEND=memory", "/usr/bin/setpriv",
         "--reuid=" + std::to_string(info.desktopUid), "--regid=" + std::to_string(info.desktopGid),
         "--init-groups", "--", TARNIVEX_BENCH_ATSPI_WATCH, name,
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kConnectLimit).count())});
    Watch watch;
    watch.process = std::make_unique<tarnivex::testing::SpawnedProcess>(
        argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), std::nullopt,
        info.logDir + "/atspi-watch.log", &watch.out);
    if (readLineWithin(watch.out, 10s) != "ready") {
      ::close(watch.out);
      throw std::runtime_error("atspi_watch did not start:\n" +
                               tarnivex::testing::readTextFile(info.logDir + "/atspi-watch.log"));
    }
    // The program's bridge hears of a new listener over the bus, a moment
    // after it is registered.
    std::this_thread::sleep_for(kListenerSettle);
    return watch;
  }

  const DevStack& stack_;
  GuiDriver driver_;
};
#endif

std::string unavailableReason() {
  if (std::string reason = tarnivex::testing::NetnsLab::unavailableReason(); !reason.empty()) {
    return reason;
  }
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/x11vnc", "/usr/bin/gnome-keyring-daemon",
                           "/usr/bin/dbus-daemon", "/usr/bin/setpriv"}) {
    if (::access(tool, X_OK) != 0) {
      return std::string(tool) + " is missing";
    }
  }
  return {};
}

void printRow(const char* what, const std::vector<double>& values, const char* tail = "") {
  std::printf("%-44s %9.1f %9.1f  %s\n", what, median(values), worst(values), tail);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool baselineOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--baseline-only") == 0) {
      baselineOnly = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--baseline-only]\n", argv[0]);
      return 2;
    }
  }
  if (runs <= 0) {
    std::fprintf(stderr, "--runs wants a positive number\n");
    return 2;
  }
  // wireguard-go's sockets are named after the interface alone: the run's
  // own folders for them (and for its namespaces' names) keep another stack
  // (the e2e tests', `make run`) from answering at the same paths. First,
  // while this process has one thread.
  if (const std::string why = tarnivex::testing::enterPrivateLabFolders(); !why.empty()) {
    std::fprintf(stderr, "connect_bench: %s\n", why.c_str());
    return 1;
  }
  if (const std::string reason = unavailableReason(); !reason.empty()) {
    std::printf("connect_bench skipped: %s\n", reason.c_str());
    return kSkipped;
  }

  const bool withDesktop =
#ifdef TARNIVEX_BENCH_GUI
      !baselineOnly;
  if (withDesktop) {
    if (const std::string reason = GuiDriver::unavailableReason(); !reason.empty()) {
      std::printf("connect_bench skipped: %s\n", reason.c_str());
      return kSkipped;
    }
  }
#else
      false;
  if (!baselineOnly) {
    std::printf("connect_bench: this tree has no GUI driver; the baseline alone follows\n");
  }
#endif

  DevStackOptions options;
  options.name = kStackName;
  options.sandbox = TARNIVEX_BENCH_STACK_SANDBOX;
  options.serviceBinary = TARNIVEX_BENCH_SERVICE;
  options.servicePolicy = TARNIVEX_BENCH_POLICY;
  options.devstackBinary = TARNIVEX_BENCH_DEVSTACK;
  options.desktopBinary = TARNIVEX_BENCH_DESKTOP;
  // The desktop's client speaks to 127.0.0.1:8080: in a namespace of its
  // own that port is free whatever the machine runs. The baseline alone
  // needs no desktop and takes any free port.
  options.appNamespace = withDesktop;
  options.accessibility = withDesktop;
  options.port = withDesktop ? 8080 : 0;
  // What the programs said, for a run that could not measure.
  options.keepLogsIn = std::string(TARNIVEX_BENCH_STACK_SANDBOX) + "-logs";
  try {
    DevStack stack(options);
    stack.start();
    const auto& info = stack.info();

    std::vector<double> upReturned;
    std::vector<double> upHandshake;
    std::vector<double> shown;
    std::vector<double> productHandshake;
#ifdef TARNIVEX_BENCH_GUI
    std::optional<Desktop::IdleMemory> memory;
#endif
    std::unique_ptr<Baseline> baseline;
    const auto measureBaseline = [&] {
      const auto timing = baseline->measureOnce();
      if (!timing) {
        throw std::runtime_error("awg-quick did not bring the tunnel up:\n" + baseline->log());
      }
      return *timing;
    };

    if (!withDesktop) {
      const int port = std::stoi(info.standInUrl.substr(info.standInUrl.rfind(':') + 1));
      baseline = std::make_unique<Baseline>(options.sandbox, info.clientNamespace,
                                            registeredDeviceProfile("", port));
      measureBaseline();  // unmeasured: the first run loads the tools from disk
      for (int i = 0; i < runs; ++i) {
        const Timing timing = measureBaseline();
        upReturned.push_back(timing.toReply);
        upHandshake.push_back(timing.toHandshake);
      }
    }
#ifdef TARNIVEX_BENCH_GUI
    else {
      Desktop desktop(stack);
      // Signed in, the device registered and connected once: the home page
      // as a person sees it day to day.
      desktop.signInAndRegister();
      // The very profile the desktop handed the service, for the baseline.
      baseline = std::make_unique<Baseline>(
          options.sandbox, info.clientNamespace,
          tarnivex::testing::readTextFile(options.sandbox + "/run/tarnivex/" + kServiceInterface +
                                          ".conf"));
      desktop.disconnect();
      memory = desktop.idleMemory();
      measureBaseline();  // unmeasured: the first run loads the tools from disk
      // In turn, so that a slow spell of the machine falls on both.
      for (int i = 0; i < runs; ++i) {
        const auto connect = desktop.connectOnce();
        if (!connect) {
          throw std::runtime_error(
              "\"Conectar\" did not lead to \"Conectado\" and a handshake "
              "in time; on screen:\n" +
              desktop.driver().tree());
        }
        shown.push_back(connect->toReply);
        productHandshake.push_back(connect->toHandshake);
        desktop.disconnect();
        const Timing timing = measureBaseline();
        upReturned.push_back(timing.toReply);
        upHandshake.push_back(timing.toHandshake);
      }
    }
#endif

    std::printf(
        "connect_bench: %d runs of each, in turn, %ld cores; handshakes as the node's "
        "wireguard-go dates them (ns), noticed within %lld ms\n",
        runs, sysconf(_SC_NPROCESSORS_ONLN), static_cast<long long>(kHandshakePoll.count()));
    std::printf("%-44s %9s %9s\n", "", "median", "worst");
    printRow("awg-quick up: returned (ms)", upReturned);
    printRow("awg-quick up: first handshake on node (ms)", upHandshake);
    if (!withDesktop) {
      return 0;
    }
#ifdef TARNIVEX_BENCH_GUI
    const double baselineMs = median(upHandshake);
    const auto goal = [&](const std::vector<double>& values) {
      static char text[64];
      const double ratio = median(values) / baselineMs;
      std::snprintf(text, sizeof text, "%.2fx  goal <=%.1fx: %s", ratio, kGoalRatio,
                    ratio <= kGoalRatio ? "met" : "MISSED");
      return std::string(text);
    };
    printRow("\"Conectar\" -> \"Conectado\" shown (ms)", shown, goal(shown).c_str());
    printRow("\"Conectar\" -> first handshake on node (ms)", productHandshake,
             goal(productHandshake).c_str());
    std::printf(
        "(ratios against awg-quick up -> first handshake; times from just before the "
        "click, which xdotool makes; \"Conectado\" at the toolkit's accessibility "
        "event for it)\n");
    std::printf("%-44s %9s %9s %9s\n", "home page, idle (MiB)", "desktop", "empty", "ratio");
    const auto memoryRow = [](const char* what, double product, double empty, bool goal) {
      const double ratio = product / empty;
      std::printf("%-44s %9.1f %9.1f %8.2fx  %s\n", what, product, empty, ratio,
                  goal ? (ratio <= 1.5 ? "goal <=1.5x: met" : "goal <=1.5x: MISSED") : "");
    };
    memoryRow("VmRSS, both first on the server (probed GL)", memory->desktop.rssMiB,
              memory->emptyFirst.rssMiB, true);
    memoryRow("Pss, both first on the server", memory->desktop.pssMiB, memory->emptyFirst.pssMiB,
              false);
    memoryRow("VmRSS, the empty window later (no GL)", memory->desktop.rssMiB,
              memory->emptyLater.rssMiB, false);
    memoryRow("Pss, the empty window later", memory->desktop.pssMiB, memory->emptyLater.pssMiB,
              false);
    std::printf(
        "(median of %d readings a second apart, after %lld s idle; the empty window "
        "is a GTK 3 top-level of 380x730 with the desktop's user, environment, display "
        "and namespace)\n",
        kMemoryReadings, static_cast<long long>(kIdleSettle.count()));
#endif
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connect_bench: %s\n", e.what());
    return 1;
  }
}
