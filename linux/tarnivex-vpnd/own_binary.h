// The program file this process was started from. A package upgrade renames
// a new file over it and leaves the running process alone; comparing the
// file the path names now with the one that was executed tells whether the
// process still runs what is installed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace tarnivex::vpnd {

// What a file is, whatever name it goes by.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (following symbolic links), or
// std::nullopt when it cannot be found out.
std::optional<FileIdentity> identityOf(const std::string& path);

class OwnBinary {
 public:
  // `path` named the file with `identity` when the process started.
  OwnBinary(std::string path, FileIdentity identity)
      : path_(std::move(path)), identity_(identity) {}

  // The running program, from /proc/self/exe: its path and the file the
  // kernel executed. Read at start-up, before an upgrade could have replaced
  // it; std::nullopt when /proc does not tell.
  static std::optional<OwnBinary> ofThisProcess();

  const std::string& path() const { return path_; }

  // True when the path now names another file, or none.
  bool replaced() const;

 private:
  std::string path_;
  FileIdentity identity_;
};

}  // namespace tarnivex::vpnd
