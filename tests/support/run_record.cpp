#include "support/run_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

// Bounded: another launcher could replace the file between our open and our
// lock only as often as it starts and ends.
constexpr int kLockAttempts = 20;

RunRecord::Leftovers parse(const std::string& text) {
  RunRecord::Leftovers result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "process") {
      RecordedProcess process;
      if (fields >> process.pid >> process.startTime && process.pid > 1) {
        std::getline(fields >> std::ws, process.label);
        result.processes.push_back(process);
      }
    } else if (kind == "netns") {
      std::string name;
      if (fields >> name) {
        result.namespaces.push_back(name);
      }
    } else if (kind == "display") {
      int display = -1;
      if (fields >> display && display >= 0) {
        result.displays.push_back(display);
      }
    }
    // Anything else is a line cut short by the kill: nothing was started
    // for it yet.
  }
  return result;
}

}  // namespace

unsigned long long processStartTime(pid_t pid) {
  // "pid (comm) state ppid ... starttime": the name may hold spaces and
  // parentheses, so count the fields after its last ')'.
  const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") {
    return 0;
  }
  std::string skipped;
  for (int field = 4; field < 22; ++field) {
    fields >> skipped;
  }
  unsigned long long start = 0;
  fields >> start;
  return start;
}

RunRecord::RunRecord(std::string path) : path_(std::move(path)) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("another run holds " + path_ +
                               "; stop it first (Ctrl-C in its terminal)");
    }
    // The holder before us may have removed the file after we opened it:
    // then our lock guards nothing.
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
      leftovers_ = parse(readTextFile(path_));
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  throw std::runtime_error("could not lock " + path_);
}

RunRecord::Leftovers RunRecord::read(const std::string& path) {
  return fileExists(path) ? parse(readTextFile(path)) : Leftovers{};
}

RunRecord::~RunRecord() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void RunRecord::clear() {
  if (::ftruncate(fd_, 0) != 0 || ::fsync(fd_) != 0) {
    throw std::runtime_error("cannot empty " + path_ + ": " + std::strerror(errno));
  }
  leftovers_ = {};
}

void RunRecord::append(const std::string& line) {
  const std::string text = line + "\n";
  // O_APPEND is not set: after clear() the offset would lie past the end.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0 ||
      ::pwrite(fd_, text.data(), text.size(), end) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd_) != 0) {
    throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
  }
}

void RunRecord::addProcess(pid_t pid, const std::string& label) {
  append("process " + std::to_string(pid) + " " + std::to_string(processStartTime(pid)) + " " +
         label);
}

void RunRecord::addNamespace(const std::string& name) {
  append("netns " + name);
}

void RunRecord::addDisplay(int display) {
  append("display " + std::to_string(display));
}

void RunRecord::remove() {
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tarnivex::testing
