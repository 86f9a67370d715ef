// The launcher behind `make run`, as a program: everything it starts is gone
// after Ctrl-C, what a killed launcher left is ended by the next run, and a
// taken port stops it before it starts anything. The program is the tests'
// variant: namespaces, sandbox and service of its own, never `make run`'s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dev_network.h"
#include "support/loopback_http.h"
#include "support/netns_lab.h"
#include "support/port_holder.h"
#include "support/run_command.h"
#include "support/run_record.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = TARNIVEX_DEVRUN_PROGRAM;
constexpr char kSandbox[] = TARNIVEX_DEVRUN_SANDBOX;
constexpr char kName[] = TARNIVEX_DEVRUN_NAME;
constexpr char kReady[] = "Ctrl-C, SIGTERM or closing the window stops everything.";

// Start-up includes Xvfb, a keyring and the service's first look at the
// links; the stop includes the service's own teardown.
constexpr auto kStartLimit = 90s;
constexpr auto kStopLimit = 90s;

std::string recordPath() {
  return std::string(kSandbox) + ".state";
}

// The tests' environment without a display: the launcher starts its own.
std::vector<std::string> launcherEnvironment() {
  std::vector<std::string> result;
  for (const std::string& entry : environmentWith({})) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "DISPLAY" && name != "XAUTHORITY" && name != "WAYLAND_DISPLAY") {
      result.push_back(entry);
    }
  }
  return result;
}

// The launcher with its standard output read line by line.
class Launcher {
 public:
  explicit Launcher(const std::vector<std::string>& args) {
    process_ = std::make_unique<SpawnedProcess>(kProgram, args, launcherEnvironment(),
                                                logs_ / "stderr", &out_);
  }
  // A test that failed half way still stops the run the way a person
  // would, so that the next test starts clean; killed only if it hangs.
  ~Launcher() {
    if (process_->running()) {
      process_->signal(SIGINT);
      process_->waitForExit(kStopLimit);
    }
    process_.reset();
    ::close(out_);
  }

  // Reads until a line holds `text`, the output ends or `limit` passes.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{out_, POLLIN, 0};
      char buffer[4096];
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        return false;
      }
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // The exit status once it ended within `limit`, reading the rest of its
  // output; -1 when it did not end in time or did not exit normally.
  int waitForExit(std::chrono::milliseconds limit) {
    waitFor("\x01 never printed", limit);
    const auto status = process_->waitForExit(1s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  void signal(int signo) { process_->signal(signo); }
  std::string output() const { return output_; }
  std::string errors() const { return readTextFile(logs_ / "stderr"); }
  std::string transcript() const { return "stdout:\n" + output_ + "\nstderr:\n" + errors(); }

 private:
  TempDir logs_;
  std::unique_ptr<SpawnedProcess> process_;
  int out_ = -1;
  std::string output_;
};

std::string netnsLink(const std::string& file) {
  std::error_code ec;
  return std::filesystem::read_symlink(file, ec).string();
}

// What a running launcher has started, as its record and the namespaces'
// identities say, so that it can be looked for once it should be gone.
struct Footprint {
  RunRecord::Leftovers record;
  std::set<std::string> namespaceIds;  // "net:[inode]" as /proc/<pid>/ns/net shows

  static Footprint take() {
    Footprint footprint{RunRecord::read(recordPath()), {}};
    for (const std::string& ns : footprint.record.namespaces) {
      struct stat st {};
      if (::stat(("/run/netns/" + ns).c_str(), &st) == 0) {
        footprint.namespaceIds.insert("net:[" + std::to_string(st.st_ino) + "]");
      }
    }
    return footprint;
  }
  std::map<std::string, pid_t> pids() const {
    std::map<std::string, pid_t> result;
    for (const auto& process : record.processes) {
      result[process.label] = process.pid;
    }
    return result;
  }
};

// Everything of `footprint` that is still there, one line each.
std::vector<std::string> leftoversOf(const Footprint& footprint) {
  std::vector<std::string> left;
  for (const auto& process : footprint.record.processes) {
    if (process.startTime != 0 && processStartTime(process.pid) == process.startTime) {
      left.push_back("process " + process.label + " (pid " + std::to_string(process.pid) + ")");
    }
  }
  for (const std::string& ns : footprint.record.namespaces) {
    if (DevNetwork::namespaceExists(ns)) {
      left.push_back("namespace " + ns);
    }
  }
  // A process left in a namespace keeps it, and its interfaces, alive after
  // its name is gone. The kernel hands a freed namespace's number to the
  // next one made: a number that a namespace of these names holds now is
  // the next run's (a surviving namespace of ours would have kept that run
  // from making its own, and is reported above by name).
  std::set<std::string> nowNamed;
  for (const std::string& ns : footprint.record.namespaces) {
    struct stat st {};
    if (::stat(("/run/netns/" + ns).c_str(), &st) == 0) {
      nowNamed.insert("net:[" + std::to_string(st.st_ino) + "]");
    }
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    const std::string id = netnsLink(entry.path() / "ns/net");
    if (pid.find_first_not_of("0123456789") == std::string::npos &&
        footprint.namespaceIds.count(id) && !nowNamed.count(id)) {
      left.push_back("process " + pid + " in one of the run's namespaces");
    }
  }
  // Another test's X server may take the display number once ours is gone:
  // only a lock naming our server, or a socket without any lock, is ours.
  const auto pids = footprint.pids();
  for (const int display : footprint.record.displays) {
    const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    const std::string holder = fileExists(lock) ? readTextFile(lock) : "";
    if (pids.count("Xvfb") && !holder.empty() && std::stoi(holder) == pids.at("Xvfb")) {
      left.push_back("file " + lock);
    } else if (holder.empty() && fileExists(socket)) {
      left.push_back("file " + socket);
    }
  }
  // wireguard-go's control sockets are not listed: they live in a tmpfs of
  // the launcher's own mount namespace and go with its last process.
  for (const std::string& file : {std::string(kSandbox), recordPath()}) {
    if (fileExists(file)) {
      left.push_back("file " + file);
    }
  }
  return left;
}

struct HttpAnswer {
  int status = 0;
  nlohmann::json body = nlohmann::json::object();
};

// One request to the stand-in as the client sends it; the answer is read to
// the connection's end, within a few seconds.
HttpAnswer request(int port, const std::string& method, const std::string& target,
                   const std::string& token = "", const std::string& body = "") {
  std::vector<std::string> headers = {"X-Tarnivex-Client: linux"};
  if (!token.empty()) {
    headers.push_back("Authorization: Bearer " + token);
  }
  const LoopbackHttpReply reply = loopbackHttpRequest("", port, method, target, headers, body);
  HttpAnswer answer{reply.status, nlohmann::json::parse(reply.body, nullptr, false)};
  if (!answer.body.is_object()) {
    answer.body = nlohmann::json::object();
  }
  return answer;
}

// A device of `demo`, ACTIVE on the stand-in, as the profile the desktop
// would hand the service for it; otherwise what went wrong.
std::string activeDeviceProfile(int port) {
  const HttpAnswer login = request(port, "POST", "/v1/auth/login", "",
                                   R"({"username":"demo","password":"tarnivex-demo"})");
  if (login.status != 200) {
    return "login answered " + std::to_string(login.status);
  }
  const std::string token = login.body.value("accessToken", "");
  const WgKeys keys = generateWgKeys();
  const HttpAnswer added =
      request(port, "POST", "/v1/devices", token,
              nlohmann::json{{"name", "devrun test"}, {"publicKey", keys.publicKey}}.dump());
  if (added.status != 201) {
    return "registration answered " + std::to_string(added.status);
  }
  HttpAnswer device{0, nlohmann::json::object()};
  for (int attempt = 0; attempt < 100 && device.body.value("state", "") != "ACTIVE"; ++attempt) {
    std::this_thread::sleep_for(100ms);
    device = request(port, "GET", "/v1/devices/" + added.body.value("id", ""), token);
  }
  if (!device.body.contains("tunnel")) {
    return "the device did not become ACTIVE: " + device.body.dump();
  }
  const auto& tunnel = device.body["tunnel"];
  std::string profile = "[Interface]\nPrivateKey = " + keys.privateKey +
                        "\nAddress = " + tunnel.value("address", "") + "\n";
  for (const auto& [key, value] : tunnel["awgParameters"].items()) {
    profile += key + " = " + std::to_string(value.get<int>()) + "\n";
  }
  return profile + "\n[Peer]\nPublicKey = " + tunnel.value("serverPublicKey", "") +
         "\nEndpoint = " + tunnel.value("endpoint", "") +
         "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
}

// The stand-in's port, from the line the launcher printed when it started it.
int standInPort(const std::string& output) {
  const std::string marker = "started the provider stand-in at http://127.0.0.1:";
  const size_t at = output.find(marker);
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + marker.size()));
}

std::string missingTool() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/x11vnc", "/usr/bin/gnome-keyring-daemon",
                           "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/setpriv"}) {
    if (::access(tool, X_OK) != 0) {
      return std::string(tool) + " is missing";
    }
  }
  return {};
}

struct DevrunLauncher : ::testing::Test {
  void SetUp() override {
    std::string reason = NetnsLab::unavailableReason();
    if (reason.empty()) {
      reason = missingTool();
    }
    if (!reason.empty()) {
      GTEST_SKIP() << "launcher tests skipped: " << reason;
    }
  }

  // Starts the launcher and waits until it says everything is up.
  std::unique_ptr<Launcher> startRun() {
    auto launcher = std::make_unique<Launcher>(std::vector<std::string>{"--port=0"});
    EXPECT_TRUE(launcher->waitFor(kReady, kStartLimit)) << launcher->transcript();
    return launcher;
  }

  void stopWithSigint(Launcher& launcher) {
    launcher.signal(SIGINT);
    EXPECT_EQ(launcher.waitForExit(kStopLimit), 0) << launcher.transcript();
  }
};

TEST_F(DevrunLauncher, SigintStopsEverythingItStartedAndLeavesNothing) {
  auto launcher = startRun();
  ASSERT_FALSE(HasFailure());
  const Footprint footprint = Footprint::take();
  const auto pids = footprint.pids();
  for (const char* label :
       {"system dbus-daemon", "tarnivex-vpnd", "tarnivex-devstack", "session dbus-daemon",
        "gnome-keyring-daemon", "Xvfb", "x11vnc", "tarnivex-desktop"}) {
    EXPECT_TRUE(pids.count(label)) << label << " is not in the record\n" << launcher->transcript();
  }
  EXPECT_THAT(footprint.record.namespaces,
              ::testing::ElementsAre(std::string(kName) + "-client", std::string(kName) + "-node"));
  ASSERT_EQ(footprint.namespaceIds.size(), 2u);

  // The service runs in the client's namespace; the desktop as an ordinary
  // user, whom the private system bus lets call the service but, with the
  // distribution's default-deny policy kept, not own a name.
  struct stat clientNs {};
  ASSERT_EQ(::stat(("/run/netns/" + std::string(kName) + "-client").c_str(), &clientNs), 0);
  EXPECT_EQ(netnsLink("/proc/" + std::to_string(pids.at("tarnivex-vpnd")) + "/ns/net"),
            "net:[" + std::to_string(clientNs.st_ino) + "]");
  struct stat desktop {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pids.at("tarnivex-desktop"))).c_str(), &desktop), 0);
  EXPECT_NE(desktop.st_uid, 0u);
  const std::string bus =
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + std::string(kSandbox) + "/buses/system_bus_socket";
  auto asDesktopUser = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     bus,
                                     "/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(desktop.st_uid),
                                     "--regid=" + std::to_string(desktop.st_gid),
                                     "--clear-groups",
                                     "/usr/bin/dbus-send",
                                     "--system",
                                     "--print-reply",
                                     "--reply-timeout=60000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  };
  const CommandOutput own = asDesktopUser({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.RequestName",
                                           "string:com.tarnivex.ClientVpn.local", "uint32:4"});
  EXPECT_FALSE(own.ok());
  EXPECT_THAT(own.err, HasSubstr("AccessDenied"));

  // The stand-in makes a device's key a peer of the node, and the service,
  // called as the desktop calls it, carries packets to the node.
  const int port = standInPort(launcher->output());
  ASSERT_NE(port, 0) << launcher->output();
  const std::string profile = activeDeviceProfile(port);
  ASSERT_EQ(profile.rfind("[Interface]", 0), 0u) << profile;
  const CommandOutput started =
      asDesktopUser({"--dest=com.tarnivex.ClientVpn.local", "/com/tarnivex/ClientVpn",
                     "com.tarnivex.ClientVpn1.StartTunnel", "string:local", "string:" + profile,
                     "string:10.66.0.1"});
  EXPECT_THAT(started.out, HasSubstr("CONNECTED")) << started.err;
  // The first packet waits for the handshake; a few tries at most.
  bool pinged = false;
  for (int attempt = 0; attempt < 3 && !pinged; ++attempt) {
    pinged = runCommand(NetnsLab::inNamespace(footprint.record.namespaces.at(0),
                                              {"/usr/bin/ping", "-c", "1", "-W", "3", "10.66.0.1"}))
                 .ok();
  }
  EXPECT_TRUE(pinged) << "no answer from the node through the tunnel";

  stopWithSigint(*launcher);
  EXPECT_THAT(launcher->output(), HasSubstr("tarnivex-vpnd took its tunnel down"));
  EXPECT_THAT(leftoversOf(footprint), IsEmpty()) << launcher->transcript();
}

TEST_F(DevrunLauncher, NextRunEndsWhatAKilledRunLeft) {
  auto first = startRun();
  ASSERT_FALSE(HasFailure());
  const Footprint killed = Footprint::take();
  first->signal(SIGKILL);
  ASSERT_EQ(first->waitForExit(10s), -1);  // killed, not exited
  // Without the launcher its children live on: the next run has work to do.
  ASSERT_THAT(leftoversOf(killed), ::testing::Contains(HasSubstr("tarnivex-vpnd")));
  ASSERT_TRUE(DevNetwork::namespaceExists(killed.record.namespaces.at(0)));

  auto second = startRun();
  ASSERT_FALSE(HasFailure());
  EXPECT_THAT(second->output(), HasSubstr("cleaning up after a run that did not stop"));
  EXPECT_THAT(leftoversOf(killed), ::testing::Each(::testing::Not(HasSubstr("process"))))
      << "the second run kept a process of the first";
  const Footprint running = Footprint::take();
  stopWithSigint(*second);
  EXPECT_THAT(leftoversOf(killed), IsEmpty()) << second->transcript();
  EXPECT_THAT(leftoversOf(running), IsEmpty()) << second->transcript();
}

TEST_F(DevrunLauncher, TakenPortStopsItBeforeAnythingStartsNamingTheHolder) {
  // A stand-in left from another run holds the port.
  int out = -1;
  TempDir logs;
  SpawnedProcess holder(TARNIVEX_DEVSTACK_PROGRAM, {"--port=0"}, std::nullopt, logs / "holder",
                        &out);
  std::string url;
  char c = 0;
  pollfd p{out, POLLIN, 0};
  while (url.size() < 64 && ::poll(&p, 1, 10'000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') {
    url += c;
  }
  ::close(out);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const std::string port = url.substr(url.rfind(':') + 1);

  Launcher launcher({"--port=" + port});
  EXPECT_EQ(launcher.waitForExit(kStopLimit), 1) << launcher.transcript();
  EXPECT_THAT(launcher.errors(),
              HasSubstr("127.0.0.1:" + port + " is taken by tarnivex-devstack (pid " +
                        std::to_string(holder.pid()) + ")"));
  EXPECT_TRUE(holder.running()) << "the launcher ended the port's holder";
  EXPECT_FALSE(loopbackPortHolder(std::stoi(port)).empty());
  EXPECT_THAT(launcher.output(), ::testing::Not(HasSubstr("started")));
  for (const std::string& ns : {std::string(kName) + "-client", std::string(kName) + "-node"}) {
    EXPECT_FALSE(DevNetwork::namespaceExists(ns)) << ns;
  }
  EXPECT_FALSE(fileExists(kSandbox));
  EXPECT_FALSE(fileExists(recordPath()));
}

}  // namespace
}  // namespace tarnivex::testing
