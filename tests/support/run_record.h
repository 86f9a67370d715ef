// What a development run has started, written down before or as it starts
// it, so that the next run can end whatever a killed one left behind. The
// file is also the run's lock: while one launcher holds it, a second one
// refuses to start rather than take the first one's things for leftovers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnivex::testing {

struct RecordedProcess {
  pid_t pid = -1;
  unsigned long long startTime = 0;  // /proc/<pid>/stat, tells a reused pid apart
  std::string label;
};

// The start time of a live process in clock ticks since boot, or 0 when
// there is no such process (a zombie counts as gone).
unsigned long long processStartTime(pid_t pid);

class RunRecord {
 public:
  struct Leftovers {
    std::vector<RecordedProcess> processes;  // in the order they were started
    std::vector<std::string> namespaces;
    std::vector<int> displays;  // X displays of servers the run started
    bool empty() const { return processes.empty() && namespaces.empty() && displays.empty(); }
  };

  // Opens and locks `path`, creating it. Throws when another launcher holds
  // the lock.
  explicit RunRecord(std::string path);
  // Unlocks, keeping the file: only remove() says the run ended cleanly.
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // What the file at `path` lists now, without locking it: for a test that
  // looks at a run from outside.
  static Leftovers read(const std::string& path);

  // What the file listed when it was opened: a run that did not finish.
  const Leftovers& leftovers() const { return leftovers_; }
  // Starts the list anew once the leftovers are dealt with.
  void clear();

  // Each entry reaches the disk before the call returns.
  void addProcess(pid_t pid, const std::string& label);
  void addNamespace(const std::string& name);
  void addDisplay(int display);

  // The run ended and cleaned up: the file goes.
  void remove();
  const std::string& path() const { return path_; }

 private:
  void append(const std::string& line);
  std::string path_;
  int fd_ = -1;
  Leftovers leftovers_;
};

}  // namespace tarnivex::testing
