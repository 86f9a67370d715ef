// A directory under $TMPDIR (or /tmp) removed with everything in it when the
// object goes away.
#pragma once

#include <optional>
#include <string>

namespace tarnivex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeTextFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readTextFile(const std::string& path);
bool fileExists(const std::string& path);

// Puts a file back as it was (its text and mode, or its absence) when it
// goes out of scope: for a test that replaces a shared stand-in for a
// while.
class RestoredFile {
 public:
  explicit RestoredFile(std::string path);
  ~RestoredFile();
  RestoredFile(const RestoredFile&) = delete;
  RestoredFile& operator=(const RestoredFile&) = delete;

 private:
  std::string path_;
  std::optional<std::string> text_;
  int mode_ = 0;
};
// Permission bits of `path`, or -1 when it does not exist.
int fileMode(const std::string& path);
void removeTree(const std::string& path);

}  // namespace tarnivex::testing
