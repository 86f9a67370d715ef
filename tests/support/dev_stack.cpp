#include "support/dev_stack.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/awg_stand_ins.h"
#include "support/dev_buses.h"
#include "support/dev_network.h"
#include "support/fake_tools.h"
#include "support/loopback_http.h"
#include "support/port_holder.h"
#include "support/private_bus.h"
#include "support/private_keyring.h"
#include "support/private_run_folders.h"
#include "support/run_command.h"
#include "support/run_record.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/x_authority.h"
#include "support/xvfb.h"

namespace tarnivex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kEnvironment[] = "local";
constexpr char kServiceBusName[] = "com.tarnivex.ClientVpn.local";
constexpr char kTunnelInterface[] = "tarnivex-local0";
constexpr char kStandIn[] = "tarnivex-devstack";

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kKeyring[] = "/usr/bin/gnome-keyring-daemon";
constexpr char kX11vnc[] = "/usr/bin/x11vnc";
constexpr char kXauth[] = "/usr/bin/xauth";
constexpr char kAccessibilityBusLauncher[] = "/usr/libexec/at-spi-bus-launcher";

// Root's programs get the system folders; the user's the ordinary ones.
constexpr char kSystemPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char kUserPath[] = "PATH=/usr/bin:/bin";

// How long each part may take to come up. The service first recovers and
// lists the machine's links; the rest are quick, but a loaded machine (a
// test run beside others) slows each several times over.
constexpr auto kServiceUp = 60s;
constexpr auto kStandInUp = 30s;
constexpr int kKeyringAttempts = 100;  // each probe waits up to 2 s for a reply
constexpr auto kKeyringUp = 45s;
constexpr auto kVncUp = 30s;
constexpr auto kDesktopSettles = 1s;
// How long each part may take to end after SIGTERM before it is killed. The
// service takes its tunnel down first, which runs awg-quick.
constexpr auto kGrace = 5s;
constexpr auto kServiceGrace = 30s;
constexpr auto kPoll = 20ms;

std::chrono::milliseconds graceFor(const std::string& label) {
  return label == DevStack::kService ? kServiceGrace : kGrace;
}

// The stand-in's ids: above every range a distribution or systemd hands to
// accounts, containers or dynamic users (up to 0x6FFFFFFF), below the ids
// that tools read as negative.
constexpr uid_t kStandInIdBase = 1'900'000'000;
constexpr uid_t kStandInIdSpan = 1'000'000;

// setpriv's arguments to run the rest of an argv as `uid`: with the
// account's groups when it has an account, else with none.
std::vector<std::string> asUser(uid_t uid, gid_t gid, bool hasAccount) {
  return {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          hasAccount ? "--init-groups" : "--clear-groups", "--"};
}

// The deepest folder that holds every one of `paths`.
std::string commonFolder(const std::vector<std::string>& paths) {
  std::filesystem::path common;
  bool first = true;
  for (const std::string& path : paths) {
    if (path.empty()) {
      continue;
    }
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    if (first) {
      common = normal;
      first = false;
      continue;
    }
    std::filesystem::path shared;
    for (auto a = common.begin(), b = normal.begin();
         a != common.end() && b != normal.end() && *a == *b; ++a, ++b) {
      shared /= *a;
    }
    common = shared;
  }
  return common.string();
}

// A folder of the run's, made with exactly `mode` and `uid`:`gid` whatever
// the umask of whoever started the run.
void makeFolder(const std::string& folder, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  std::filesystem::create_directories(folder);
  if (::chown(folder.c_str(), uid, gid) != 0 || ::chmod(folder.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set the owner and mode of " + folder + ": " +
                             std::strerror(errno));
  }
}

// A process's command line, its arguments joined by spaces.
std::string describeProcess(pid_t pid) {
  std::string line = readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!line.empty() && line.back() == '\0') {
    line.pop_back();
  }
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// The sandbox is removed with everything in it, and the service's files lie
// there: never one of the machine's own folders.
std::string unsafeSandboxReason(const std::string& sandbox) {
  if (sandbox.empty() || sandbox.front() != '/') {
    return "is not an absolute path";
  }
  const std::string normal = std::filesystem::path(sandbox).lexically_normal().string();
  if (normal == "/" || normal.find("/../") != std::string::npos) {
    return "is not a folder of its own";
  }
  for (const char* top : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot", "/run",
                          "/var", "/proc", "/sys", "/dev", "/home", "/root", "/tmp"}) {
    if (normal == top) {
      return "is a system folder";
    }
  }
  for (const char* top : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot", "/run",
                          "/proc", "/sys", "/dev"}) {
    if (normal.rfind(std::string(top) + "/", 0) == 0) {
      return std::string("lies in ") + top;
    }
  }
  return {};
}

std::string lastLines(const std::string& file, size_t count = 20) {
  const std::string text = fileExists(file) ? readTextFile(file) : "";
  size_t at = text.size();
  for (size_t lines = 0; at > 0 && lines <= count;) {
    --at;
    if (text[at] == '\n' && at + 1 < text.size()) {
      ++lines;
    }
  }
  std::string tail = text.substr(at == 0 ? 0 : at + 1);
  return tail.empty() ? "(" + file + " is empty)" : tail;
}

// Letters and digits, as a VNC viewer's password field takes them; VNC uses
// the first eight characters only.
std::string randomPassword(size_t length) {
  static constexpr char kAlphabet[] =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no 0/O, 1/l/I
  constexpr size_t kSize = sizeof kAlphabet - 1;
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string password;
  while (password.size() < length && random) {
    const auto byte = static_cast<unsigned char>(random.get());
    if (byte < 256 - 256 % kSize) {  // no bias towards the first letters
      password += kAlphabet[byte % kSize];
    }
  }
  if (password.size() < length) {
    throw std::runtime_error("cannot read /dev/urandom");
  }
  return password;
}

bool busNameHasOwner(const std::string& address, const std::string& name) {
  g_autoptr(GDBusConnection) connection = connectToBusAddress(address);
  if (!connection) {
    return false;
  }
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
  }
  return owned;
}

// A process of a killed run: still the one the record names (same start
// time), so it is ended like a running one; otherwise it is long gone.
void endLeftoverProcess(const RecordedProcess& process) {
  if (process.startTime == 0 || processStartTime(process.pid) != process.startTime) {
    return;
  }
  ::kill(process.pid, SIGTERM);
  const auto end = Clock::now() + graceFor(process.label);
  while (processStartTime(process.pid) == process.startTime && Clock::now() < end) {
    std::this_thread::sleep_for(kPoll);
  }
  // Its own process group: whatever it started and left goes too.
  ::kill(-process.pid, SIGKILL);
  if (processStartTime(process.pid) == process.startTime) {
    ::kill(process.pid, SIGKILL);
  }
}

// An X server that was killed leaves its lock file and socket, which would
// keep the display number taken.
void clearDeadDisplay(int display) {
  const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
  if (!fileExists(lock)) {
    return;
  }
  std::istringstream text(readTextFile(lock));
  pid_t pid = 0;
  if (text >> pid && pid > 0 && ::kill(pid, 0) == 0 && processStartTime(pid) != 0) {
    return;  // a live server holds it: not ours any more
  }
  ::unlink(lock.c_str());
  ::unlink(("/tmp/.X11-unix/X" + std::to_string(display)).c_str());
}

}  // namespace

DevStack::DevStack(DevStackOptions options) : options_(std::move(options)) {}

DevStack::~DevStack() {
  stop();
}

void DevStack::say(const std::string& line) const {
  if (options_.progress) {
    options_.progress(line);
  }
}

void DevStack::checkStop() const {
  if (options_.stopRequested && options_.stopRequested()) {
    throw DevStackStopped();
  }
}

std::string DevStack::path(const std::string& name) const {
  return options_.sandbox + "/" + name;
}

std::string DevStack::logPath(const std::string& name) const {
  return info_.logDir + "/" + name;
}

uid_t DevStack::standInId(const std::string& name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const unsigned char c : name) {
    hash = (hash ^ c) * 16777619u;
  }
  return kStandInIdBase + hash % kStandInIdSpan;
}

void DevStack::start() {
  if (::geteuid() != 0) {
    throw std::runtime_error(
        "needs root: it makes network namespaces and runs the tunnel service (use sudo)");
  }
  if (const std::string reason = unsafeSandboxReason(options_.sandbox); !reason.empty()) {
    throw std::runtime_error("the sandbox " + options_.sandbox + " " + reason);
  }
  if (!options_.logDir.empty()) {
    if (const std::string reason = unsafeSandboxReason(options_.logDir); !reason.empty()) {
      throw std::runtime_error("the logs' folder " + options_.logDir + " " + reason);
    }
  }
  std::vector<std::string> needed = {kIp,
                                     "/usr/bin/wg",
                                     "/usr/bin/wg-quick",
                                     "/usr/bin/wireguard-go",
                                     "/dev/net/tun",
                                     "/usr/bin/dbus-daemon",
                                     kKeyring,
                                     kSetpriv,
                                     kDistributionSystemBusConfig,
                                     options_.serviceBinary,
                                     options_.servicePolicy,
                                     options_.devstackBinary,
                                     options_.desktopBinary};
  if (options_.accessibility) {
    needed.push_back(kAccessibilityBusLauncher);
  }
  if (options_.display.empty()) {
    needed.insert(needed.end(), {"/usr/bin/Xvfb", kX11vnc});
  } else {
    needed.push_back(kXauth);
  }
  for (const std::string& file : needed) {
    if (::access(file.c_str(), F_OK) != 0) {
      throw std::runtime_error(file +
                               " is missing (scripts/install-deps installs the tools; the "
                               "build makes the programs)");
    }
  }
  const passwd* user = ::getpwnam(options_.desktopUser.c_str());
  if (user == nullptr) {
    throw std::runtime_error("there is no user " + options_.desktopUser + " to run the desktop");
  }
  if (user->pw_uid == 0) {
    throw std::runtime_error("the desktop runs as an ordinary user, not as root");
  }
  uid_ = user->pw_uid;
  gid_ = user->pw_gid;
  info_.desktopUser = options_.desktopUser;
  info_.desktopUid = uid_;
  info_.desktopGid = gid_;
  info_.desktopHome = path("desktop/home");
  info_.desktopRuntimeDir = path("desktop/runtime");
  info_.logDir = options_.logDir.empty() ? path("logs") : options_.logDir;
  standInUid_ = standInId(options_.name);
  if (const passwd* holder = ::getpwuid(standInUid_)) {
    throw std::runtime_error("uid " + std::to_string(standInUid_) + " belongs to " +
                             holder->pw_name + "; the stand-in needs an id no account holds");
  }
  if (const group* holder = ::getgrgid(standInUid_)) {
    throw std::runtime_error("gid " + std::to_string(standInUid_) + " belongs to " +
                             holder->gr_name + "; the stand-in needs an id no group holds");
  }
  info_.standInUid = standInUid_;
  info_.standInGid = standInUid_;

  // wireguard-go's control sockets are named after the interface alone.
  if (const std::string shared = machineWideWireGuardFolder(); !shared.empty()) {
    throw std::runtime_error(shared +
                             " is the machine's here: the run's WireGuard sockets would meet "
                             "other runs'; start it from a program that gives it folders of its "
                             "own (enterPrivateRunFolders) or from a test under the test guard");
  }
  try {
    waitForMachine();
    std::filesystem::create_directories(std::filesystem::path(options_.sandbox).parent_path());
    // Read first: the cookie file may lie in the closed folder (the home of
    // the person behind sudo) that the way to the build tree covers.
    if (!options_.display.empty() && !options_.xauthority.empty() &&
        fileExists(options_.xauthority)) {
      const CommandOutput cookie =
          runCommand({kXauth, "-f", options_.xauthority, "nextract", "-", options_.display});
      displayCookie_ = cookie.ok() ? cookie.out : "";
    }
    openBuildTree();
    record_ = std::make_unique<RunRecord>(options_.sandbox + ".state");
    info_.recordPath = record_->path();
    cleanUpLeftovers();
    // A namespace of the run's own has the port free by construction.
    if (options_.port != 0 && !options_.appNamespace) {
      if (const std::string holder = loopbackPortHolder(options_.port); !holder.empty()) {
        throw std::runtime_error("127.0.0.1:" + std::to_string(options_.port) + " is taken by " +
                                 holder + ": the stand-in needs it; stop that first");
      }
    }
    prepareSandbox();
    checkStop();
    startNetwork();
    checkStop();
    startSystemBus();
    checkStop();
    startService();
    checkStop();
    startStandIn();
    checkStop();
    startSessionBus();
    checkStop();
    startDisplay();
    checkStop();
    startDesktop();
  } catch (...) {
    stop();
    throw;
  }
}

// Runs of one name share the names of their network namespaces and, for
// `make run`, the stand-in's port: one such run at a time. The lock lives in
// /run/tarnivex-devrun, which each test's guard makes its own, so only
// `make run`s of different checkouts ever wait for each other; the holder
// writes who it is into the lock file for the one that waits. The kernel
// lets go of the lock when the launcher ends, however it ends; its children
// never hold it (close on exec).
void DevStack::waitForMachine() {
  const std::string lockPath = std::string(kDevRunLockFolder) + "/" + options_.name + ".lock";
  std::error_code ec;
  std::filesystem::create_directories(kDevRunLockFolder, ec);
  machineLock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (machineLock_ < 0) {
    throw std::runtime_error("cannot open " + lockPath + ": " + std::strerror(errno));
  }
  const auto end = Clock::now() + options_.machineWait;
  bool said = false;
  while (::flock(machineLock_, LOCK_EX | LOCK_NB) != 0) {
    if (!said) {
      std::string holder = readTextFile(lockPath);
      while (!holder.empty() && holder.back() == '\n') {
        holder.pop_back();
      }
      say("another run of " + options_.name + " is up (" +
          (holder.empty() ? std::string("its launcher is still starting") : holder) +
          "): waiting for it to end");
      said = true;
    }
    if (Clock::now() > end) {
      throw std::runtime_error("another run of " + options_.name + " kept " + lockPath + " for " +
                               std::to_string(options_.machineWait.count() / 1000) +
                               " s: stop it first");
    }
    checkStop();
    std::this_thread::sleep_for(100ms);
  }
  std::error_code cwdError;
  const std::string holder =
      "pid " + std::to_string(::getpid()) + ", " + describeProcess(::getpid()) + ", in " +
      std::filesystem::current_path(cwdError).string() + ", sandbox " + options_.sandbox + "\n";
  if (::ftruncate(machineLock_, 0) != 0 ||
      ::pwrite(machineLock_, holder.data(), holder.size(), 0) < 0) {
    say("cannot write who holds " + lockPath + ": " + std::strerror(errno));
  }
}

// wireguard-go removes its control socket when it ends on its own, not when
// it is killed with its namespace: a socket of our devices that no longer
// answers is a file this run (or a killed one) left. A killed wireguard-go
// may still be closing its tunnel device, which can take a while, and
// answers until then: each socket gets a few seconds to fall silent.
void DevStack::removeDeadDeviceSockets() {
  const auto end = Clock::now() + 5s;
  for (const char* device : {DevNetwork::kNodeInterface, kTunnelInterface}) {
    const std::string socketPath = std::string("/run/wireguard/") + device + ".sock";
    while (true) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        break;
      }
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
      const bool answers =
          ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      const int error = errno;
      ::close(fd);
      if (!answers) {
        if (error == ECONNREFUSED) {
          ::unlink(socketPath.c_str());
        }
        break;
      }
      if (Clock::now() > end) {
        say("the control socket " + socketPath + " still answers: left as it is");
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
}

// The run's unprivileged users start programs of the build tree and reach
// folders in its sandbox; a checkout in a closed folder (root's home, a
// mode-0700 one) keeps them out unless this run's mount namespace opens a
// way. The build tree here is the folder that holds everything the run
// names, so nothing the run uses is hidden by the covering.
void DevStack::openBuildTree() {
  const std::string tree =
      commonFolder({options_.sandbox, options_.logDir, options_.keepLogsIn, options_.serviceBinary,
                    options_.servicePolicy, options_.devstackBinary, options_.desktopBinary});
  std::string covered;
  if (const std::string why = openWayTo(tree, &covered); !why.empty()) {
    throw std::runtime_error("cannot let the run's users reach " + tree + ": " + why);
  }
  info_.coveredFolder = covered;
  if (!covered.empty()) {
    say(covered + " is closed to other users: in this run's mount namespace it leads to " + tree +
        " alone");
  }
}

void DevStack::cleanUpLeftovers() {
  const RunRecord::Leftovers& left = record_->leftovers();
  if (!left.empty()) {
    say("cleaning up after a run that did not stop (" + record_->path() + ")");
    for (auto it = left.processes.rbegin(); it != left.processes.rend(); ++it) {
      if (it->startTime != 0 && processStartTime(it->pid) == it->startTime) {
        say("  ending " + it->label + " (pid " + std::to_string(it->pid) + ")");
      }
      endLeftoverProcess(*it);
    }
    for (const std::string& ns : left.namespaces) {
      if (DevNetwork::namespaceExists(ns)) {
        say("  removing network namespace " + ns);
      }
      DevNetwork::destroyNamespace(ns);
    }
    for (const int display : left.displays) {
      clearDeadDisplay(display);
    }
    removeDeadDeviceSockets();
  }
  // The names are this run's own: namespaces of them without a record were
  // left by a run whose record went missing.
  for (const std::string& ns :
       {options_.name + "-client", options_.name + "-node", options_.name + "-app"}) {
    if (DevNetwork::namespaceExists(ns)) {
      say("  removing network namespace " + ns + ", left without a record");
      DevNetwork::destroyNamespace(ns);
    }
  }
  removeTree(options_.sandbox);
  record_->clear();
}

void DevStack::prepareSandbox() {
  // Others pass through to what is theirs (see dev_stack.h); they list
  // nothing.
  makeFolder(options_.sandbox, 0711);
  // Temporary files of the helpers (Xvfb's log, the node's key) stay in the
  // sandbox, so that they go with it even after a kill.
  makeFolder(path("tmp"), 0700);
  ::setenv("TMPDIR", path("tmp").c_str(), 1);
  // Root's alone: what the programs say is no business of the run's other
  // users. A folder outside the sandbox holds the last run's logs only.
  if (!options_.logDir.empty()) {
    removeTree(options_.logDir);
  }
  makeFolder(info_.logDir, 0700);
  // The desktop reaches both buses' sockets here.
  makeFolder(path("buses"), 0711);
  makeFolder(path("run"), 0755);

  // pkcheck allows, resolvectl records; awg-quick, amneziawg-go and awg are
  // the real WireGuard tools. The fake `ip` the fake tools bring stays
  // unused: the service of this build runs the real one.
  const FakeTools tools(options_.sandbox);
  installTunnelStandIns(tools, kEnvironment);

  // One folder per unprivileged user. The desktop's user owns its home and
  // runtime folder, as in a session.
  makeFolder(path("desktop"), 0700, uid_, gid_);
  makeFolder(info_.desktopHome, 0700, uid_, gid_);
  makeFolder(info_.desktopRuntimeDir, 0700, uid_, gid_);
  makeFolder(path("stand-in"), 0700, standInUid_, standInUid_);
}

DevStack::Running& DevStack::spawn(const std::string& label, const std::vector<std::string>& argv,
                                   const std::vector<std::string>& environment,
                                   const std::string& log, int* stdoutFd,
                                   const std::string& stdinPath) {
  auto running = std::make_unique<Running>();
  running->label = label;
  running->process = std::make_unique<SpawnedProcess>(
      argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), environment,
      logPath(log), stdoutFd, stdinPath);
  if (stdoutFd) {
    running->stdoutFd = *stdoutFd;
  }
  Running& result = *running;
  running_.push_back(std::move(running));
  record_->addProcess(result.process->pid(), label);
  info_.processes.push_back({label, result.process->pid()});
  undo_.push_back([this, &result] {
    if (result.process && result.process->running()) {
      say("stopping " + result.label + " (pid " + std::to_string(result.process->pid()) + ")");
      result.process->signal(SIGTERM);
      if (!result.process->waitForExit(graceFor(result.label))) {
        say("  " + result.label + " did not end in time: killed");
      }
    }
    result.process.reset();
    if (result.stdoutFd >= 0) {
      ::close(result.stdoutFd);
      result.stdoutFd = -1;
    }
  });
  return result;
}

void DevStack::startNetwork() {
  // The node's device belongs to the stand-in, which adds and removes its
  // peers as devices come and go (see DevNetwork).
  network_ = std::make_unique<DevNetwork>(
      options_.name, [this](const std::string& ns) { record_->addNamespace(ns); },
      options_.appNamespace, standInUid_);
  undo_.push_back([this] {
    say("removing network namespaces " + network_->clientNamespace() + " and " +
        network_->nodeNamespace() +
        (network_->appNamespace().empty() ? "" : " and " + network_->appNamespace()));
    network_.reset();
  });
  info_.appNamespace = network_->appNamespace();
  if (!info_.appNamespace.empty()) {
    say("started network namespace " + info_.appNamespace + " (loopback only) for the stand-in " +
        "and the desktop");
  }
  info_.clientNamespace = network_->clientNamespace();
  info_.nodeNamespace = network_->nodeNamespace();
  info_.nodeInterface = DevNetwork::kNodeInterface;
  info_.tunnelInterface = kTunnelInterface;
  info_.nodeEndpoint = network_->endpoint();
  say("started network namespaces " + info_.clientNamespace + " and " + info_.nodeNamespace +
      " (node " + DevNetwork::kNodeTunnelAddress + " on " + info_.nodeInterface + ", endpoint " +
      info_.nodeEndpoint + ")");
}

// A private dbus-daemon with `config`, recorded and undone like every
// other process; its address.
std::string DevStack::startBus(const std::string& label, const std::string& kind,
                               const std::string& config,
                               const std::vector<std::string>& environment,
                               const std::string& log) {
  std::string address;
  auto daemon = startDbusDaemon(config, environment, logPath(log), &address);
  auto running = std::make_unique<Running>();
  running->label = label;
  running->process = std::move(daemon);
  Running& bus = *running;
  running_.push_back(std::move(running));
  record_->addProcess(bus.process->pid(), bus.label);
  info_.processes.push_back({bus.label, bus.process->pid()});
  undo_.push_back([this, &bus, kind] {
    say("stopping the private " + kind + " bus (pid " + std::to_string(bus.process->pid()) + ")");
    bus.process->signal(SIGTERM);
    bus.process->waitForExit(kGrace);
    bus.process.reset();
  });
  return address;
}

void DevStack::startSystemBus() {
  const std::string config = path("buses/system.conf");
  writeTextFile(config, systemBusConfig(readTextFile(kDistributionSystemBusConfig),
                                        path("buses/system_bus_socket"), options_.servicePolicy));
  const std::string address =
      startBus("system dbus-daemon", "system", config, {kSystemPath}, "system-bus.log");
  info_.systemBusAddress = address;
  say("started a private system bus at " + address + " (the distribution's policy and " +
      options_.servicePolicy + ")");
}

void DevStack::startService() {
  // Runs once the service has ended: a service that ends on SIGTERM takes
  // its tunnel down itself; the namespace would hide it if it did not.
  undo_.push_back([this] {
    const bool left =
        runCommand({kIp, "-n", info_.clientNamespace, "link", "show", "dev", kTunnelInterface})
            .ok();
    say(left ? std::string("tarnivex-vpnd left ") + kTunnelInterface +
                   " behind; it goes with the namespace"
             : "tarnivex-vpnd took its tunnel down (no " + std::string(kTunnelInterface) + ")");
  });
  const std::string log = "tarnivex-vpnd.log";
  Running& service =
      spawn(kService, {kIp, "netns", "exec", info_.clientNamespace, options_.serviceBinary},
            {kSystemPath, "DBUS_SYSTEM_BUS_ADDRESS=" + info_.systemBusAddress}, log);
  const auto end = Clock::now() + kServiceUp;
  while (!busNameHasOwner(info_.systemBusAddress, kServiceBusName)) {
    if (!service.process->running()) {
      throw std::runtime_error("tarnivex-vpnd ended before it took its bus name:\n" +
                               lastLines(logPath(log)));
    }
    if (Clock::now() > end) {
      throw std::runtime_error("tarnivex-vpnd did not take its bus name in time:\n" +
                               lastLines(logPath(log)));
    }
    checkStop();
    std::this_thread::sleep_for(kPoll);
  }
  info_.serviceBusName = kServiceBusName;
  say("started tarnivex-vpnd in " + info_.clientNamespace + " (pid " +
      std::to_string(service.process->pid()) + "), owning " + kServiceBusName);
}

void DevStack::startStandIn() {
  requireRunnable(options_.devstackBinary, "the stand-in", asUser(standInUid_, standInUid_, false));
  const std::string log = "tarnivex-devstack.log";
  int out = -1;
  // Unprivileged, it needs no network namespace for `wg`: wg finds a
  // userspace device by its control socket.
  std::vector<std::string> argv = asUser(standInUid_, standInUid_, false);
  argv.insert(argv.end(), {options_.devstackBinary, "--port=" + std::to_string(options_.port),
                           std::string("--node-interface=") + DevNetwork::kNodeInterface,
                           "--server-public-key=" + network_->nodePublicKey(),
                           "--endpoint=" + info_.nodeEndpoint});
  Running& standIn =
      spawn(kStandIn, inAppNamespace(argv),
            {kUserPath, "HOME=" + path("stand-in"), "TMPDIR=" + path("stand-in")}, log, &out);
  // Its first line is its address, printed once it accepts connections.
  info_.standInUrl = readLineWithin(out, kStandInUp);
  if (info_.standInUrl.empty()) {
    throw std::runtime_error("the provider stand-in did not start:\n" + lastLines(logPath(log)));
  }
  say("started the provider stand-in at " + info_.standInUrl + " (pid " +
      std::to_string(standIn.process->pid()) + ", uid " + std::to_string(standInUid_) + ")" +
      (info_.appNamespace.empty() ? "" : " in " + info_.appNamespace));
}

void DevStack::startSessionBus() {
  const std::string config = path("buses/session.conf");
  std::string serviceDir;
  std::vector<std::string> busEnvironment = {kUserPath};
  if (options_.accessibility) {
    // The one service the bus can start: the accessibility bus's launcher,
    // which runs as the bus's user and keeps its socket in the session's
    // runtime folder. GTK asks for it (org.a11y.Bus) as the desktop starts.
    serviceDir = path("buses/services");
    std::filesystem::create_directories(serviceDir);
    writeTextFile(serviceDir + "/org.a11y.Bus.service",
                  std::string("[D-BUS Service]\nName=org.a11y.Bus\nExec=") +
                      kAccessibilityBusLauncher + "\n");
    busEnvironment.insert(busEnvironment.end(), {"HOME=" + info_.desktopHome,
                                                 "XDG_RUNTIME_DIR=" + info_.desktopRuntimeDir,
                                                 "GSETTINGS_BACKEND=memory"});
  }
  writeTextFile(
      config, sessionBusConfig(path("buses/session_bus_socket"), options_.desktopUser, serviceDir));
  const std::string address =
      startBus("session dbus-daemon", "session", config, busEnvironment, "session-bus.log");
  info_.sessionBusAddress = address;

  // Nothing secret: the keyring only needs a password to create and unlock
  // its login collection. It reads it from standard input to the end.
  const std::string password = path("keyring-password");
  writeTextFile(password, "throwaway-" + randomPassword(16), 0600);
  const std::string log = "gnome-keyring.log";
  std::vector<std::string> keyringArgv = asUser(uid_, gid_, true);
  keyringArgv.insert(keyringArgv.end(),
                     {kKeyring, "--foreground", "--unlock", "--components=secrets"});
  Running& keyring =
      spawn("gnome-keyring-daemon", keyringArgv,
            {kUserPath, "HOME=" + info_.desktopHome, "XDG_RUNTIME_DIR=" + info_.desktopRuntimeDir,
             "DBUS_SESSION_BUS_ADDRESS=" + address},
            log, nullptr, password);
  const auto end = Clock::now() + kKeyringUp;
  for (int attempt = 0; !defaultCollectionResolves(address); ++attempt) {
    if (!keyring.process->running()) {
      throw std::runtime_error("gnome-keyring-daemon ended at once:\n" + lastLines(logPath(log)));
    }
    if (attempt >= kKeyringAttempts || Clock::now() > end) {
      throw std::runtime_error("gnome-keyring-daemon gave no default collection in time:\n" +
                               lastLines(logPath(log)));
    }
    checkStop();
    std::this_thread::sleep_for(50ms);
  }
  say("started a private session bus at " + address + " with gnome-keyring (pid " +
      std::to_string(keyring.process->pid()) + "), both as " + options_.desktopUser);
}

void DevStack::startDisplay() {
  if (!options_.display.empty()) {
    info_.display = options_.display;
    // The desktop runs as another user than the one who owns the display's
    // cookie file: it gets a copy of the one cookie it needs.
    if (!displayCookie_.empty()) {
      runOrThrow({kXauth, "-f", path("desktop/xauthority"), "nmerge", "-"}, displayCookie_);
      if (::chown(path("desktop/xauthority").c_str(), uid_, gid_) != 0) {
        throw std::runtime_error("cannot hand the display's cookie to " + options_.desktopUser);
      }
      info_.desktopXauthority = path("desktop/xauthority");
    }
    say("the desktop goes on display " + info_.display);
    return;
  }

  // The run's own cookie, before the server that reads it starts: root's
  // file for Xvfb and x11vnc, and the desktop's user's own copy.
  {
    const XCookie cookie = XCookie::generate();
    cookie.writeTo(path("xauthority"), 0, 0);
    cookie.writeTo(path("desktop/xauthority"), uid_, gid_);
  }
  info_.xauthority = path("xauthority");
  info_.desktopXauthority = path("desktop/xauthority");
  xvfb_ = std::make_unique<Xvfb>(info_.xauthority);
  record_->addProcess(xvfb_->pid(), "Xvfb");
  info_.processes.push_back({"Xvfb", xvfb_->pid()});
  info_.display = xvfb_->display();
  record_->addDisplay(std::stoi(info_.display.substr(1)));
  undo_.push_back([this] {
    say("stopping Xvfb (pid " + std::to_string(xvfb_->pid()) + ")");
    xvfb_.reset();
  });
  say("started Xvfb on " + info_.display + " (pid " + std::to_string(xvfb_->pid()) +
      "), open only to holders of the run's cookie");

  // x11vnc reads the password and removes the file ("rm:"), and writes
  // "PORT=<n>" to the flag file once it listens.
  info_.vncPassword = randomPassword(8);
  writeTextFile(path("vnc-password"), info_.vncPassword + "\n", 0600);
  const std::string flag = path("vnc-port");
  const std::string log = "x11vnc.log";
  Running& vnc = spawn("x11vnc",
                       {kX11vnc, "-display", info_.display, "-localhost", "-noipv6", "-passwdfile",
                        "rm:" + path("vnc-password"), "-forever", "-shared", "-flag", flag},
                       {kUserPath, "XAUTHORITY=" + info_.xauthority}, log);
  const auto end = Clock::now() + kVncUp;
  while (true) {
    const std::string text = fileExists(flag) ? readTextFile(flag) : "";
    if (text.rfind("PORT=", 0) == 0 && text.back() == '\n') {
      info_.vncPort = std::stoi(text.substr(5));
      break;
    }
    if (!vnc.process->running() || Clock::now() > end) {
      throw std::runtime_error("x11vnc did not start:\n" + lastLines(logPath(log)));
    }
    checkStop();
    std::this_thread::sleep_for(kPoll);
  }
  say("started x11vnc on 127.0.0.1:" + std::to_string(info_.vncPort) + " (pid " +
      std::to_string(vnc.process->pid()) + ")");
}

// A program of the build tree that `who` (run by the setpriv prefix
// `runAs`) must be able to run: the way to the build tree is open (see
// openBuildTree), but the tree's own folders and files keep the modes the
// build gave them.
void DevStack::requireRunnable(const std::string& program, const std::string& who,
                               const std::vector<std::string>& runAs) const {
  std::vector<std::string> probe = runAs;
  probe.insert(probe.end(), {"/usr/bin/test", "-x", program});
  if (!runCommand(probe).ok()) {
    throw std::runtime_error(who + " cannot run " + program +
                             ": the build tree's folders and programs must be open to other users "
                             "(a build made under umask 077 is not)");
  }
}

void DevStack::startDesktop() {
  requireRunnable(options_.desktopBinary, options_.desktopUser, asUser(uid_, gid_, true));
  const char* lang = std::getenv("LANG");
  std::vector<std::string> environment = {
      kUserPath,
      "HOME=" + info_.desktopHome,
      "USER=" + options_.desktopUser,
      "LOGNAME=" + options_.desktopUser,
      "XDG_RUNTIME_DIR=" + info_.desktopRuntimeDir,
      "DISPLAY=" + info_.display,
      "DBUS_SESSION_BUS_ADDRESS=" + info_.sessionBusAddress,
      "DBUS_SYSTEM_BUS_ADDRESS=" + info_.systemBusAddress,
      std::string("LANG=") + (lang && *lang ? lang : "C.UTF-8"),
      "GDK_BACKEND=x11",
      // The private session bus has no dconf to start: without this GTK
      // would only warn.
      "GSETTINGS_BACKEND=memory",
  };
  if (!options_.accessibility) {
    // Nor an accessibility bus, which GTK would otherwise warn about.
    environment.push_back("NO_AT_BRIDGE=1");
  }
  environment.insert(environment.end(), options_.desktopEnvironment.begin(),
                     options_.desktopEnvironment.end());
  if (!info_.desktopXauthority.empty()) {
    environment.push_back("XAUTHORITY=" + info_.desktopXauthority);
  }
  std::vector<std::string> argv = asUser(uid_, gid_, true);
  argv.push_back(options_.desktopBinary);
  const std::string log = "tarnivex-desktop.log";
  Running& desktop = spawn(kDesktop, inAppNamespace(argv), environment, log);
  // A desktop that cannot open its display or load its client ends at once.
  const auto end = Clock::now() + kDesktopSettles;
  while (Clock::now() < end) {
    if (!desktop.process->running()) {
      throw std::runtime_error("tarnivex-desktop ended at once:\n" + lastLines(logPath(log)));
    }
    std::this_thread::sleep_for(kPoll);
  }
  say("started tarnivex-desktop as " + options_.desktopUser + " on " + info_.display + " (pid " +
      std::to_string(desktop.process->pid()) + ")" +
      (info_.appNamespace.empty() ? "" : " in " + info_.appNamespace) +
      (options_.accessibility ? ", its widgets shown over AT-SPI" : ""));
}

std::string DevStack::endedProcess() {
  for (const auto& running : running_) {
    if (running->process && !running->process->running()) {
      return running->label;
    }
  }
  return {};
}

void DevStack::stop() {
  for (auto step = undo_.rbegin(); step != undo_.rend(); ++step) {
    try {
      (*step)();
    } catch (const std::exception& e) {
      say(std::string("while stopping: ") + e.what());
    }
  }
  undo_.clear();
  running_.clear();
  xvfb_.reset();
  network_.reset();
  removeDeadDeviceSockets();
  if (record_) {
    if (!options_.keepLogsIn.empty() && fileExists(info_.logDir)) {
      std::error_code ec;
      std::filesystem::create_directories(options_.keepLogsIn, ec);
      std::filesystem::copy(info_.logDir, options_.keepLogsIn,
                            std::filesystem::copy_options::recursive |
                                std::filesystem::copy_options::overwrite_existing,
                            ec);
    }
    removeTree(options_.sandbox);
    record_->remove();
    record_.reset();
  }
  if (machineLock_ >= 0) {
    ::close(machineLock_);
    machineLock_ = -1;
  }
}

std::vector<std::string> DevStack::inAppNamespace(const std::vector<std::string>& argv) const {
  if (info_.appNamespace.empty()) {
    return argv;
  }
  std::vector<std::string> result = {kIp, "netns", "exec", info_.appNamespace};
  result.insert(result.end(), argv.begin(), argv.end());
  return result;
}

DevStack::HttpReply DevStack::standInRequest(const std::string& method, const std::string& target,
                                             const std::string& body) const {
  const size_t colon = info_.standInUrl.rfind(':');
  if (colon == std::string::npos) {
    return {};
  }
  const int port = std::atoi(info_.standInUrl.c_str() + colon + 1);
  return loopbackHttpRequest(info_.appNamespace, port, method, target, {}, body);
}

}  // namespace tarnivex::testing
