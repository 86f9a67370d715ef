/*
 * Starts a child process in a process group of its own and follows it until it is reaped. The
 * constructor wires up the standard streams and spawns; waitForExit polls for the end and stores
 * the wait status in status_, which running() and the destructor rely on. The destructor kills a
 * child that has not been reaped. readLineWithin can read a line from a pipe such as the one the
 * constructor hands out, and environmentWith builds a full environment from the caller's own plus
 * overrides.
 */
#include "support/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnivex::testing {

// Reads byte by byte so that nothing after the newline is taken from fd. The timeout covers the
// whole line, not each byte. A timeout, an error or an end of file before the newline discards the
// partial line, so the empty result looks the same as an empty line.
std::string readLineWithin(int fd, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char c = 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(fd, &c, 1) != 1 || c == '\n') {
      break;
    }
    line += c;
  }
  return c == '\n' ? line : std::string();
}

SpawnedProcess::SpawnedProcess(const std::string& path, const std::vector<std::string>& args,
                               const std::optional<std::vector<std::string>>& environment,
                               const std::string& stderrPath, int* stdoutReadFd,
                               const std::string& stdinPath) {
  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  // No value means the child inherits this process's environment; an empty list means it gets an
  // empty one.
  std::vector<std::string> envStrings = environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action below gives it descriptor
  // 1 without that flag.
  if (stdoutReadFd && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                   O_RDONLY, 0);
  if (stdoutReadFd) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2,
                                   stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child's pid its group id, which lets the destructor reach its descendants
  // through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so signals blocked in the caller would otherwise stay blocked in
  // the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(),
                               environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // With our copy of the write end closed, the reader sees end of file once the child's side is
  // gone. The caller owns the read end.
  if (stdoutReadFd) {
    ::close(pipeFds[1]);
    *stdoutReadFd = pipeFds[0];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + path);
  }
}

SpawnedProcess::~SpawnedProcess() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it must not
  // be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(10));
  }
}

void SpawnedProcess::signal(int signo) const {
  ::kill(pid_, signo);
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like: exit code 3 arrives as
// 768. Later calls return the stored value, as a child can be reaped only once.
std::optional<int> SpawnedProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool SpawnedProcess::running() {
  // A zero timeout still makes one waitpid call, so this may reap the child. A stored status of 0
  // counts as ended, because the optional is tested, not its value.
  return !waitForExit(std::chrono::milliseconds(0));
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extra) {
      // Whole names are compared: "HOME=/tmp" replaces "HOME=/root" but leaves "HOMEDIR=/x" alone.
      overridden = overridden || x.substr(0, x.find('=')) == name;
    }
    if (!overridden) {
      result.push_back(entry);
    }
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

}  // namespace tarnivex::testing
