/*
 * Boots a system under systemd-nspawn, runs commands in it and takes it down again. The
 * constructor runs boot(), which makes the control groups, forks a child that moves itself into
 * them before it becomes nspawn, and then searches /proc for the container's systemd. The pid
 * found, leader_, is what inside() aims nsenter at, so run() and runOrThrow() depend on it, and
 * boot() itself uses run() to wait for the end of the boot. powerOff() works from whatever
 * nspawn_, leader_ and groups_ hold, after a failed boot as well as from the destructor.
 */
#include "system/booted_container.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnivex::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNspawn[] = "/usr/bin/systemd-nspawn";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kTimeout[] = "/usr/bin/timeout";
constexpr char kGroupRoot[] = "/sys/fs/cgroup";
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kLeaderLimit = std::chrono::seconds(30);
constexpr auto kBootLimit = std::chrono::seconds(90);
constexpr auto kPowerOffLimit = std::chrono::seconds(30);

// The hierarchies systemd keeps its own groups in: the named v1 one and the
// unified one of a hybrid layout, or the unified one alone.
std::vector<std::string> systemdHierarchies() {
  std::vector<std::string> found;
  std::error_code ec;
  // cgroup.controllers at the top marks a purely unified layout, where the root itself is the one
  // hierarchy to use; otherwise the loop below looks a level down. A path that cannot be examined
  // counts as absent, and an empty result is what unavailableReason() reports.
  if (std::filesystem::exists(std::string(kGroupRoot) + "/cgroup.controllers", ec)) {
    return {kGroupRoot};
  }
  for (const char* name : {"systemd", "unified"}) {
    const std::string path = std::string(kGroupRoot) + "/" + name;
    if (std::filesystem::exists(path + "/cgroup.procs", ec)) {
      found.push_back(path);
    }
  }
  return found;
}

bool processIs(pid_t pid, pid_t parent, const std::string& comm) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process can end between the listing of /proc and this read; it then simply does not match.
  if (!std::getline(stat, line)) {
    return false;
  }
  // The line reads like "812 (systemd) S 790 ...". The name may itself hold spaces and
  // parentheses, so it runs from the first '(' to the last ')': here 4 and 12, which puts the
  // state at 12 + 2 = 14 and makes the name 7 characters long.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid == parent && line.substr(open + 1, close - open - 1) == comm;
}

pid_t childNamed(pid_t parent, const std::string& comm) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // /proc also holds names such as "self", on which stoi would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    if (processIs(pid, parent, comm)) {
      return pid;
    }
  }
  return -1;
}

std::string lastLines(const std::string& path, std::size_t count = 40) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::string text;
  // With 100 lines and a count of 40 this starts at 60; with 12 lines it starts at 0, where the
  // unsigned subtraction would have wrapped round.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

// The group and the ones systemd made below it ("payload", "supervisor"
// and the units inside), deepest first. What is still in one (a command run
// inside with nsenter stays in the host's groups, so normally nothing) is
// killed first.
void removeGroupTree(const std::string& group) {
  // The walk lists a group before those below it, so reading the list backwards reaches children
  // first, as the kernel refuses to remove a group that still has some. rmdir is enough although
  // the folders show files: those are the kernel's own and go with the group.
  std::vector<std::filesystem::path> folders = {group};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(group, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      folders.push_back(it->path());
    }
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    // Only EBUSY is worth another try; a group already gone ends the loop at once. A killed
    // process takes a moment to leave, hence the pause and the new attempt, for up to about 10 s a
    // folder.
    while (::rmdir(folder->c_str()) != 0 && errno == EBUSY && Clock::now() < end) {
      std::ifstream procs(*folder / "cgroup.procs");
      for (pid_t pid = 0; procs >> pid;) {
        ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
}

bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) {
      return true;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

}  // namespace

std::string BootedContainer::unavailableReason() {
  if (::geteuid() != 0) {
    return "the booted-system lab needs root";
  }
  if (::access(kNspawn, X_OK) != 0) {
    return std::string(kNspawn) + " is missing (scripts/install-deps installs systemd-container)";
  }
  if (::access(kNsenter, X_OK) != 0) {
    return std::string(kNsenter) + " is missing";
  }
  if (systemdHierarchies().empty()) {
    return std::string("no control-group hierarchy of systemd's under ") + kGroupRoot +
           " (neither a unified layout nor a named systemd one)";
  }
  return {};
}

void BootedContainer::removeGroupsNamed(const std::string& prefix) {
  for (const std::string& hierarchy : systemdHierarchies()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(hierarchy, ec)) {
      // Looks at the top level, where boot() makes its groups. The prefix has to be particular to
      // the lab: an empty one would match every group there, the host's included.
      if (entry.is_directory(ec) && entry.path().filename().string().starts_with(prefix)) {
        removeGroupTree(entry.path());
      }
    }
  }
}

BootedContainer::BootedContainer(const Options& options) : options_(options) {
  try {
    boot();
  } catch (...) {
    // A constructor that throws gets no destructor call, so what boot() had made by then has to be
    // released here.
    powerOff();
    throw;
  }
}

BootedContainer::~BootedContainer() {
  powerOff();
}

void BootedContainer::boot() {
  for (const std::string& hierarchy : systemdHierarchies()) {
    const std::string group = hierarchy + "/" + options_.name;
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make the control group " + group + ": " +
                               std::strerror(errno));
    }
    // Recorded one by one, so that a failure on the second hierarchy still leaves the first group
    // to powerOff(). A group that already existed is taken over and removed in the same way.
    groups_.push_back(group);
  }
  std::vector<std::string> argv = {kNspawn, "--quiet", "--boot", "--volatile=overlay",
                                   "--register=no", "--keep-unit", "--private-network",
                                   // Passive: nothing of the host's, not even
                                   // its /dev/null, becomes the console.
                                   "--console=passive", "--resolv-conf=off", "--timezone=off",
                                   "--link-journal=no", "--machine=" + options_.name,
                                   "--directory=" + options_.rootfs};
  for (const auto& [from, to] : options_.readOnlyBinds) {
    argv.push_back("--bind-ro=" + from + ":" + to);
  }
  // args points into the strings of argv, so argv must not change from here on. This list and
  // procs are built before the fork because the child of a threaded process should not allocate
  // memory.
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  // The descriptor closes on exec, but the copies dup2 puts on 1 and 2 do not carry that flag, so
  // nspawn keeps them. Truncating keeps an earlier run's lines out of the error messages.
  const int log = ::open(options_.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) {
    throw std::runtime_error("cannot open " + options_.logPath + ": " + std::strerror(errno));
  }
  std::vector<std::string> procs;
  for (const std::string& group : groups_) {
    procs.push_back(group + "/cgroup.procs");
  }
  nspawn_ = ::fork();
  // The child leads a process group of its own, which lets powerOff() signal -nspawn_ without
  // hitting the test.
  if (nspawn_ == 0) {
    ::setpgid(0, 0);
    for (const std::string& file : procs) {
      // Writing 0 moves the writing process itself. It has to happen before the exec, so that what
      // nspawn starts is born in these groups.
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) {
        ::_exit(126);
      }
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(kNspawn, args.data());
    ::_exit(127);
  }
  ::close(log);
  if (nspawn_ < 0) {
    throw std::runtime_error(std::string("cannot start systemd-nspawn: ") + std::strerror(errno));
  }
  const auto end = Clock::now() + kLeaderLimit;
  while (leader_ < 0 && Clock::now() < end) {
    int status = 0;
    // This call also reaps nspawn, and its pid may then be reused, so nspawn_ is cleared to keep
    // powerOff() from signalling a stranger. A child that left with 126 or 127 ends up here too.
    if (::waitpid(nspawn_, &status, WNOHANG) == nspawn_) {
      nspawn_ = -1;
      throw std::runtime_error("systemd-nspawn ended before the system started:\n" +
                               nspawnOutput());
    }
    leader_ = childNamed(nspawn_, "systemd");
    if (leader_ < 0) {
      std::this_thread::sleep_for(kPoll);
    }
  }
  if (leader_ < 0) {
    throw std::runtime_error("no systemd inside the container within " +
                             std::to_string(kLeaderLimit.count()) + " s:\n" + nspawnOutput());
  }
  // is-system-running needs the manager's bus, which comes a moment after
  // PID 1; --wait then waits for the boot's end.
  const auto booted = Clock::now() + kBootLimit;
  CommandOutput state;
  while (Clock::now() < booted) {
    // Each try has the full limit to itself: one begun after 89 s may run 90 s more, so the whole
    // wait can come near twice kBootLimit.
    state = run({"systemctl", "is-system-running", "--wait"}, "", kBootLimit);
    // The text decides, not the exit status, because is-system-running reports failure for
    // "degraded" as well.
    if (state.out.rfind("running", 0) == 0 || state.out.rfind("degraded", 0) == 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("the container did not finish booting: " + state.describe() + "\n" +
                           nspawnOutput());
}

void BootedContainer::powerOff() {
  if (nspawn_ > 0) {
    // SIGTERM asks nspawn for an orderly power-off of the container.
    ::kill(nspawn_, SIGTERM);
    if (!waitForExit(nspawn_, kPowerOffLimit)) {
      // leader_ is still -1 when the boot failed early, and kill(-1, ...) would signal every
      // process it may reach.
      if (leader_ > 0) {
        // The end of a PID namespace's init ends everything inside.
        ::kill(leader_, SIGKILL);
      }
      ::kill(-nspawn_, SIGKILL);
      waitForExit(nspawn_, kPowerOffLimit);
    }
    nspawn_ = -1;
  }
  // Last, since a group with processes in it cannot be removed. With groups_ emptied and nspawn_
  // at -1, a second call does nothing.
  for (const std::string& group : groups_) {
    removeGroupTree(group);
  }
  groups_.clear();
}

std::vector<std::string> BootedContainer::inside(const std::vector<std::string>& argv,
                                                 std::chrono::seconds limit) const {
  // timeout stays outside the container and watches nsenter: by default it sends SIGTERM after 60
  // s and SIGKILL 5 s later. A limit of 0 would switch the deadline off. env comes after nsenter,
  // so it is the container's own, and -i drops the host's variables.
  std::vector<std::string> wrapped = {kTimeout,      "-k",
                                      "5",           std::to_string(limit.count()),
                                      kNsenter,      "--target=" + std::to_string(leader_),
                                      "--all",       "/usr/bin/env",
                                      "-i",          "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                      "LANG=C.UTF-8"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

CommandOutput BootedContainer::run(const std::vector<std::string>& argv, const std::string& input,
                                   std::chrono::seconds limit) const {
  return runCommand(inside(argv, limit), input);
}

std::string BootedContainer::runOrThrow(const std::vector<std::string>& argv,
                                        const std::string& input,
                                        std::chrono::seconds limit) const {
  const CommandOutput output = run(argv, input, limit);
  // The message repeats argv but not the input, so what must not show up in a test log belongs in
  // the input.
  if (!output.ok()) {
    std::string command;
    for (const auto& a : argv) {
      command += (command.empty() ? "" : " ") + a;
    }
    throw std::runtime_error("inside " + options_.name + ": " + command + ": " + output.describe());
  }
  return output.out;
}

std::string BootedContainer::nspawnOutput() const {
  return lastLines(options_.logPath);
}

}  // namespace tarnivex::testing
