#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace tarnivex::vpnd {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~UniqueFd() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// argv/envp arrays pointing into strings that outlive the spawn call.
std::vector<char*> cStringArray(const std::vector<std::string>& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (const auto& s : strings) {
    array.push_back(const_cast<char*>(s.c_str()));
  }
  array.push_back(nullptr);
  return array;
}

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int remainingMillis(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal: " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

ChildProcess::ChildProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      outputFd_(std::exchange(other.outputFd_, -1)),
      waitStatus_(other.waitStatus_) {}

ChildProcess::~ChildProcess() {
  if (outputFd_ >= 0) {
    ::close(outputFd_);
  }
  if (pid_ > 0 && !waitStatus_) {
    killGroup();
    reap(true);
  }
}

std::optional<ChildProcess> ChildProcess::spawn(const ProcessSpec& spec, std::string* error) {
  std::vector<std::string> argvStrings;
  argvStrings.reserve(spec.args.size() + 1);
  argvStrings.push_back(spec.path);
  argvStrings.insert(argvStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = cStringArray(argvStrings);
  std::vector<char*> envp;
  if (spec.environment) {
    envp = cStringArray(*spec.environment);
  }

  UniqueFd readEnd, writeEnd;
  if (spec.captureOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return std::nullopt;
    }
    readEnd = UniqueFd(fds[0]);
    writeEnd = UniqueFd(fds[1]);
  }

  SpawnAttributes s;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.captureOutput) {
    posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Our descriptors are close-on-exec already; this also covers any a
  // library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, spec.path.c_str(), &s.actions, &s.attr, argv.data(),
                               spec.environment ? envp.data() : environ);
  if (rc != 0) {
    *error = "start " + spec.path + ": " + std::strerror(rc);
    return std::nullopt;
  }
  return ChildProcess(pid, readEnd.release());
}

bool ChildProcess::reap(bool block) {
  if (waitStatus_) {
    return true;
  }
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done == pid_) {
      waitStatus_ = status;
      return true;
    }
    if (done < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

bool ChildProcess::waitForExit(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) {
    return reap(true);
  }
  const auto end = std::chrono::steady_clock::now() + *timeout;
  // A pidfd turns "exited or deadline" into one poll.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    if (reap(false)) {
      return true;
    }
    const int left = remainingMillis(end);
    if (left == 0) {
      return false;
    }
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      ::usleep(std::min(left, 10) * 1000);
    }
  }
}

void ChildProcess::killGroup() {
  if (pid_ > 0 && !waitStatus_) {
    // The child leads its own group, so this reaches whatever it started.
    ::kill(-pid_, SIGKILL);
  }
}

ProcessResult runProcess(const ProcessSpec& spec) {
  ProcessResult result;
  std::string error;
  auto child = ChildProcess::spawn(spec, &error);
  if (!child) {
    result.error = error;
    return result;
  }
  result.started = true;
  const auto end = spec.deadline ? std::optional(std::chrono::steady_clock::now() + *spec.deadline)
                                 : std::nullopt;

  if (spec.captureOutput) {
    char buffer[4096];
    for (;;) {
      pollfd p{child->outputFd(), POLLIN, 0};
      const int ready = ::poll(&p, 1, end ? remainingMillis(*end) : -1);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready == 0) {
        break;  // deadline
      }
      const ssize_t n = ::read(child->outputFd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      result.output.append(buffer, static_cast<size_t>(n));
    }
  }

  std::optional<std::chrono::milliseconds> left;
  if (end) {
    left = std::chrono::milliseconds(remainingMillis(*end));
  }
  if (!child->waitForExit(left)) {
    result.timedOut = true;
    result.error = "deadline exceeded";
    child->killGroup();
    child->waitForExit(std::nullopt);
    return result;
  }
  const int status = *child->waitStatus();
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  if (result.exitStatus != 0) {
    result.error = describeWaitStatus(status);
  }
  return result;
}

}  // namespace tarnivex::vpnd
