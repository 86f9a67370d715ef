#include "support/private_keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnivex::testing {
namespace {

// A session bus that may activate nothing: no <servicedir>, no
// <standard_session_servicedirs/>.
constexpr char kConfig[] = R"(<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Whether the secret service on `address` resolves the "default" alias to a
// collection.
bool defaultCollectionResolves(const std::string& address) {
  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!connection) {
    return false;
  }
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  if (!reply) {
    return false;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  return std::string(path) != "/";
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  std::string config = kConfig;
  config.replace(config.find("@SOCKET@"), 8, dir_ / "session_bus_socket");
  writeTextFile(dir_ / "bus.conf", config);
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "runtime");
  ::chmod((dir_ / "runtime").c_str(), 0700);
  // Nothing secret: the keyring only needs a password to create and unlock
  // its login collection.
  writeTextFile(dir_ / "password", "throwaway-test-password", 0600);

  int out = -1;
  bus_ = std::make_unique<SpawnedProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--config-file=" + (dir_ / "bus.conf"), "--nofork", "--nopidfile",
                               "--print-address=1"},
      std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_ / "bus.log", &out);
  // The daemon prints its address once it listens.
  std::string line;
  char c;
  pollfd p{out, POLLIN, 0};
  while (::poll(&p, 1, 10'000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  ::close(out);
  if (line.empty()) {
    throw std::runtime_error("dbus-daemon did not start");
  }
  address_ = line;
}

PrivateKeyring::~PrivateKeyring() {
  stopKeyring();
  bus_.reset();
}

void PrivateKeyring::startKeyring() {
  if (keyring_ > 0) {
    return;
  }
  const std::string program = "/usr/bin/gnome-keyring-daemon";
  std::vector<std::string> args = {program, "--foreground", "--unlock", "--components=secrets"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home"),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "runtime"),
                                  "DBUS_SESSION_BUS_ADDRESS=" + address_};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // --unlock reads the password from standard input up to its end.
  const std::string log = dir_ / "keyring.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "password").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("cannot start gnome-keyring-daemon");
  }
  keyring_ = pid;

  for (int attempt = 0; attempt < 200; ++attempt) {
    if (defaultCollectionResolves(address_)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopKeyring();
  throw std::runtime_error("gnome-keyring-daemon did not provide a default collection: " +
                           readTextFile(log));
}

void PrivateKeyring::stopKeyring() {
  if (keyring_ <= 0) {
    return;
  }
  // A clean end lets the daemon release its name and its control socket
  // before a restart; a daemon that does not go is killed.
  ::kill(-keyring_, SIGTERM);
  int status = 0;
  bool reaped = false;
  for (int attempt = 0; attempt < 200 && !reaped; ++attempt) {
    reaped = ::waitpid(keyring_, &status, WNOHANG) == keyring_;
    if (!reaped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!reaped) {
    ::kill(-keyring_, SIGKILL);
    ::waitpid(keyring_, &status, 0);
  }
  keyring_ = -1;
  // The name goes with the process; wait until the bus says so.
  for (int attempt = 0; attempt < 200 && defaultCollectionResolves(address_); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarnivex::testing
