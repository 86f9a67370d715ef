#include "runtime_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "environment.h"
#include "text.h"

namespace tarnivex::vpnd {
namespace {

constexpr int kFileFlags = O_CLOEXEC | O_NOFOLLOW;
// Neither the marker nor the DNS list nor a profile comes near this.
constexpr size_t kMaxReadBytes = 1 << 20;

std::string errnoText(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

CoordinatorLock::CoordinatorLock(CoordinatorLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

CoordinatorLock::~CoordinatorLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::optional<CoordinatorLock> CoordinatorLock::acquire(const std::string& runtimeDir,
                                                        const std::string& lockFile,
                                                        std::string* error) {
  if (!ensureDirectory(runtimeDir, error)) {
    return std::nullopt;
  }
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | kFileFlags, 0600);
  if (fd < 0) {
    *error = errnoText("open", lockFile, errno);
    return std::nullopt;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) {
      return CoordinatorLock(fd);
    }
    if (errno != EINTR) {
      *error = errnoText("lock", lockFile, errno);
      ::close(fd);
      return std::nullopt;
    }
  }
}

bool ensureDirectory(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "empty directory path";
    return false;
  }
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') {
      continue;
    }
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) {
      continue;
    }
    *error = errnoText("mkdir", prefix, errno);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "not a directory: " + path;
    return false;
  }
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | kFileFlags);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || content.size() + static_cast<size_t>(n) > kMaxReadBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string readMarker(const std::string& path) {
  const auto content = readSmallFile(path);
  if (!content) {
    return {};
  }
  const std::string_view name = trimSpace(*content);
  return isValidEnvironment(name) ? std::string(name) : std::string();
}

bool writeNewFileSynced(const std::string& path, std::string_view content, std::string* error) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kFileFlags, 0600);
  if (fd < 0) {
    *error = errnoText("create", path, errno);
    return false;
  }
  const bool written = writeAll(fd, content);
  const int writeErrno = errno;
  const bool synced = written && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && synced && closed) {
    return true;
  }
  *error = errnoText(!written ? "write" : !synced ? "sync" : "close", path, writeErrno);
  ::unlink(path.c_str());
  return false;
}

bool writeFileTruncating(const std::string& path, std::string_view content, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kFileFlags, 0600);
  if (fd < 0) {
    *error = errnoText("open", path, errno);
    return false;
  }
  const bool written = writeAll(fd, content);
  const int writeErrno = errno;
  if (::close(fd) != 0 || !written) {
    *error = errnoText("write", path, writeErrno);
    return false;
  }
  return true;
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

void wipe(std::string& secret) {
  if (!secret.empty()) {
    ::explicit_bzero(secret.data(), secret.size());
  }
  secret.clear();
}

}  // namespace tarnivex::vpnd
