/*
 * Bind-mounts extended copies of /etc/passwd and /etc/group over the originals and lifts them
 * again on destruction. A missing precondition or a failed mount is reported through unavailable_,
 * and covered_ holds only mounts that succeeded, so a half-finished setup is undone too.
 */
#include "support/private_accounts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/private_run_folders.h"

namespace tarnivex::testing {

PrivateAccounts::PrivateAccounts(uid_t first, unsigned count) {
  if (::geteuid() != 0) {
    unavailable_ = "accounts of a test's own need root";
    return;
  }
  // The mark of the mount namespace the test guard gives every test: a
  // covering made here goes with the process.
  if (!machineWideWireGuardFolder().empty()) {
    unavailable_ = "accounts of a test's own need a mount namespace of its own";
    return;
  }
  std::string users, groups;
  for (unsigned i = 0; i < count; ++i) {
    const std::string id = std::to_string(first + i);
    // Uid 5000, for example, gives
    // "tarnivex-test-5000:x:5000:5000::/nonexistent:/usr/sbin/nologin".
    users += "tarnivex-test-" + id + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
    groups += "tarnivex-test-" + id + ":x:" + id + ":\n";
  }
  for (const auto& [file, added] : {std::pair{"passwd", users}, std::pair{"group", groups}}) {
    const std::string machine = std::string("/etc/") + file;
    const std::string copy = folder_ / file;
    std::string text = readTextFile(machine);
    // Without a final line end the first added account would run into the machine's last entry.
    if (!text.empty() && text.back() != '\n') {
      text += '\n';
    }
    writeTextFile(copy, text + added, 0644);
    if (::mount(copy.c_str(), machine.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      unavailable_ = "cannot cover " + machine + ": " + std::strerror(errno);
      return;
    }
    covered_.push_back(machine);
  }
}

// Members are destroyed after this body, so the covers come off before folder_, which holds the
// copies, goes.
PrivateAccounts::~PrivateAccounts() {
  for (const std::string& file : covered_) {
    ::umount2(file.c_str(), MNT_DETACH);
  }
}

}  // namespace tarnivex::testing
