// The installed desktop, started as its desktop entry starts it in a real
// login session, driven through its window from sign-in to a connection, a
// network change and a disconnect (fixtures in installed_system.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gui_driver.h"
#include "system/installed_system.h"

namespace tarnivex::testing::lab {
namespace {

using ::testing::HasSubstr;

// The person at the machine runs the installed desktop, as the desktop
// entry starts it, in ana's active seat0 session on an X server of the
// system's own, with her keyring unlocked; the test drives its window over
// AT-SPI from inside the system (GuiDriver through the container).
class DesktopSystem : public ConnectingSystem {
 protected:
  static constexpr char kDisplay[] = ":7";
  static constexpr std::chrono::seconds kStep{60};

  void SetUp() override {
    ConnectingSystem::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    const std::string uid = container_->runOrThrow({"id", "--user", "ana"});
    GuiSession session;
    session.uid = static_cast<uid_t>(std::stoul(uid));
    session.gid = static_cast<gid_t>(std::stoul(container_->runOrThrow({"id", "--group", "ana"})));
    session.home = "/home/ana";
    session.runtimeDir = "/run/user/" + std::to_string(session.uid);
    session.sessionBusAddress = "unix:path=" + session.runtimeDir + "/bus";
    session.display = kDisplay;
    session.probe = std::string(kToolsInside) + "/tarnivex-gui-probe";
    session.wrap = [this](const std::vector<std::string>& argv) {
      return container_->inside(argv);
    };
    session.displayReachable = false;

    // Her user manager, and with it her session bus, before she logs in.
    container_->runOrThrow({"loginctl", "enable-linger", "ana"});
    waitForFile("-S", session.runtimeDir + "/bus");
    container_->runOrThrow({"systemd-run", "--quiet", "--unit=lab-xvfb", "Xvfb", kDisplay,
                            "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    waitForFile("-S", std::string("/tmp/.X11-unix/X") + (kDisplay + 1));
    // Her login keyring, created and unlocked with a throwaway password as
    // a login would.
    container_->runOrThrow(
        {"systemd-run", "--quiet", "--scope", "--uid=ana", "-E", "HOME=" + session.home, "-E",
         "XDG_RUNTIME_DIR=" + session.runtimeDir, "-E",
         "DBUS_SESSION_BUS_ADDRESS=" + session.sessionBusAddress, "gnome-keyring-daemon",
         "--unlock", "--components=secrets", "--daemonize"},
        "lab-keyring");
    container_->runOrThrow({"systemd-run", "--quiet", "--unit=lab-desktop", "--uid=ana", "-p",
                            "PAMName=login", "-E", "XDG_SEAT=seat0", "-E", "XDG_SESSION_TYPE=x11",
                            "-E", "XDG_SESSION_CLASS=user", "-E",
                            std::string("DISPLAY=") + kDisplay, "tarnivex-desktop-local"});
    ASSERT_EQ(GuiDriver::unavailableReason(session), "");
    gui_ = std::make_unique<GuiDriver>(session);
  }

  void waitForFile(const std::string& test, const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + kSettle;
    while (!container_->run({"test", test, path}).ok()) {
      if (std::chrono::steady_clock::now() > end) {
        throw std::runtime_error(path + " did not appear within " +
                                 std::to_string(kSettle.count()) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string desktopLog() {
    return container_->run({"journalctl", "--no-pager", "--output=cat", "--unit=lab-desktop"}).out;
  }

  std::unique_ptr<GuiDriver> gui_;
};

TEST_F(DesktopSystem, SignsInConnectsFollowsANewRouteAndDisconnectsThroughTheInstalledStack) {
  try {
    gui_->waitFor("push button", "Iniciar sesión", kStep);
    gui_->fill("text", "Nombre de usuario", "demo");
    gui_->fill("password text", "Contraseña", LabSite::kDemoPassword);
    gui_->click("push button", "Iniciar sesión");
    gui_->click("push button", "Conectar y registrar", kStep);
    // The real pkcheck allows the active session without a prompt.
    gui_->reveal("*", "Conectado", kStep);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\ndesktop's log:\n" << desktopLog();
  }
  EXPECT_TRUE(site_->nodeAnswers(5)) << "no answer from the node through the tunnel";
  EXPECT_THAT(resolve(LabSite::kTestName), HasSubstr(LabSite::kTestNameAddress));
  EXPECT_THAT(site_->uplinkResolverQueries(), ::testing::Not(HasSubstr(LabSite::kTestName)));
  const std::uint64_t ipv6 = site_->ipv6PacketsOutOfUplink();
  EXPECT_FALSE(container_->run({"ping", "-6", "-c", "1", "-w", "2", LabSite::kUplinkIpv6}).ok());
  EXPECT_EQ(site_->ipv6PacketsOutOfUplink(), ipv6);
  std::string privateKey =
      container_->runOrThrow({"wg", "show", LabSite::kTunnelInterface, "private-key"});
  privateKey.erase(privateKey.find_last_not_of('\n') + 1);
  ASSERT_FALSE(privateKey.empty());

  site_->changeDefaultRoute();
  const auto end = std::chrono::steady_clock::now() + kSettle;
  while (awgQuickCalls("up") < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(awgQuickCalls("up"), 2) << "no rebuild after the default route changed";
  try {
    gui_->reveal("*", "Conectado", kStep);
    EXPECT_TRUE(site_->nodeAnswers(5)) << "no answer through the rebuilt tunnel";
    gui_->click("push button", "Desconectar", kStep);
    gui_->reveal("*", "Listo para conectar", kStep);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\ndesktop's log:\n" << desktopLog();
  }
  EXPECT_FALSE(container_->run({"ip", "link", "show", LabSite::kTunnelInterface}).ok());
  EXPECT_THAT(resolve(LabSite::kUplinkName), HasSubstr(LabSite::kUplinkNameAddress));

  // Neither the desktop's log nor anything else in the journal holds the
  // tunnel's key, the password or a bearer token.
  const std::string journal =
      container_->runOrThrow({"journalctl", "--no-pager", "--boot", "--output=cat"});
  EXPECT_THAT(journal, ::testing::Not(HasSubstr(privateKey)));
  EXPECT_THAT(journal, ::testing::Not(HasSubstr(LabSite::kDemoPassword)));
  EXPECT_THAT(journal, ::testing::Not(HasSubstr("Bearer ")));
}

}  // namespace
}  // namespace tarnivex::testing::lab
