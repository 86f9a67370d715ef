#include "own_binary.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

namespace tarnivex::vpnd {

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<OwnBinary> OwnBinary::ofThisProcess() {
  constexpr char kSelf[] = "/proc/self/exe";
  char target[PATH_MAX];
  const ssize_t length = ::readlink(kSelf, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
    return std::nullopt;
  }
  // stat() through the link reaches the executed file even once it is gone
  // from its folder. The link's text then ends in " (deleted)" and names no
  // file, so a program replaced before this ran reads as replaced too.
  const auto identity = identityOf(kSelf);
  if (!identity) {
    return std::nullopt;
  }
  return OwnBinary(std::string(target, static_cast<std::size_t>(length)), *identity);
}

bool OwnBinary::replaced() const {
  // A path that cannot be looked at counts as replaced: the cost of being
  // wrong is one restart of the same program by the bus.
  return identityOf(path_) != identity_;
}

}  // namespace tarnivex::vpnd
