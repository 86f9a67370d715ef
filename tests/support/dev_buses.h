// Configurations of the two private buses a development run starts. The
// system bus keeps the distribution's own default-deny policy, so that the
// service's policy file is what lets the desktop in, exactly as on an
// installed machine; it listens only on a socket of the run's and never
// becomes the machine's bus (no <user>, no service helper, no include
// directories). The session bus belongs to the desktop's user.
#pragma once

#include <string>

namespace tarnivex::testing {

// Where dbus-daemon's own system bus configuration lies.
inline constexpr char kDistributionSystemBusConfig[] = "/usr/share/dbus-1/system.conf";

// A system bus configuration from the text of the distribution's one: its
// <policy> elements, a private `socketPath`, EXTERNAL authentication and an
// <include> of `servicePolicyFile`, nothing else. Throws when the text holds
// no default policy that denies owning names and method calls.
std::string systemBusConfig(const std::string& distributionConfig, const std::string& socketPath,
                            const std::string& servicePolicyFile);

// A session bus that runs as `user` and admits it and root (which starts it
// and checks on it). It activates nothing of the machine's: its one service
// directory, when given, is `serviceDir`, a folder of the run's (the
// accessibility bus's launcher, for a run whose desktop is driven over
// AT-SPI).
std::string sessionBusConfig(const std::string& socketPath, const std::string& user,
                             const std::string& serviceDir = "");

}  // namespace tarnivex::testing
