// The service's files under its runtime directory: the coordinator lock, the
// active-environment marker, the profile and DNS-state files. Every file is
// opened close-on-exec (no child ever inherits the lock) and without
// following a symbolic link; files are created with mode 0600.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::vpnd {

// The machine-wide lock shared by the services of every environment. Held
// while the object lives.
class CoordinatorLock {
 public:
  CoordinatorLock(CoordinatorLock&& other) noexcept;
  CoordinatorLock& operator=(CoordinatorLock&&) = delete;
  CoordinatorLock(const CoordinatorLock&) = delete;
  ~CoordinatorLock();

  // Creates the runtime directory (0700) and lock file (0600) when missing and
  // waits as long as it takes for the exclusive lock.
  static std::optional<CoordinatorLock> acquire(const std::string& runtimeDir,
                                                const std::string& lockFile, std::string* error);

 private:
  explicit CoordinatorLock(int fd) : fd_(fd) {}
  int fd_;
};

// mkdir -p with mode 0700 for whatever is created. The directory itself must
// then be a real directory (not a link) of the service's own user that
// neither group nor others may write; otherwise it is refused and the reason
// logged.
bool ensureDirectory(const std::string& path, std::string* error);

// The environment the marker names, or empty when it is missing, unreadable or
// holds anything but a valid environment name.
std::string readMarker(const std::string& path);

// Creates `path` exclusively (an existing file is removed first), writes
// `content`, flushes it to stable storage and closes it; on any failure the
// file is removed again.
bool writeNewFileSynced(const std::string& path, std::string_view content, std::string* error);

// Creates or truncates `path` and writes `content`; anything but a regular
// file at the path is a failure.
bool writeFileTruncating(const std::string& path, std::string_view content, std::string* error);

// The content of a regular file; anything else at the path (a FIFO, a
// device, a directory, a symbolic link) reads as absent.
std::optional<std::string> readSmallFile(const std::string& path);

bool pathExists(const std::string& path);

// Removes `path`, ignoring errors.
void removeFile(const std::string& path);

}  // namespace tarnivex::vpnd
