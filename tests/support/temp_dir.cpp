/*
 * Gives tests temporary folders and file helpers that clean up after themselves. A folder is
 * created under a unique name and its whole tree deleted on destruction. A file snapshot keeps
 * text and mode, then on destruction clears the path and writes the saved copy back.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnivex::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnivex-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  removeTree(path_);
}

void writeTextFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes and flushes the stream before chmod sets the exact mode, whatever the
    // umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::runtime_error("cannot write " + path);
    }
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readTextFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return -1;
  }
  return static_cast<int>(st.st_mode & 07777);
}

void removeTree(const std::string& path) {
  // The error_code overload keeps filesystem errors from throwing out of ~TempDir.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

RestoredFile::RestoredFile(std::string path) : path_(std::move(path)) {
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0) {
    text_ = readTextFile(path_);
    mode_ = static_cast<int>(info.st_mode & 07777);
  }
}

RestoredFile::~RestoredFile() {
  std::error_code ec;
  // Removing first drops a symlink put here instead of writing through it; without saved text,
  // this alone restores the absence.
  std::filesystem::remove(path_, ec);
  if (text_) {
    try {
      writeTextFile(path_, *text_, mode_);
    } catch (const std::exception&) {
      // A destructor must not throw; the next test's set-up writes its own.
    }
  }
}

}  // namespace tarnivex::testing
