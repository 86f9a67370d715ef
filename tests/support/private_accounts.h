// Accounts that exist for this process and what it starts, and nowhere
// else: in the process's own mount namespace (the test guard's), the
// machine's /etc/passwd and /etc/group are covered by copies that add them.
// A bus daemon lets no uid connect that it cannot find the groups of, so a
// test that calls as other users needs accounts for them; the machine's
// files stay as they are.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnivex::testing {

class PrivateAccounts {
 public:
  // Accounts for the uids first .. first + count - 1, each with a group of
  // the same id and no home. Start any bus daemon that must know them
  // afterwards.
  PrivateAccounts(uid_t first, unsigned count);
  // Uncovers the files.
  ~PrivateAccounts();
  PrivateAccounts(const PrivateAccounts&) = delete;
  PrivateAccounts& operator=(const PrivateAccounts&) = delete;

  // Why the accounts could not be made (no root, no mount namespace of this
  // process's own); empty when they exist.
  const std::string& unavailable() const { return unavailable_; }

 private:
  TempDir folder_;
  std::vector<std::string> covered_;
  std::string unavailable_;
};

}  // namespace tarnivex::testing
