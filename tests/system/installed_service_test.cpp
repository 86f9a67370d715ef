// The installed service: started by the system bus under its shipped unit,
// the real polkit deciding who may connect, a tunnel with nothing leaking
// beside it, an upgrade and a stop while connected, and a purge that leaves
// nothing behind (fixtures in installed_system.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "system/installed_system.h"

namespace tarnivex::testing::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The service's capabilities: CAP_NET_ADMIN and CAP_NET_RAW.
constexpr char kServiceCapabilities[] = "0000000000003000";

// The paths of the files (not folders) a package holds, as "/usr/...".
std::vector<std::string> filesOfPackage(const std::string& deb) {
  std::vector<std::string> files;
  // Runs on the host, over the package file itself, so the list can be had even when the package
  // is no longer installed.
  std::istringstream listing(runOrThrow({"/usr/bin/dpkg-deb", "--contents", deb}));
  for (std::string line; std::getline(listing, line);) {
    // The listing looks like that of tar: the first letter of the mode tells the type, and 'd' is
    // a folder.
    if (line.empty() || line[0] == 'd') {
      continue;
    }
    // The name follows as " ./usr/bin/x"; skipping two characters, the space and the dot, leaves
    // "/usr/bin/x".
    const auto path = line.find(" ./");
    if (path != std::string::npos) {
      std::string name = line.substr(path + 2);
      // A symbolic link is listed as "./a -> b"; what counts is the link's own path, so the target
      // is cut off.
      if (const auto arrow = name.find(" -> "); arrow != std::string::npos) {
        name.resize(arrow);
      }
      files.push_back(name);
    }
  }
  return files;
}

TEST_F(InstalledSystem, BusStartsTheServiceUnderItsUnitWithTheNetworkCapabilitiesOnly) {
  installPackages();
  EXPECT_EQ(servicePid(), 0) << "the service runs before anybody called it";
  // This call is what makes the bus start the service; the pid check before it would fail if the
  // unit had been started at installation. busctl prints the type before the value, hence the
  // leading s in the expected text.
  const CommandOutput state = container_->run(busCall("GetState", {"s", kEnvironment}));
  EXPECT_EQ(state.out, "s \"DISCONNECTED\"\n") << state.describe();
  const pid_t pid = servicePid();
  ASSERT_GT(pid, 0);
  const std::string status =
      container_->runOrThrow({"cat", "/proc/" + std::to_string(pid) + "/status"});
  // The mask 0x3000 is bit 12 (CAP_NET_ADMIN, 0x1000) plus bit 13 (CAP_NET_RAW, 0x2000). The
  // bounding set is checked too, because it limits what programs the service runs could gain.
  for (const char* set : {"CapEff", "CapPrm", "CapBnd"}) {
    EXPECT_THAT(status, HasSubstr(std::string(set) + ":\t" + kServiceCapabilities)) << set;
  }
  const CommandOutput security =
      container_->run({"systemd-analyze", "security", "--no-pager", kUnit});
  EXPECT_THAT(security.out, HasSubstr("Overall exposure level for " + std::string(kUnit)))
      << security.describe();
  // Printed on success as well, so that the test log shows the figure and not just that it was low
  // enough.
  const auto overall = security.out.find("Overall exposure level");
  if (overall != std::string::npos) {
    std::cout << security.out.substr(overall);
  }
  std::smatch exposure;
  // An assertion, because without a match exposure[1] is empty and stod would throw. From "...:
  // 2.5 OK" it captures "2.5".
  ASSERT_TRUE(std::regex_search(security.out, exposure,
                                std::regex(std::string(kUnit) + ": ([0-9]+\\.[0-9])")));
  // A ceiling: lower means less exposed, and taking a hardening setting out of the unit raises the
  // figure.
  EXPECT_LE(std::stod(exposure[1]), 2.7);

  // Kernel settings are read-only to the service and all it runs, but for
  // the one awg-quick writes for a full tunnel.
  std::map<std::string, std::string> options;
  // Read through the service's pid, since its mount namespace differs from the one a shell in the
  // container sees.
  std::istringstream mounts(
      container_->runOrThrow({"cat", "/proc/" + std::to_string(pid) + "/mountinfo"}));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, mountOptions;
    fields >> id >> parent >> device >> root >> point >> mountOptions;
    // The fifth field is the mount point and the sixth its options, such as "ro,nosuid". When a
    // point is listed twice the later line wins. A point that is not mounted at all gives an empty
    // string below, which fails both checks.
    options[point] = mountOptions;
  }
  EXPECT_THAT(options["/proc/sys"], ::testing::StartsWith("ro"));
  EXPECT_THAT(options["/proc/sys/net/ipv4/conf/all/src_valid_mark"], ::testing::StartsWith("rw"));
}

TEST_F(InstalledSystem, OnlyTheActiveSeatSessionIsAuthorizedWithoutAPrompt) {
  installPackages();
  // Both are ordinary users with the same rights; the session their call comes from is the
  // difference under test.
  for (const char* user : {"ana", "rafa"}) {
    container_->runOrThrow({"useradd", "--create-home", user});
  }
  const CommandOutput atTheMachine = inActiveSession("ana", busCall("Authorize"));
  EXPECT_EQ(atTheMachine.out, "b true\n") << atTheMachine.describe();
  // polkit asks for an administrator there, and no agent answers: refused,
  // with no prompt waiting anywhere.
  const CommandOutput elsewhere = withoutSession("rafa", busCall("Authorize"));
  EXPECT_NE(elsewhere.out, "b true\n") << elsewhere.describe();
  // Authorize only asks, so the method that does the work is tried as well.
  const CommandOutput started = withoutSession(
      "rafa", busCall("StartTunnel", {"sss", kEnvironment, "[Interface]\n", "10.66.0.1"}));
  EXPECT_FALSE(started.ok()) << started.describe();
  // The text matters as much as the failure: the configuration passed is a bare "[Interface]", and
  // an error about that would not prove that authorization was refused.
  EXPECT_THAT(started.err, HasSubstr("El sistema no autorizó iniciar la VPN."))
      << started.describe();
}

TEST_F(InstalledSystem, PurgeLeavesNoFileUnitBusNameOrRuntimeFileOfThePackages) {
  installPackages();
  // The service has to be running when the purge begins, so that there is a live process, a bus
  // name and runtime files for it to clear away.
  ASSERT_EQ(container_->run(busCall("GetState", {"s", kEnvironment})).exitStatus, 0);
  ASSERT_GT(servicePid(), 0);
  container_->runOrThrow(
      {"apt-get", "purge", "--yes", "tarnivex-desktop-local", "tarnivex-vpnd-local"}, "",
      std::chrono::seconds(180));

  std::vector<std::string> left;
  // The lists come from the package files, as dpkg no longer knows the contents of a purged
  // package.
  for (const std::string& deb : packageFiles(packages_)) {
    for (const std::string& file : filesOfPackage(packages_ + "/" + deb)) {
      if (container_->run({"test", "-e", file}).ok()) {
        left.push_back(file);
      }
    }
  }
  EXPECT_THAT(left, IsEmpty());
  // run() and not runOrThrow(): dpkg-query exits with an error when no package matches, which is a
  // good outcome here. "ii " is the abbreviation for an installed package.
  EXPECT_THAT(container_
                  ->run({"dpkg-query", "--show", "--showformat=${db:Status-Abbrev}${Package}\n",
                         "tarnivex*"})
                  .out,
              ::testing::Not(HasSubstr("ii ")));
  // --all brings in inactive and failed units too, so a unit that merely stopped would still show
  // up.
  EXPECT_THAT(container_->run({"systemctl", "list-units", "--all", "--no-legend", "tarnivex*"}).out,
              IsEmpty());
  EXPECT_THAT(container_->runOrThrow({"busctl", "--system", "--acquired", "list"}),
              ::testing::Not(HasSubstr("com.tarnivex")));
  // The shared folders and the coordinator's lock stay by design: another
  // environment's service may be using them.
  const std::string runtime =
      container_->runOrThrow({"find", "/run/tarnivex", "/run/amneziawg", "-mindepth", "1", "-not",
                              "-name", "coordinator.lock"});
  // find fails on a missing starting folder and runOrThrow() would throw, so this also requires
  // both folders to exist still; -mindepth 1 keeps the folders themselves out of the result.
  EXPECT_THAT(runtime, IsEmpty());
}

TEST_F(ConnectingSystem, TunnelCarriesTrafficAndDnsAndNothingLeavesBesideItUntilItIsDown) {
  // Without the tunnel the uplink carries IPv6 and its resolver answers;
  // the node's tunnel address is out of reach.
  ASSERT_TRUE(container_->run({"ping", "-6", "-c", "1", "-w", "5", LabSite::kUplinkIpv6}).ok());
  // Shows that the counter does see the ping; without this, an unchanged count later on would
  // prove nothing.
  ASSERT_GT(site_->ipv6PacketsOutOfUplink(), 0u);
  ASSERT_THAT(resolve(LabSite::kUplinkName), HasSubstr(LabSite::kUplinkNameAddress));
  ASSERT_FALSE(site_->nodeAnswers(1));

  const LabSite::Device device = site_->activeDevice();
  const CommandOutput connected = connect(device);
  ASSERT_EQ(connected.out, "s \"CONNECTED\"\n") << connected.describe();
  // Taken once the tunnel is up, so the packets of the first ping are not held against it. The
  // comparison further down also covers the rebuild, when the old tunnel is replaced.
  const std::uint64_t ipv6Before = site_->ipv6PacketsOutOfUplink();
  EXPECT_TRUE(site_->nodeAnswers(5)) << "no answer from the node through the tunnel";
  EXPECT_THAT(resolve(LabSite::kTestName), HasSubstr(LabSite::kTestNameAddress));
  // An answer alone does not tell who gave it: the query must appear at the node's resolver and be
  // absent from the uplink's.
  EXPECT_THAT(site_->nodeResolverQueries(), HasSubstr(LabSite::kTestName));
  EXPECT_THAT(site_->uplinkResolverQueries(), ::testing::Not(HasSubstr(LabSite::kTestName)));
  EXPECT_FALSE(container_->run({"ping", "-6", "-c", "1", "-w", "2", LabSite::kUplinkIpv6}).ok())
      << "IPv6 still leaves by the uplink";

  // A new default route: the service builds the tunnel again over it.
  site_->changeDefaultRoute();
  // One deadline for both loops below: the state gets whatever time the rebuild left over.
  const auto end = std::chrono::steady_clock::now() + kSettle;
  while (awgQuickCalls("up") < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One call from connecting and one from the rebuild.
  EXPECT_EQ(awgQuickCalls("up"), 2) << "no rebuild after the default route changed";
  // The count of calls does not tell whether the service has finished, so its state is waited for
  // separately.
  while (state() != "s \"CONNECTED\"\n" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state(), "s \"CONNECTED\"\n");
  EXPECT_TRUE(site_->nodeAnswers(5)) << "no answer through the rebuilt tunnel";
  EXPECT_THAT(resolve(LabSite::kTestName), HasSubstr(LabSite::kTestNameAddress));
  EXPECT_EQ(site_->ipv6PacketsOutOfUplink(), ipv6Before);
  EXPECT_THAT(site_->uplinkResolverQueries(), ::testing::Not(HasSubstr(LabSite::kTestName)));

  const CommandOutput stopped = disconnect();
  EXPECT_EQ(stopped.out, "s \"DISCONNECTED\"\n") << stopped.describe();
  EXPECT_FALSE(container_->run({"ip", "link", "show", LabSite::kTunnelInterface}).ok());
  EXPECT_FALSE(site_->nodeAnswers(1));
  // DNS is the uplink's again.
  EXPECT_THAT(resolve(LabSite::kUplinkName), HasSubstr(LabSite::kUplinkNameAddress));
  // IPv6 has to work again, or the block that kept it off the uplink would have outlived the
  // tunnel.
  EXPECT_TRUE(container_->run({"ping", "-6", "-c", "1", "-w", "5", LabSite::kUplinkIpv6}).ok());
}

// What the system looks like with no tunnel: policy rules, firewall tables,
// the runtime folders. A stopped tunnel must leave it exactly so.
struct NetworkTrace {
  std::string rules;
  std::string rules6;
  std::string tables;
  std::string runtime;
  // Compares the four texts as they were printed, so a single added, lost or reordered line makes
  // two traces differ.
  bool operator==(const NetworkTrace&) const = default;
};

// GoogleTest prints values with this when a comparison fails; without it the message would show
// raw bytes.
std::ostream& operator<<(std::ostream& out, const NetworkTrace& trace) {
  return out << "rules:\n"
             << trace.rules << "IPv6 rules:\n"
             << trace.rules6 << "tables:\n"
             << trace.tables << "runtime files:\n"
             << trace.runtime;
}

// runOrThrow() matters here: with run(), a command that failed both times would give two equal
// empty texts. find needs both folders, so the service must have been started before the first
// trace. Paths matching the last pattern are left out and may change freely.
NetworkTrace traceOf(const BootedContainer& system) {
  return {system.runOrThrow({"ip", "rule", "show"}),
          system.runOrThrow({"ip", "-6", "rule", "show"}),
          system.runOrThrow({"nft", "list", "tables"}),
          system.runOrThrow({"find", "/run/tarnivex", "/run/amneziawg", "-mindepth", "1", "-not",
                             "-path", "/run/amneziawg/lab-stand-in*"})};
}

TEST_F(ConnectingSystem, SystemctlStopWhileConnectedTakesEverythingDown) {
  // Started by the bus, idle: its runtime folders exist.
  ASSERT_EQ(state(), "s \"DISCONNECTED\"\n");
  const NetworkTrace before = traceOf(*container_);
  const CommandOutput connected = connect(site_->activeDevice());
  ASSERT_EQ(connected.out, "s \"CONNECTED\"\n") << connected.describe();
  // If the trace did not change on connecting, finding it equal after the stop would be no
  // evidence of a cleanup.
  ASSERT_NE(traceOf(*container_), before);

  // Returns once the stop job is done, so the checks that follow need no polling.
  container_->runOrThrow({"systemctl", "stop", kUnit});
  EXPECT_EQ(container_->run({"systemctl", "is-active", kUnit}).out, "inactive\n");
  EXPECT_FALSE(container_->run({"ip", "link", "show", LabSite::kTunnelInterface}).ok());
  // --full matches against whole command lines, and pgrep leaves itself out; it fails when nothing
  // matches, which is what is wanted.
  EXPECT_FALSE(container_->run({"pgrep", "--full", "wireguard-go.*tarnivex"}).ok())
      << "the tunnel's daemon outlived the service";
  EXPECT_EQ(traceOf(*container_), before);
  EXPECT_THAT(resolve(LabSite::kUplinkName), HasSubstr(LabSite::kUplinkNameAddress));
}

TEST_F(ConnectingSystem, JournalHoldsNoKeyTokenOrPassword) {
  const LabSite::Device device = site_->activeDevice();
  // Connects twice, ending once by a disconnect and once by stopping the unit, so that the journal
  // covers both ways down.
  ASSERT_EQ(connect(device).out, "s \"CONNECTED\"\n");
  ASSERT_EQ(disconnect().out, "s \"DISCONNECTED\"\n");
  ASSERT_EQ(connect(device).out, "s \"CONNECTED\"\n");
  container_->runOrThrow({"systemctl", "stop", kUnit});
  // Everything every unit and the kernel said since the boot.
  const std::string journal =
      container_->runOrThrow({"journalctl", "--no-pager", "--boot", "--output=cat"});
  // An empty or unreadable journal would pass the checks below without proving anything.
  ASSERT_THAT(journal, HasSubstr("tarnivex")) << "the service's unit left nothing in the journal";
  // A secret that came back empty would fail the check instead of slipping through, since every
  // text contains the empty string.
  for (const auto& [what, secret] :
       {std::pair<const char*, std::string>{"private key", device.privateKey},
        {"access token", device.accessToken},
        {"password", LabSite::kDemoPassword}}) {
    EXPECT_THAT(journal, ::testing::Not(HasSubstr(secret))) << "the journal holds the " << what;
  }
}

// `deb` again with the same files under `version`, into `folder`.
void repackWithVersion(const std::string& deb, const std::string& version,
                       const std::string& folder) {
  TempDir tree;
  const std::string root = tree / "root";
  // Unpacks the files together with the control data in DEBIAN, which is the layout --build takes
  // back.
  runOrThrow({"/usr/bin/dpkg-deb", "--raw-extract", deb, root});
  std::istringstream control(readTextFile(root + "/DEBIAN/control"));
  std::string rewritten;
  for (std::string line; std::getline(control, line);) {
    // Only the line that begins with "Version: " changes, so "Version: 0.1.0" becomes "Version:
    // 0.1.0+lab1"; a field that merely mentions a version further along stays as it is.
    rewritten += (line.rfind("Version: ", 0) == 0 ? "Version: " + version : line) + "\n";
  }
  writeTextFile(root + "/DEBIAN/control", rewritten);
  // The file keeps its name, old version and all, and the caller relies on that to find it. The
  // folder must therefore not be the one the original lies in.
  runOrThrow({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root,
              folder + "/" + std::filesystem::path(deb).filename().string()});
}

TEST_F(ConnectingSystem, UpgradeWhileConnectedKeepsTheTunnelAndTheNextStopHandsOverToTheNewBinary) {
  const CommandOutput connected = connect(site_->activeDevice());
  ASSERT_EQ(connected.out, "s \"CONNECTED\"\n") << connected.describe();
  // The pid and its exe link are kept from before the upgrade, to tell the old process from a new
  // one later.
  const pid_t serving = servicePid();
  ASSERT_GT(serving, 0);
  const std::string exe = "/proc/" + std::to_string(serving) + "/exe";

  std::vector<std::string> install = {"apt-get", "install", "--yes", "--no-install-recommends"};
  for (const std::string& deb : packageFiles(packages_)) {
    // In Debian's ordering 0.1.0+lab1 comes after 0.1.0, so apt treats it as an upgrade from that
    // version. It is written to the host's folder, while the path given to apt is the one inside
    // the container.
    repackWithVersion(packages_ + "/" + deb, "0.1.0+lab1", upgrades_.path());
    install.push_back(std::string(kUpgradesInside) + "/" + deb);
  }
  container_->runOrThrow(install, "", std::chrono::seconds(180));
  for (const char* package : {"tarnivex-vpnd-local", "tarnivex-desktop-local"}) {
    EXPECT_EQ(container_->run({"dpkg-query", "--show", "--showformat=${Version}", package}).out,
              "0.1.0+lab1")
        << package;
  }
  // The old process serves on, with its tunnel, from its replaced file.
  EXPECT_EQ(servicePid(), serving);
  // The kernel adds this mark when the file a process was started from has been unlinked or
  // replaced; the process keeps running from the old contents.
  EXPECT_THAT(container_->runOrThrow({"readlink", exe}), HasSubstr("(deleted)"));
  EXPECT_EQ(state(), "s \"CONNECTED\"\n");
  EXPECT_TRUE(site_->nodeAnswers(5));

  const CommandOutput stopped = disconnect();
  EXPECT_EQ(stopped.out, "s \"DISCONNECTED\"\n") << stopped.describe();
  const auto end = std::chrono::steady_clock::now() + kSettle;
  // The exe link resolves as long as the process lives, even with its file replaced, so its
  // disappearance marks the exit. That may come after the reply to the disconnect, hence the wait.
  while (container_->run({"test", "-e", exe}).ok() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(container_->run({"test", "-e", exe}).ok()) << "the old process is still there";
  // The next call starts the new file, and it connects.
  EXPECT_EQ(state(), "s \"DISCONNECTED\"\n");
  const pid_t started = servicePid();
  EXPECT_NE(started, serving);
  // The exact text, with no "(deleted)" after it, shows that the new process runs the file now on
  // disk.
  EXPECT_EQ(container_->runOrThrow({"readlink", "/proc/" + std::to_string(started) + "/exe"}),
            "/usr/lib/tarnivex/local/tarnivex-vpnd\n");
  EXPECT_EQ(connect(site_->activeDevice()).out, "s \"CONNECTED\"\n");
  EXPECT_TRUE(site_->nodeAnswers(5));
}

}  // namespace
}  // namespace tarnivex::testing::lab
