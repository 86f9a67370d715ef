// The fixtures of the booted-system lab's tests: the packages as a customer
// gets them, installed with apt-get into a booted Debian 12 system
// (BootedContainer), and the world a connect needs around it (LabSite).
// Each test boots a system of its own from the lab's root file system, so
// none sees another's leftovers.
//
// Run by `make test-system`, which builds the `local` packages, the root
// file system and the test tree's programs and names them in
// TARNIVEX_LAB_ROOTFS, TARNIVEX_LAB_PACKAGES (a folder holding the two .deb
// files) and TARNIVEX_LAB_TOOLS.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "system/booted_container.h"
#include "system/lab_names.h"
#include "system/lab_site.h"

namespace tarnivex::testing::lab {

inline constexpr char kEnvironment[] = "local";
inline constexpr char kUnit[] = "tarnivex-vpnd-local.service";
inline constexpr char kBusName[] = "com.tarnivex.ClientVpn.local";
inline constexpr char kObject[] = "/com/tarnivex/ClientVpn";
inline constexpr char kInterface[] = "com.tarnivex.ClientVpn1";
// Where the host's package folder and the test tree's programs show inside.
inline constexpr char kPackagesInside[] = "/var/lib/tarnivex-lab/packages";
inline constexpr char kToolsInside[] = "/opt/tarnivex-lab/bin";
inline constexpr char kUpgradesInside[] = "/var/lib/tarnivex-lab/upgrades";
inline constexpr auto kSettle = std::chrono::seconds(30);

inline std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

inline std::vector<std::string> packageFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".deb") {
      files.push_back(entry.path().filename());
    }
  }
  return files;
}

inline std::vector<std::string> busCall(const std::string& method,
                                        const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> argv = {"busctl", "--system", "call", kBusName,
                                   kObject,  kInterface, method};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

class InstalledSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = BootedContainer::unavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    rootfs_ = fromEnvironment("TARNIVEX_LAB_ROOTFS");
    packages_ = fromEnvironment("TARNIVEX_LAB_PACKAGES");
    ASSERT_FALSE(rootfs_.empty() || packages_.empty())
        << "TARNIVEX_LAB_ROOTFS and TARNIVEX_LAB_PACKAGES name the lab's root file system and "
           "packages (make test-system sets them)";
    ASSERT_EQ(packageFiles(packages_).size(), 2u) << packages_;
    static int booted = 0;
    BootedContainer::Options options;
    options.rootfs = rootfs_;
    options.name = labPrefixOf(::getpid()) + std::to_string(++booted);
    options.readOnlyBinds = {{packages_, kPackagesInside}, {upgrades_.path(), kUpgradesInside}};
    if (const std::string tools = fromEnvironment("TARNIVEX_LAB_TOOLS"); !tools.empty()) {
      options.readOnlyBinds.emplace_back(tools, kToolsInside);
    }
    options.logPath = logs_ / "nspawn.log";
    container_ = std::make_unique<BootedContainer>(options);
  }

  // Both packages, as a customer installs downloaded ones.
  void installPackages() {
    std::vector<std::string> argv = {"apt-get", "install", "--yes", "--no-install-recommends"};
    for (const std::string& file : packageFiles(packages_)) {
      argv.push_back(std::string(kPackagesInside) + "/" + file);
    }
    container_->runOrThrow(argv, "", std::chrono::seconds(180));
  }

  // `argv` as `user`, in a login session on seat0 that logind makes the
  // active one, as a person at the machine has.
  CommandOutput inActiveSession(const std::string& user, const std::vector<std::string>& argv) {
    std::vector<std::string> run = {"systemd-run",
                                    "--quiet",
                                    "--uid=" + user,
                                    "-p",
                                    "PAMName=login",
                                    "-E",
                                    "XDG_SEAT=seat0",
                                    "-E",
                                    "XDG_SESSION_TYPE=x11",
                                    "-E",
                                    "XDG_SESSION_CLASS=user",
                                    "--pipe",
                                    "--wait"};
    run.insert(run.end(), argv.begin(), argv.end());
    return container_->run(run);
  }

  // `argv` as `user` in a system service of its own: no session at all.
  CommandOutput withoutSession(const std::string& user, const std::vector<std::string>& argv) {
    std::vector<std::string> run = {"systemd-run", "--quiet", "--uid=" + user, "--pipe", "--wait"};
    run.insert(run.end(), argv.begin(), argv.end());
    return container_->run(run);
  }

  pid_t servicePid() {
    const std::string pid =
        container_->runOrThrow({"systemctl", "show", "--property=MainPID", "--value", kUnit});
    return std::atoi(pid.c_str());
  }

  std::string state() { return container_->run(busCall("GetState", {"s", kEnvironment})).out; }

  std::string rootfs_;
  std::string packages_;
  TempDir logs_;
  TempDir upgrades_;  // shown inside; empty unless a test puts packages there
  std::unique_ptr<BootedContainer> container_;
};

// Installed, with the world around it (LabSite) and a person at the
// machine, "ana", in the active seat0 session.
class ConnectingSystem : public InstalledSystem {
 protected:
  void SetUp() override {
    InstalledSystem::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_FALSE(fromEnvironment("TARNIVEX_LAB_TOOLS").empty())
        << "TARNIVEX_LAB_TOOLS names the test tree's programs (make test-system sets it)";
    installPackages();
    site_ = std::make_unique<LabSite>(*container_, kToolsInside);
    container_->runOrThrow({"useradd", "--create-home", "ana"});
  }

  CommandOutput connect(const LabSite::Device& device) {
    return inActiveSession("ana", busCall("StartTunnel", {"sss", kEnvironment, device.profile,
                                                          LabSite::kNodeTunnelAddress}));
  }
  CommandOutput disconnect() {
    return inActiveSession("ana", busCall("StopTunnel", {"s", kEnvironment}));
  }

  std::string resolve(const std::string& name) {
    return container_->run({"resolvectl", "query", "--legend=no", name}).out;
  }

  int awgQuickCalls(const std::string& verb) {
    const std::string calls = container_->run({"cat", LabSite::kAwgQuickCalls}).out;
    int count = 0;
    for (std::size_t at = calls.find("awg-quick\t" + verb + "\t"); at != std::string::npos;
         at = calls.find("awg-quick\t" + verb + "\t", at + 1)) {
      ++count;
    }
    return count;
  }

  std::unique_ptr<LabSite> site_;
};

}  // namespace tarnivex::testing::lab
