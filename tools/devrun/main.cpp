// tarnivex-devrun: the program behind `make run`. Starts the whole product on
// this machine (see support/dev_stack.h), says what it started and how to use
// it, and stops everything in the reverse order on Ctrl-C, SIGTERM, SIGHUP or
// when the desktop's window is closed. Its build names the programs, the
// sandbox and the namespaces it uses; it reads no configuration.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/dev_network.h"
#include "support/dev_stack.h"
#include "support/private_run_folders.h"

#if !defined(TARNIVEX_DEVRUN_NAME) || !defined(TARNIVEX_DEVRUN_SANDBOX) ||     \
    !defined(TARNIVEX_DEVRUN_SERVICE) || !defined(TARNIVEX_DEVRUN_POLICY) ||   \
    !defined(TARNIVEX_DEVRUN_DEVSTACK) || !defined(TARNIVEX_DEVRUN_DESKTOP) || \
    !defined(TARNIVEX_DEVRUN_PORT) || !defined(TARNIVEX_DEVRUN_LOGS)
#error "the build must name the run's namespaces, sandbox, logs, programs and port"
#endif

namespace {

using tarnivex::testing::DevNetwork;
using tarnivex::testing::DevStack;
using tarnivex::testing::DevStackInfo;
using tarnivex::testing::DevStackOptions;
using tarnivex::testing::DevStackStopped;
using tarnivex::testing::enterPrivateRunFolders;
using tarnivex::testing::wireGuardSocketFolders;

volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int signo) {
  stopSignal = signo;
}

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signo, &action, nullptr);
  }
  // A closed terminal must not end the run halfway through its teardown.
  std::signal(SIGPIPE, SIG_IGN);
}

void say(const std::string& line) {
  std::printf("tarnivex-devrun: %s\n", line.c_str());
  std::fflush(stdout);
}

// The desktop runs as the person who started the run through sudo, so that
// it shows on their display with their cookie; otherwise as nobody.
std::string desktopUser() {
  const char* sudoUser = std::getenv("SUDO_USER");
  if (sudoUser && *sudoUser && std::string(sudoUser) != "root") {
    if (const passwd* user = ::getpwnam(sudoUser); user && user->pw_uid != 0) {
      return sudoUser;
    }
  }
  return "nobody";
}

// The display's cookie: XAUTHORITY, else ~/.Xauthority of the desktop's user
// or of whoever runs this.
std::string xauthority(const std::string& user) {
  if (const char* file = std::getenv("XAUTHORITY"); file && *file) {
    return file;
  }
  if (const passwd* entry = ::getpwnam(user.c_str()); entry && entry->pw_dir) {
    const std::string file = std::string(entry->pw_dir) + "/.Xauthority";
    if (::access(file.c_str(), R_OK) == 0) {
      return file;
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.Xauthority";
  }
  return {};
}

// The commands the summary suggests need root: a person who came through
// sudo types them with it; a root shell (where sudo may not even exist)
// without.
std::string rootPrefix() {
  const char* sudoUser = std::getenv("SUDO_USER");
  return sudoUser && *sudoUser && std::string(sudoUser) != "root" ? "sudo " : "";
}

std::string summary(const DevStackInfo& info, pid_t launcher, const std::string& root) {
  const std::string inClient = root + "ip netns exec " + info.clientNamespace + " ";
  std::string text =
      "\n"
      "Everything is up. The desktop (user " +
      info.desktopUser + ") talks to the provider stand-in at " + info.standInUrl +
      "\n"
      "and to tarnivex-vpnd over the private system bus; the tunnel runs in namespace " +
      info.clientNamespace +
      ".\n"
      "\n";
  if (info.vncPort != 0) {
    const std::string port = std::to_string(info.vncPort);
    text += "  Display:      " + info.display +
            " (this run's own X server), shown over VNC on 127.0.0.1:" + port +
            "\n"
            "  View:         a VNC viewer on 127.0.0.1:" +
            port + " (e.g. vncviewer 127.0.0.1::" + port + "), one-time password " +
            info.vncPassword +
            "\n"
            "                from another machine: ssh -L " +
            port + ":127.0.0.1:" + port +
            " <this machine>, then the same on your side\n"
            "  X clients:    the display admits only holders of this run's cookie, e.g.\n"
            "                " +
            root + "env XAUTHORITY=" + info.xauthority + " xwininfo -display " + info.display +
            " -root -tree\n";
  } else {
    text += "  Display:      " + info.display + " (the window shows there)\n";
  }
  text +=
      "  Sign in:      demo / tarnivex-demo (access, three devices). Also demo_lleno (device\n"
      "                limit reached), demo_espera (no access until granted), demo_staff\n"
      "                (answers a challenge), demo_mixto (two roles); or create an account,\n"
      "                which gets access after a few seconds. Same password for all.\n"
      "  Grant access: curl -s -X POST -d '{\"username\":\"demo_espera\"}' " +
      info.standInUrl +
      "/control/grant-access\n"
      "  The tunnel:   the node's tunnel address answers only through the tunnel, so once\n"
      "                the window shows \"Conectado\" this answers (and before, no reply):\n"
      "                " +
      inClient + "ping -c 3 " + DevNetwork::kNodeTunnelAddress +
      "\n"
      "                " +
      inClient + "ip route get " + DevNetwork::kNodeTunnelAddress + "   (dev " +
      info.tunnelInterface +
      ")\n"
      "                " +
      root + "nsenter --mount=/proc/" + std::to_string(launcher) + "/ns/mnt ip netns exec " +
      info.nodeNamespace + " wg show " + info.nodeInterface +
      "\n"
      "                (the WireGuard sockets are in this run's own mount namespace)\n"
      "  Logs:         " +
      info.logDir +
      "\n"
      "                (root's only; kept when the run stops, replaced by the next run)\n"
      "\n"
      "Ctrl-C, SIGTERM or closing the window stops everything.\n";
  return text;
}

constexpr char kUsage[] =
    "usage: tarnivex-devrun [--port=N]\n"
    "Starts the local product: namespaces, private buses, the tunnel service, the provider\n"
    "stand-in, a keyring and the desktop. Needs root. Ctrl-C stops everything.\n"
    "  --port=N  the stand-in's port on 127.0.0.1 (default " TARNIVEX_DEVRUN_PORT
    ", the one this\n"
    "            build's desktop talks to; 0 picks a free one, for tests)\n";

}  // namespace

int main(int argc, char** argv) {
  int port = std::stoi(TARNIVEX_DEVRUN_PORT);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const std::string prefix = "--port=";
    const std::string value = arg.substr(prefix.size());
    if (arg.rfind(prefix, 0) != 0 || value.empty() || value.size() > 5 ||
        value.find_first_not_of("0123456789") != std::string::npos || std::stoi(value) > 65535) {
      std::fprintf(stderr, "tarnivex-devrun: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    port = std::stoi(value);
  }
  // WireGuard's control sockets go to folders of this run's own (see
  // support/private_run_folders.h), so a test run beside it never meets its
  // devices; its network namespaces stay visible to the machine, for the
  // commands the summary suggests. First, while this process has one thread.
  if (const std::string why = enterPrivateRunFolders(wireGuardSocketFolders(), true);
      !why.empty()) {
    std::fprintf(stderr, "tarnivex-devrun: cannot give the run WireGuard folders of its own: %s\n",
                 why.c_str());
    return 1;
  }
  installStopHandlers();

  DevStackOptions options;
  options.name = TARNIVEX_DEVRUN_NAME;
  options.sandbox = TARNIVEX_DEVRUN_SANDBOX;
  options.logDir = TARNIVEX_DEVRUN_LOGS;
  options.serviceBinary = TARNIVEX_DEVRUN_SERVICE;
  options.servicePolicy = TARNIVEX_DEVRUN_POLICY;
  options.devstackBinary = TARNIVEX_DEVRUN_DEVSTACK;
  options.desktopBinary = TARNIVEX_DEVRUN_DESKTOP;
  options.port = port;
  options.desktopUser = desktopUser();
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    options.display = display;
    options.xauthority = xauthority(options.desktopUser);
  }
  options.stopRequested = [] { return stopSignal != 0; };
  options.progress = say;

  DevStack stack(options);
  try {
    stack.start();
  } catch (const DevStackStopped& e) {
    say(std::string(e.what()) + "; everything started was stopped again");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnivex-devrun: %s\n", e.what());
    say("nothing is left running");
    return 1;
  }
  std::fputs(summary(stack.info(), ::getpid(), rootPrefix()).c_str(), stdout);
  std::fflush(stdout);

  std::string reason;
  while (reason.empty()) {
    if (stopSignal != 0) {
      reason = std::string("got ") + (stopSignal == SIGINT    ? "SIGINT"
                                      : stopSignal == SIGTERM ? "SIGTERM"
                                                              : "SIGHUP");
    } else if (const std::string ended = stack.endedProcess(); !ended.empty()) {
      reason = ended == DevStack::kDesktop ? "the desktop's window was closed"
                                           : ended + " ended on its own";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  say(reason + ": stopping everything");
  stack.stop();
  say("stopped; nothing is left running");
  return 0;
}
