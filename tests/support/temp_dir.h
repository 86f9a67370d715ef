// A directory under $TMPDIR (or /tmp) removed with everything in it when the
// object goes away.
#pragma once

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
// Permission bits of `path`, or -1 when it does not exist.
int fileMode(const std::string& path);
void removeTree(const std::string& path);

}  // namespace tarnivex::testing
