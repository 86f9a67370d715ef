#include "support/private_run_folders.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnivex::testing {
namespace {

std::string failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// /proc/self/mountinfo writes a space, tab, newline or backslash of a path
// as a three-digit octal escape.
std::string unescapeMountPath(const std::string& field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::string digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == std::string::npos) {
      path.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
      i += 3;
    } else {
      path.push_back(field[i]);
    }
  }
  return path;
}

std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) {
      points.push_back(unescapeMountPath(point));
    }
  }
  return points;
}

bool isMountPoint(const std::string& path) {
  for (const std::string& point : mountPoints()) {
    if (point == path) {
      return true;
    }
  }
  return false;
}

// The mount point of the mount `path` lies on.
std::string containingMount(const std::string& path) {
  std::string best = "/";
  for (const std::string& point : mountPoints()) {
    const bool inside = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
    if (inside && point.size() > best.size()) {
      best = point;
    }
  }
  return best;
}

// What `ip netns add` does the first time: /run/netns becomes a mount point
// that shares what is mounted in it, so that a namespace copied from this
// one afterwards stays its peer there.
std::string shareNetnsFolder() {
  std::error_code ec;
  std::filesystem::create_directories(kNetnsFolder, ec);
  if (!isMountPoint(kNetnsFolder) &&
      ::mount(kNetnsFolder, kNetnsFolder, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failure(std::string("cannot bind ") + kNetnsFolder + " to itself");
  }
  if (::mount(nullptr, kNetnsFolder, nullptr, MS_SHARED | MS_REC, nullptr) != 0) {
    return failure(std::string("cannot share ") + kNetnsFolder);
  }
  return {};
}

}  // namespace

const std::vector<std::string>& wireGuardSocketFolders() {
  static const std::vector<std::string> folders = {"/run/wireguard", "/run/amneziawg"};
  return folders;
}

std::string enterPrivateLabFolders() {
  if (::geteuid() != 0) {
    return {};
  }
  std::vector<std::string> folders = wireGuardSocketFolders();
  folders.push_back(kNetnsFolder);
  return enterPrivateRunFolders(folders, false);
}

std::string machineWideWireGuardFolder() {
  for (const std::string& folder : wireGuardSocketFolders()) {
    if (!isMountPoint(folder)) {
      return folder;
    }
  }
  return {};
}

std::string enterPrivateRunFolders(const std::vector<std::string>& folders, bool shareNetns) {
  if (::geteuid() != 0) {
    return "needs root for a mount namespace";
  }
  if (shareNetns) {
    if (std::string why = shareNetnsFolder(); !why.empty()) {
      return why;
    }
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    return failure("cannot make a mount namespace");
  }
  // From here on this process has a namespace of its own: a failure leaves
  // the machine's mounts as they were.
  if (!shareNetns && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return failure("cannot keep mounts from leaving the namespace");
  }
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return folder + ": " + ec.message();
    }
    // The mount the folder lies on stops passing new mounts out, so the
    // tmpfs stays inside even where the machine's mounts are shared.
    if (shareNetns &&
        ::mount(nullptr, containingMount(folder).c_str(), nullptr, MS_SLAVE, nullptr) != 0) {
      return failure("cannot keep " + folder + " from leaving the namespace");
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") !=
        0) {
      return failure("cannot mount a tmpfs on " + folder);
    }
  }
  return {};
}

bool topmostClosedFolderAbove(const std::filesystem::path& path, std::filesystem::path* closed) {
  closed->clear();
  std::filesystem::path above = "/";
  for (const auto& part : path.relative_path()) {
    struct stat st {};
    if (::stat(above.c_str(), &st) != 0) {
      *closed = above;
      return false;
    }
    if ((st.st_mode & S_IXOTH) == 0) {
      *closed = above;
      return true;
    }
    above /= part;
  }
  return true;
}

std::string openWayTo(const std::string& folder, std::string* covered) {
  covered->clear();
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(folder, ec);
  if (ec) {
    return folder + ": " + ec.message();
  }
  // The topmost folder above the target that others cannot pass through.
  std::filesystem::path closed;
  if (!topmostClosedFolderAbove(target, &closed)) {
    return failure("cannot look at " + closed.string());
  }
  if (closed.empty()) {
    return {};
  }
  // The mark of a namespace made by enterPrivateRunFolders or the test
  // guard. (Another process's namespace, pid 1's say, may not be ours to
  // look at.)
  if (!machineWideWireGuardFolder().empty()) {
    return "would change the machine's mounts: " + closed.string() +
           " is closed to other users and this process has no mount namespace of its own";
  }
  // Held across the covering, which hides the path it was opened by.
  const int original = ::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (original < 0) {
    return failure("cannot open " + target.string());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{original};
  // As for the tmpfs folders above: the covering must not leave the
  // namespace where the machine's mounts are shared.
  if (::mount(nullptr, containingMount(closed).c_str(), nullptr, MS_SLAVE, nullptr) != 0) {
    return failure("cannot keep the covering of " + closed.string() +
                   " from leaving the namespace");
  }
  if (::mount("tmpfs", closed.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755,size=64k") != 0) {
    return failure("cannot cover " + closed.string());
  }
  *covered = closed.string();
  std::filesystem::path way = closed;
  for (const auto& part : target.lexically_relative(closed)) {
    way /= part;
    // Set rather than created so: the umask of whoever started us is not
    // the covering's business.
    if (::mkdir(way.c_str(), 0755) != 0 || ::chmod(way.c_str(), 0755) != 0) {
      return failure("cannot make " + way.string() + " on the covering");
    }
  }
  const std::string source = "/proc/self/fd/" + std::to_string(original);
  if (::mount(source.c_str(), way.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failure("cannot bind " + target.string() + " below the covering");
  }
  return {};
}

}  // namespace tarnivex::testing
