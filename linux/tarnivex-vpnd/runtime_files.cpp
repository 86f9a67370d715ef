#include "runtime_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "environment.h"
#include "log.h"
#include "secret_memory.h"
#include "text.h"

namespace tarnivex::vpnd {
namespace {

// Never inherited by a child, never through a symbolic link, and never
// blocking on whatever someone put at the path instead of a file (a FIFO
// without a writer would hang every call of every environment's service).
constexpr int kFileFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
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

// Opens `path` with `flags` and keeps it only when it is a regular file.
int openRegularFile(const std::string& path, int flags, std::string* error) {
  const int fd = ::open(path.c_str(), flags | kFileFlags, 0600);
  if (fd < 0) {
    *error = errnoText("open", path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file: " + path;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Why an existing runtime directory cannot be trusted with a profile that
// carries a private key, or empty when it can.
std::string untrustedDirectoryReason(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::string("lstat: ") + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return "symbolic link";
  }
  if (!S_ISDIR(st.st_mode)) {
    return "not a directory";
  }
  if (st.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "writable by group or others";
  }
  return {};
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
  const int fd = openRegularFile(lockFile, O_RDWR | O_CREAT, error);
  if (fd < 0) {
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
  if (const std::string reason = untrustedDirectoryReason(path); !reason.empty()) {
    // A mistaken install must not hand a local user the files a root
    // service writes and hands to awg-quick.
    logError("runtime directory refused", {{"path", path}, {"reason", reason}});
    *error = "runtime directory refused: " + reason;
    return false;
  }
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::string error;
  const int fd = openRegularFile(path, O_RDONLY, &error);
  if (fd < 0) {
    return std::nullopt;
  }
  // The file may be a profile, with the private key in it: the text is
  // read into one allocation sized for it up front (a buffer regrown while
  // reading would leave copies behind that nobody wipes), and every buffer
  // that held part of it is wiped before it goes.
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    content.reserve(std::min(static_cast<size_t>(st.st_size), kMaxReadBytes));
  }
  char buffer[4096];
  const WipeOnExit wipeBuffer(buffer);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || content.size() + static_cast<size_t>(n) > kMaxReadBytes) {
      ::close(fd);
      Wipe(content);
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
  // Truncated only once it is known to be a regular file.
  const int fd = openRegularFile(path, O_WRONLY | O_CREAT, error);
  if (fd < 0) {
    return false;
  }
  if (::ftruncate(fd, 0) != 0) {
    *error = errnoText("truncate", path, errno);
    ::close(fd);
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

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace tarnivex::vpnd
