// The launcher behind `make run`, as a program: everything it starts is gone
// after Ctrl-C, what a killed launcher left is ended by the next run, and a
// taken port stops it before it starts anything; the node answers only
// through the tunnel; a checkout in a closed folder runs each unprivileged
// user in a folder of its own; the summary says what a person needs and the
// logs outlive the run. The program is the tests' variant: namespaces,
// sandbox and service of its own, never `make run`'s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dev_network.h"
#include "support/dev_stack.h"
#include "support/loopback_http.h"
#include "support/netns_lab.h"
#include "support/port_holder.h"
#include "support/private_run_folders.h"
#include "support/run_command.h"
#include "support/run_record.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/x_authority.h"

namespace tarnivex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = TARNIVEX_DEVRUN_PROGRAM;
constexpr char kSandbox[] = TARNIVEX_DEVRUN_SANDBOX;
constexpr char kName[] = TARNIVEX_DEVRUN_NAME;
constexpr char kLogs[] = TARNIVEX_DEVRUN_LOGS;
constexpr char kReady[] = "Ctrl-C, SIGTERM or closing the window stops everything.";

// Start-up includes Xvfb, a keyring and the service's first look at the
// links; the stop includes the service's own teardown.
constexpr auto kStartLimit = 90s;
constexpr auto kStopLimit = 90s;

std::string recordPath() {
  return std::string(kSandbox) + ".state";
}

// The tests' environment without a display (the launcher starts its own)
// and as from a root shell, whoever ran the tests through sudo; plus `extra`.
std::vector<std::string> launcherEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (const std::string& entry : environmentWith({})) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "DISPLAY" && name != "XAUTHORITY" && name != "WAYLAND_DISPLAY" &&
        name.rfind("SUDO_", 0) != 0) {
      result.push_back(entry);
    }
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// The launcher with its standard output read line by line.
class Launcher {
 public:
  explicit Launcher(const std::vector<std::string>& args,
                    const std::vector<std::string>& environment = {}) {
    process_ = std::make_unique<SpawnedProcess>(kProgram, args, launcherEnvironment(environment),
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

struct ProcessIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The real uid and gid of a running process, from /proc.
ProcessIds idsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  ProcessIds ids;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      ids.uid = static_cast<uid_t>(std::stoul(line.substr(4)));
    } else if (line.rfind("Gid:", 0) == 0) {
      ids.gid = static_cast<gid_t>(std::stoul(line.substr(4)));
    }
  }
  return ids;
}

struct FolderLook {
  uid_t owner;
  gid_t group;
  int mode;
  bool operator==(const FolderLook&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FolderLook& look) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", look.mode);
  return out << look.owner << ":" << look.group << " " << mode;
}

FolderLook lookOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {0, 0, -1};
  }
  return {st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777)};
}

// Pings the node's tunnel address from the client's namespace; the first
// packet through a new tunnel may wait for the handshake: a few tries.
bool nodeAnswers(const std::string& clientNamespace, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (runCommand(NetnsLab::inNamespace(clientNamespace, {"/usr/bin/ping", "-c", "1", "-W", "2",
                                                           DevNetwork::kNodeTunnelAddress}))
            .ok()) {
      return true;
    }
  }
  return false;
}

// The word that follows the first `marker` in `text`, up to a space or the
// line's end.
std::string wordAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  const size_t start = at + marker.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

// The stand-in's port, from the line the launcher printed when it started it.
int standInPort(const std::string& output) {
  const std::string marker = "started the provider stand-in at http://127.0.0.1:";
  const size_t at = output.find(marker);
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + marker.size()));
}

std::string missingTool() {
  for (const char* tool :
       {"/usr/bin/Xvfb", "/usr/bin/x11vnc", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-daemon",
        "/usr/bin/dbus-send", "/usr/bin/setpriv", "/usr/bin/xdpyinfo"}) {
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
  // Inside the run's mount namespace, where the bus socket is reachable even
  // when the checkout lies in a folder other users cannot enter.
  auto asDesktopUser = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "/usr/bin/nsenter",
        "--mount=/proc/" + std::to_string(pids.at("tarnivex-desktop")) + "/ns/mnt",
        "/usr/bin/env",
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
  // The client's default route leads to the node, but the node's tunnel
  // address answers only through the tunnel.
  const std::string client = footprint.record.namespaces.at(0);
  EXPECT_FALSE(nodeAnswers(client, 1)) << "the node answered without a tunnel";
  const CommandOutput started =
      asDesktopUser({"--dest=com.tarnivex.ClientVpn.local", "/com/tarnivex/ClientVpn",
                     "com.tarnivex.ClientVpn1.StartTunnel", "string:local", "string:" + profile,
                     "string:10.66.0.1"});
  EXPECT_THAT(started.out, HasSubstr("CONNECTED")) << started.err;
  EXPECT_TRUE(nodeAnswers(client, 3)) << "no answer from the node through the tunnel";
  EXPECT_THAT(runCommand(NetnsLab::inNamespace(client, {"/usr/sbin/ip", "route", "get",
                                                        DevNetwork::kNodeTunnelAddress}))
                  .out,
              HasSubstr("dev tarnivex-local0"));
  const CommandOutput stopped =
      asDesktopUser({"--dest=com.tarnivex.ClientVpn.local", "/com/tarnivex/ClientVpn",
                     "com.tarnivex.ClientVpn1.StopTunnel", "string:local"});
  EXPECT_THAT(stopped.out, HasSubstr("DISCONNECTED")) << stopped.err;
  EXPECT_FALSE(nodeAnswers(client, 1)) << "the node still answers once the tunnel is down";

  stopWithSigint(*launcher);
  EXPECT_THAT(launcher->output(), HasSubstr("tarnivex-vpnd took its tunnel down"));
  EXPECT_THAT(leftoversOf(footprint), IsEmpty()) << launcher->transcript();
}

// The run's X server admits only clients that present the run's cookie:
// root with its file, the desktop's user with its copy. Without it, with an
// empty file or with another cookie it refuses them, root too; no other
// user can read the desktop's copy, and no log shows the cookie.
TEST_F(DevrunLauncher, DisplayAdmitsOnlyHoldersOfTheRunsCookie) {
  auto launcher = startRun();
  ASSERT_FALSE(HasFailure());
  const std::string display = wordAfter(launcher->output(), "started Xvfb on ");
  ASSERT_EQ(display.rfind(':', 0), 0u) << launcher->output();
  const auto pids = Footprint::take().pids();
  ASSERT_TRUE(pids.count("tarnivex-desktop")) << launcher->transcript();

  const ProcessIds root{0, 0};
  const ProcessIds desktop = idsOf(pids.at("tarnivex-desktop"));
  const ProcessIds standIn{DevStack::standInId(kName), DevStack::standInId(kName)};
  const std::string runs = std::string(kSandbox) + "/xauthority";
  const std::string desktops = std::string(kSandbox) + "/desktop/xauthority";
  const TempDir files;
  writeTextFile(files / "empty", "", 0600);
  XCookie::generate().writeTo(files / "another", 0, 0);
  // What the X library prints when the server refuses a client.
  const std::string noCookie = "Authorization required";
  const std::string wrongCookie = "Invalid MIT-MAGIC-COOKIE-1 key";
  struct Case {
    const char* who;
    ProcessIds as;
    std::string xauthority;  // empty: none, and no HOME to find one in
    std::string refusal;     // empty: admitted
  };
  for (const Case& c :
       {Case{"root with the run's cookie file", root, runs, ""},
        Case{"the desktop's user with its copy", desktop, desktops, ""},
        Case{"the desktop's user without a cookie", desktop, "", noCookie},
        Case{"root with an empty cookie file", root, files / "empty", noCookie},
        Case{"root with another cookie", root, files / "another", wrongCookie},
        Case{"the stand-in's user with the desktop's copy", standIn, desktops, noCookie}}) {
    SCOPED_TRACE(c.who);
    // In the run's mount namespace, where the sandbox is reachable even
    // when the checkout lies in a folder other users cannot enter.
    std::vector<std::string> argv = {
        "/usr/bin/nsenter",
        "--mount=/proc/" + std::to_string(pids.at("tarnivex-desktop")) + "/ns/mnt", "/usr/bin/env",
        "-i", "PATH=/usr/bin:/bin"};
    if (!c.xauthority.empty()) {
      argv.push_back("XAUTHORITY=" + c.xauthority);
    }
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(c.as.uid),
                             "--regid=" + std::to_string(c.as.gid), "--clear-groups",
                             "/usr/bin/xdpyinfo", "-display", display});
    const CommandOutput seen = runCommand(argv);
    if (c.refusal.empty()) {
      EXPECT_TRUE(seen.ok()) << seen.describe();
      EXPECT_THAT(seen.out, HasSubstr("name of display:    " + display));
    } else {
      EXPECT_FALSE(seen.ok()) << seen.describe();
      EXPECT_THAT(seen.err, HasSubstr(c.refusal));
    }
  }

  // The cookie is a secret: in no form does it show in what the launcher
  // printed or in the logs it keeps. (Only its place is told on a failure.)
  const std::optional<XCookie> cookie = XCookie::readFrom(runs, display);
  ASSERT_TRUE(cookie.has_value());
  const std::string raw(reinterpret_cast<const char*>(cookie->data()), cookie->size());
  std::string lower, upper;
  for (const unsigned char byte : raw) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    lower += digits;
    std::snprintf(digits, sizeof digits, "%02X", byte);
    upper += digits;
  }
  stopWithSigint(*launcher);
  std::map<std::string, std::string> texts = {{"the launcher's output", launcher->transcript()}};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kLogs, ec)) {
    texts[entry.path().string()] = readTextFile(entry.path().string());
  }
  EXPECT_GT(texts.size(), 1u) << "no logs in " << kLogs;
  for (const auto& [where, text] : texts) {
    for (const std::string& form : {raw, lower, upper}) {
      EXPECT_EQ(text.find(form), std::string::npos) << "the cookie shows in " << where;
    }
  }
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

// What a checkout in root's home or in a mode-0700 folder looks like to the
// launcher, in this test's mount namespace only: the folder above the build
// tree is closed to other users (a tmpfs of mode 0700 that holds the build
// tree alone, bound from the disk). Gone with the object.
class ClosedFolderAboveBuildTree {
 public:
  ClosedFolderAboveBuildTree() {
    const std::filesystem::path tree = std::filesystem::path(kSandbox).parent_path();
    closed_ = tree.parent_path().string();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      why_ = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
      return;
    }
    // Opened in the new namespace: a bind takes its source from there.
    const int original = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original < 0 ||
        ::mount("tmpfs", closed_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=64k") !=
            0 ||
        ::mkdir(tree.c_str(), 0755) != 0 ||
        ::mount(("/proc/self/fd/" + std::to_string(original)).c_str(), tree.c_str(), nullptr,
                MS_BIND | MS_REC, nullptr) != 0) {
      why_ = std::string("cannot close ") + closed_ + ": " + std::strerror(errno);
    }
    if (original >= 0) {
      ::close(original);
    }
  }
  ~ClosedFolderAboveBuildTree() { ::umount2(closed_.c_str(), MNT_DETACH); }
  ClosedFolderAboveBuildTree(const ClosedFolderAboveBuildTree&) = delete;
  ClosedFolderAboveBuildTree& operator=(const ClosedFolderAboveBuildTree&) = delete;

  const std::string& folder() const { return closed_; }
  // Empty once the folder is closed.
  const std::string& failure() const { return why_; }

 private:
  std::string closed_;
  std::string why_;
};

TEST_F(DevrunLauncher, CheckoutInAClosedFolderRunsEachUserInAFolderOfItsOwn) {
  ClosedFolderAboveBuildTree closed;
  ASSERT_EQ(closed.failure(), "");
  ASSERT_EQ(fileMode(closed.folder()), 0700);
  // The clone itself may lie in a closed folder higher up (a mode-0700
  // temporary folder, root's home): the launcher opens the topmost one.
  const std::filesystem::path tree = std::filesystem::path(kSandbox).parent_path();
  std::filesystem::path topmost;
  ASSERT_TRUE(topmostClosedFolderAbove(tree, &topmost));
  ASSERT_FALSE(topmost.empty());
  const std::string stepBelow = tree.lexically_relative(topmost).begin()->string();
  auto launcher = startRun();
  ASSERT_FALSE(HasFailure());
  EXPECT_THAT(launcher->output(), HasSubstr(topmost.string() +
                                            " is closed to other users: in this run's mount "
                                            "namespace it leads to " +
                                            tree.string() + " alone"));
  const auto pids = Footprint::take().pids();
  ASSERT_TRUE(pids.count("tarnivex-desktop") && pids.count("tarnivex-devstack"))
      << launcher->transcript();

  // The desktop runs as its user, the stand-in as an id of its own that no
  // account holds; each owns its folder in a sandbox that is root's, and
  // the logs and the display's cookie are root's alone but for the
  // desktop's user's own copy.
  const ProcessIds desktop = idsOf(pids.at("tarnivex-desktop"));
  const ProcessIds standIn = idsOf(pids.at("tarnivex-devstack"));
  EXPECT_NE(desktop.uid, 0u);
  EXPECT_EQ(standIn.uid, DevStack::standInId(kName));
  EXPECT_EQ(standIn.gid, DevStack::standInId(kName));
  EXPECT_EQ(::getpwuid(standIn.uid), nullptr);
  struct Case {
    std::string path;
    FolderLook look;
  };
  for (const Case& c :
       {Case{kSandbox, {0, 0, 0711}},
        Case{std::string(kSandbox) + "/desktop", {desktop.uid, desktop.gid, 0700}},
        Case{std::string(kSandbox) + "/desktop/runtime", {desktop.uid, desktop.gid, 0700}},
        Case{std::string(kSandbox) + "/stand-in", {standIn.uid, standIn.gid, 0700}},
        Case{std::string(kSandbox) + "/buses", {0, 0, 0711}}, Case{kLogs, {0, 0, 0700}},
        Case{std::string(kSandbox) + "/xauthority", {0, 0, 0600}},
        Case{std::string(kSandbox) + "/desktop/xauthority", {desktop.uid, desktop.gid, 0600}}}) {
    EXPECT_EQ(lookOf(c.path), c.look) << c.path;
  }
  // The node's device is the stand-in's: unprivileged, it makes a device's
  // key a peer of the node.
  const int port = standInPort(launcher->output());
  ASSERT_NE(port, 0) << launcher->output();
  const std::string profile = activeDeviceProfile(port);
  EXPECT_EQ(profile.rfind("[Interface]", 0), 0u) << profile;

  // In the run's mount namespace the closed folder leads to the build tree
  // and shows nothing else.
  std::set<std::string> seen;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pids.at("tarnivex-desktop")) + "/root" + topmost.string(),
           ec)) {
    seen.insert(entry.path().filename());
  }
  EXPECT_EQ(seen, std::set<std::string>{stepBelow});
  stopWithSigint(*launcher);
}

// The summary names the display, the VNC port and the cookie X clients
// need, a tunnel check and the kept logs; its commands start with sudo only for a person who came
// through sudo. The logs stay, root's alone, until the next run replaces
// them.
TEST_F(DevrunLauncher, SummaryFitsWhoRanItAndTheLogsOutliveTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string prefix;
  };
  const std::string marker = std::string(kLogs) + "/from-an-earlier-run";
  for (const Case& c : {Case{"root shell", {}, ""},
                        Case{"through sudo", {"SUDO_USER=nobody", "SUDO_UID=65534"}, "sudo "}}) {
    SCOPED_TRACE(c.name);
    Launcher launcher({"--port=0"}, c.environment);
    ASSERT_TRUE(launcher.waitFor(kReady, kStartLimit)) << launcher.transcript();
    EXPECT_FALSE(fileExists(marker)) << "the logs of an earlier run are still there";
    const std::string out = launcher.output();
    const std::string display = wordAfter(out, "started Xvfb on ");
    ASSERT_EQ(display.rfind(':', 0), 0u) << out;
    EXPECT_THAT(out, HasSubstr("  Display:      " + display +
                               " (this run's own X server), "
                               "shown over VNC on 127.0.0.1:"));
    const std::string client = std::string(kName) + "-client";
    for (const std::string& command :
         {"ip netns exec " + client + " ping -c 3 10.66.0.1",
          "ip netns exec " + client + " ip route get 10.66.0.1   (dev tarnivex-local0)",
          std::string("nsenter --mount=/proc/"),
          "env XAUTHORITY=" + std::string(kSandbox) + "/xauthority xwininfo -display " + display}) {
      EXPECT_THAT(out, HasSubstr("                " + c.prefix + command));
    }
    if (c.prefix.empty()) {
      EXPECT_THAT(out, ::testing::Not(HasSubstr("sudo")));
    }
    EXPECT_THAT(out, HasSubstr("  Logs:         " + std::string(kLogs) + "\n"));

    launcher.signal(SIGINT);
    ASSERT_EQ(launcher.waitForExit(kStopLimit), 0) << launcher.transcript();
    EXPECT_EQ(lookOf(kLogs), (FolderLook{0, 0, 0700}));
    for (const char* log : {"tarnivex-vpnd.log", "tarnivex-devstack.log", "system-bus.log"}) {
      EXPECT_TRUE(fileExists(std::string(kLogs) + "/" + log)) << log;
    }
    EXPECT_THAT(readTextFile(std::string(kLogs) + "/tarnivex-devstack.log"),
                HasSubstr("listening on http://127.0.0.1:"));
    writeTextFile(marker, "");
  }
  removeTree(marker);
}

}  // namespace
}  // namespace tarnivex::testing
