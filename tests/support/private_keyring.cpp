#include "support/private_keyring.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/private_bus.h"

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

}  // namespace

bool defaultCollectionResolves(const std::string& address) {
  g_autoptr(GDBusConnection) connection = connectToBusAddress(address);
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

  bus_ = startDbusDaemon(dir_ / "bus.conf", std::vector<std::string>{"PATH=/usr/bin:/bin"},
                         dir_ / "bus.log", &address_);
}

PrivateKeyring::~PrivateKeyring() {
  stopKeyring();
  bus_.reset();
}

void PrivateKeyring::startKeyring() {
  if (keyring_) {
    return;
  }
  // --unlock reads the password from standard input up to its end.
  const std::string log = dir_ / "keyring.log";
  keyring_ = std::make_unique<SpawnedProcess>(
      "/usr/bin/gnome-keyring-daemon",
      std::vector<std::string>{"--foreground", "--unlock", "--components=secrets"},
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home"),
                               "XDG_RUNTIME_DIR=" + (dir_ / "runtime"),
                               "DBUS_SESSION_BUS_ADDRESS=" + address_},
      log, nullptr, dir_ / "password");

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
  if (!keyring_) {
    return;
  }
  // A clean end lets the daemon release its name and its control socket
  // before a restart; a daemon that does not go is killed with its group.
  keyring_->signal(SIGTERM);
  keyring_->waitForExit(std::chrono::seconds(2));
  keyring_.reset();
  // The name goes with the process; wait until the bus says so.
  for (int attempt = 0; attempt < 200 && defaultCollectionResolves(address_); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarnivex::testing
