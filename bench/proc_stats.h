// What /proc says about another process, for the benchmarks that run the
// desktop side: its CPU time so far and its memory.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace tarnivex::bench {

// utime + stime of `pid` in seconds (fields 14 and 15 of /proc/<pid>/stat,
// counted after the command name, which may hold spaces), or nothing when
// the process is gone.
inline std::optional<double> cpuSecondsOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line) || line.rfind(')') == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) {
    fields >> skipped;
  }
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) {
    return std::nullopt;
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The parent pid and command name of `pid` (fields 4 and 2 of its stat).
inline std::optional<std::pair<pid_t, std::string>> parentAndNameOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line) || line.find('(') == std::string::npos ||
      line.rfind(')') == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) {
    return std::nullopt;
  }
  return std::make_pair(parent, line.substr(open + 1, close - open - 1));
}

// A "<key>:  <n> kB" line of a /proc file, in kB.
inline std::optional<long> kilobytesIn(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

inline std::optional<long> residentKilobytesOf(pid_t pid) {
  return kilobytesIn("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}

// The proportional set size: shared pages (GTK, the theme, fonts) counted
// by the share each process has of them.
inline std::optional<long> proportionalKilobytesOf(pid_t pid) {
  return kilobytesIn("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
}

}  // namespace tarnivex::bench
