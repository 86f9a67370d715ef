/*
 * Starts a program with posix_spawn, collects its error output through a pipe, then waits for its
 * exit, all against one end time. The phases share that budget: with a deadline of 1000 ms, 700 ms
 * spent reading leave 300 ms for the wait. Whatever is not reaped by then is killed as a process
 * group, and the outcome is folded into a CommandResult.
 */
#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnivex::devstack {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::size_t kErrorOutputLimit = 2048;

// Never negative, because poll() takes a negative timeout as waiting without end.
int RemainingMs(steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Without a newline, find() gives npos and the whole text is returned.
std::string FirstLine(const std::string& text) {
  const std::size_t end = text.find('\n');
  return text.substr(0, end);
}

// The pointers borrow from the strings, so the items must outlive the result and stay unchanged.
// The closing null is what ends the list for posix_spawn.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> pointers;
  pointers.reserve(items.size() + 1);
  for (const std::string& item : items) {
    pointers.push_back(const_cast<char*>(item.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the spawn attributes and file actions for the scope of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

CommandResult RunWithDeadline(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment,
                              std::chrono::milliseconds deadline) {
  CommandResult result;
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    result.failure = "not an absolute program path";
    return result;
  }
  const auto end = steady_clock::now() + deadline;

  int errorPipe[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes as descriptor
  // 2 does not inherit the flag and stays open.
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    result.failure = std::string("no pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = -1;
  int spawnError = 0;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, errorPipe[1], 2);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
    // reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // Zero makes the child the leader of a new group whose id is its own pid, which the kill(-pid)
    // below relies on.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> env = CStrings(environment);
    spawnError = posix_spawn(&pid, argv.front().c_str(), &setup.actions, &setup.attributes,
                             args.data(), env.data());
  }
  // While this process held the write end, the read below would never see the end of the output.
  close(errorPipe[1]);
  if (spawnError != 0) {
    close(errorPipe[0]);
    result.failure = "could not start " + argv.front() + ": " + std::strerror(spawnError);
    return result;
  }

  // Read its error output until it closes or the deadline passes.
  std::string errorOutput;
  bool timedOut = false;
  for (;;) {
    // The end of output comes only when all holders of the write end are gone. A forked helper
    // that keeps it open therefore runs into the deadline even if the program itself has exited.
    pollfd entry{errorPipe[0], POLLIN, 0};
    const int ready = poll(&entry, 1, RemainingMs(end));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      timedOut = true;
      break;
    }
    char buffer[512];
    const ssize_t got = read(errorPipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    // Reading goes on past the limit and drops the rest, so a talkative program does not block on
    // a full pipe. The size is checked before appending, so the text can exceed the limit by up to
    // one buffer.
    if (errorOutput.size() < kErrorOutputLimit) {
      errorOutput.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(errorPipe[0]);

  int status = 0;
  bool reaped = false;
  while (!timedOut) {
    // A program may close its error output and keep running, so the wait must not block; it looks
    // again every 5 ms until the deadline.
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      reaped = true;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      break;
    }
    if (RemainingMs(end) == 0) {
      timedOut = true;
      break;
    }
    poll(nullptr, 0, 5);
  }
  if (!reaped) {
    // The whole group: a helper that forked must not outlive its deadline.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    result.failure = "timed out after " + std::to_string(deadline.count()) + " ms";
    return result;
  }
  if (!WIFEXITED(status)) {
    result.failure = "ended by signal " + std::to_string(WTERMSIG(status));
    return result;
  }
  if (WEXITSTATUS(status) != 0) {
    result.failure = "exit status " + std::to_string(WEXITSTATUS(status));
    const std::string line = FirstLine(errorOutput);
    if (!line.empty()) {
      result.failure += ": " + line;
    }
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace tarnivex::devstack
