// The whole product on one machine, for `make run`, the end-to-end tests and
// the benchmarks: the service of the `local` build in a network namespace of
// its own with the real `ip` and a real tunnel to a wireguard-go node, a
// private system bus with the distribution's default-deny policy and the
// service's policy file, the provider stand-in on 127.0.0.1, a private
// session bus with gnome-keyring, and the desktop program as an ordinary
// user on a given display or on an Xvfb of the run's, shown over VNC.
//
// Everything lives in a sandbox folder the run owns (the service of such a
// build has its tools and runtime directory there) and is written down in a
// record beside it before or as it starts, so that a run that was killed is
// cleaned up by the next one. Nothing of the machine's is used: not its
// buses, keyring, systemd, /etc, /run/tarnivex or /usr/lib/tarnivex.
//
// Who may reach what: the sandbox is root's, and others may only pass
// through it (mode 0711) to the few things meant for them: the bus sockets,
// the service's tools, and one folder per unprivileged user, "desktop" (the
// desktop's user: its HOME, XDG_RUNTIME_DIR and display cookie) and
// "stand-in". The provider stand-in runs as a uid and gid of its own that no
// account holds (standInId()); it reaches the node's WireGuard device
// through the device's control socket, which is handed to it. The run's own
// X server admits only clients that present its cookie, made afresh for
// each run (support/x_authority.h): Xvfb and x11vnc read root's file of it,
// "xauthority" (mode 0600), and the desktop's user its own copy in its
// folder; no other user can watch the display or type into it. The logs are
// root's alone. When the build tree lies in a folder other users cannot
// enter, the run's mount namespace gets a way down to the build tree alone
// (openWayTo in support/private_run_folders.h); the checkout on disk is left
// as it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace tarnivex::testing {

class DevNetwork;
class RunRecord;
class SpawnedProcess;
class Xvfb;

struct DevStackOptions {
  // Namespaces are "<name>-client" and "<name>-node": `make run` and the
  // tests use different names so that neither ever ends the other's.
  std::string name;
  // Removed with everything in it at the end. Its layout is the fake tools'
  // (bin/pkcheck, bin/resolvectl, tools/<env>/bin, run/tarnivex), the paths
  // the service binary was built with. The record is "<sandbox>.state".
  std::string sandbox;
  // Where the programs' logs go. Empty: "logs" in the sandbox, removed with
  // it. Otherwise the folder is emptied when the run starts and kept when it
  // stops, for a person to read after the run.
  std::string logDir;
  std::string serviceBinary;  // built for `local`, with the sandbox's paths
  std::string servicePolicy;  // the D-Bus policy file generated for it
  std::string devstackBinary;
  std::string desktopBinary;
  // The stand-in's port on 127.0.0.1; 0 lets it pick a free one.
  int port = 8080;
  // The desktop's X display; empty starts an Xvfb of the run's, which
  // admits only holders of the run's cookie, and x11vnc on 127.0.0.1 with a
  // one-time password.
  std::string display;
  // Where the display's cookie may be found (empty: none needed).
  std::string xauthority;
  // The account the desktop, its session bus and its keyring run as.
  std::string desktopUser = "nobody";
  // Runs the stand-in and the desktop in a network namespace of their own,
  // "<name>-app", with only its loopback: the stand-in's port is then never
  // the machine's. The buses and the X server are reached over filesystem
  // sockets, which every namespace sees.
  bool appNamespace = false;
  // Lets the desktop's toolkit show its widgets over AT-SPI: the session bus
  // can start the accessibility bus (at-spi2-core's launcher, which runs its
  // own bus as the desktop's user), and the desktop loads the bridge.
  bool accessibility = false;
  // Added to the desktop's environment, e.g. a sanitizer runtime's options.
  std::vector<std::string> desktopEnvironment;
  // When set, the logs folder is copied there by stop(), before the sandbox
  // goes, so that a test can read what the programs said at their end.
  std::string keepLogsIn;
  // How long start() waits for another run of the same name to end (its
  // namespaces have the same names; see waitForMachine). The WireGuard
  // devices' control sockets are the process's own: start() refuses to run
  // in a process whose /run/wireguard is the machine's (see
  // support/private_run_folders.h).
  std::chrono::milliseconds machineWait = std::chrono::minutes(10);
  // Asked between steps and while waiting: true ends the start early.
  std::function<bool()> stopRequested;
  // One line per step, for a person to read.
  std::function<void(const std::string&)> progress;
};

// Thrown by start() when stopRequested() said so.
struct DevStackStopped : std::runtime_error {
  DevStackStopped() : std::runtime_error("stopped before everything was up") {}
};

// What a started run offers, for the launcher's summary and for tests.
struct DevStackInfo {
  std::string clientNamespace;
  std::string nodeNamespace;
  std::string appNamespace;  // empty: the stand-in and desktop share ours
  std::string nodeInterface;
  std::string nodeEndpoint;
  std::string tunnelInterface;  // the service's, in the client's namespace
  std::string systemBusAddress;
  std::string sessionBusAddress;
  std::string serviceBusName;
  std::string standInUrl;
  std::string display;
  // The cookie file of the run's own X server, root's alone (mode 0600);
  // empty on a given display.
  std::string xauthority;
  // The desktop's user's own copy of the display's cookie (mode 0600), the
  // desktop's XAUTHORITY; empty when the display needs none.
  std::string desktopXauthority;
  int vncPort = 0;  // 0: no VNC server, the desktop is on a given display
  std::string vncPassword;
  std::string desktopUser;
  uid_t desktopUid = 0;
  gid_t desktopGid = 0;
  std::string desktopHome;        // HOME and XDG_RUNTIME_DIR of the desktop's
  std::string desktopRuntimeDir;  // session, owned by its user
  uid_t standInUid = 0;
  gid_t standInGid = 0;
  // The folder above the build tree that the run's mount namespace covers
  // with a way down to the build tree (see openWayTo); empty when every
  // folder above was open to other users.
  std::string coveredFolder;
  std::string logDir;
  std::string recordPath;
  struct Process {
    std::string label;
    pid_t pid;
  };
  std::vector<Process> processes;  // in the order they were started
};

class DevStack {
 public:
  // Labels of the processes, as they appear in the record and in endedProcess().
  static constexpr char kDesktop[] = "tarnivex-desktop";
  static constexpr char kService[] = "tarnivex-vpnd";

  // The uid and gid the provider stand-in of the run `name` runs as: one of
  // the run's own, from a range no distribution hands out, that needs no
  // account (start() refuses it when one holds it).
  static uid_t standInId(const std::string& name);

  explicit DevStack(DevStackOptions options);
  // stop().
  ~DevStack();
  DevStack(const DevStack&) = delete;
  DevStack& operator=(const DevStack&) = delete;

  // Cleans up after a killed run, then starts everything in order. Sets
  // this process's TMPDIR to a folder of the sandbox. Throws (with what was
  // started stopped again) when a step fails or a stop is requested.
  void start();
  // Stops everything in the reverse order, then removes the sandbox and the
  // record. Safe to call more than once.
  void stop();

  // The label of a started process that has ended on its own, e.g.
  // kDesktop when its window was closed; empty while all run.
  std::string endedProcess();

  const DevStackInfo& info() const { return info_; }

  // `argv` run in the app namespace when the run has one, else as it is.
  std::vector<std::string> inAppNamespace(const std::vector<std::string>& argv) const;

  using HttpReply = LoopbackHttpReply;
  // One request to the stand-in from where the desktop runs, e.g. to its
  // control surface; `body` goes as JSON when not empty. A few seconds at
  // most.
  HttpReply standInRequest(const std::string& method, const std::string& target,
                           const std::string& body = "") const;

 private:
  struct Running {
    std::string label;
    std::unique_ptr<SpawnedProcess> process;
    int stdoutFd = -1;
  };
  void waitForMachine();
  void openBuildTree();
  void cleanUpLeftovers();
  void removeDeadDeviceSockets();
  void prepareSandbox();
  void startNetwork();
  std::string startBus(const std::string& label, const std::string& kind, const std::string& config,
                       const std::vector<std::string>& environment, const std::string& log);
  void startSystemBus();
  void startService();
  void startStandIn();
  void startSessionBus();
  void startDisplay();
  void startDesktop();
  void requireRunnable(const std::string& program, const std::string& who,
                       const std::vector<std::string>& runAs) const;
  Running& spawn(const std::string& label, const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment, const std::string& log,
                 int* stdoutFd = nullptr, const std::string& stdinPath = "");
  void checkStop() const;
  void say(const std::string& line) const;
  std::string path(const std::string& name) const;
  std::string logPath(const std::string& name) const;

  DevStackOptions options_;
  DevStackInfo info_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  uid_t standInUid_ = 0;
  std::string displayCookie_;  // xauth's form of the given display's cookie
  int machineLock_ = -1;
  std::unique_ptr<RunRecord> record_;
  std::unique_ptr<DevNetwork> network_;
  std::unique_ptr<Xvfb> xvfb_;
  std::vector<std::unique_ptr<Running>> running_;
  // Teardown steps, run from the back: each undoes one start step.
  std::vector<std::function<void()>> undo_;
};

}  // namespace tarnivex::testing
