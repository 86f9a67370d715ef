/*
 * Two helpers for watching a tunnel from outside: one asks an interface's UNIX socket for its
 * state and picks out the newest handshake of its peers, the other runs a command in a named
 * network namespace under a time limit. The query must arrive whole and report errno=0 before its
 * lines are parsed. The command runs in a forked child that joins the namespace itself, so the
 * caller stays in its own. Failures come back as an empty optional or -1.
 */
#include "node_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace tarnivex::bench {
namespace {

// One budget for the whole answer, not for each read: the loop polls only for what is left of it.
constexpr auto kAnswerDeadline = std::chrono::milliseconds(2000);

std::string socketPath(const std::string& interfaceName) {
  return "/var/run/wireguard/" + interfaceName + ".sock";
}

// The whole answer to a "get" (it ends with an empty line), or nothing.
std::optional<std::string> uapiGet(const std::string& interfaceName) {
  const std::string path = socketPath(interfaceName);
  sockaddr_un address{};
  // The copy below includes the terminating NUL, so a path that exactly fills sun_path is refused
  // too.
  if (path.size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string answer;
  bool complete = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    static constexpr char kGet[] = "get=1\n\n";
    // Without MSG_NOSIGNAL, a peer that has already closed would end this process with SIGPIPE.
    if (::send(fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kGet - 1)) {
      const auto end = std::chrono::steady_clock::now() + kAnswerDeadline;
      char buffer[4096];
      while (!complete && answer.size() < 1'000'000) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
          break;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        answer.append(buffer, static_cast<size_t>(n));
        // Tested on the collected text, since the two newlines may come in separate reads.
        complete = answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0;
      }
    }
  }
  ::close(fd);
  if (!complete || answer.find("errno=0\n") == std::string::npos) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace

std::optional<WallClock::time_point> latestHandshake(const std::string& interfaceName) {
  const auto answer = uapiGet(interfaceName);
  if (!answer) {
    return std::nullopt;
  }
  // Each peer's seconds line comes right before its nanoseconds line.
  std::optional<WallClock::time_point> latest;
  std::istringstream lines(*answer);
  long long seconds = -1;
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    // Forgets the previous peer's seconds, so they can't be paired with this peer's nanoseconds.
    if (key == "public_key") {
      seconds = -1;
    } else if (key == "last_handshake_time_sec") {
      seconds = std::stoll(value);
    } else if (key == "last_handshake_time_nsec" && seconds > 0) {
      // Seconds of 0 are skipped as no handshake; 1700000000 and 500000000 give 1700000000.5 s
      // after the epoch.
      const WallClock::time_point at(std::chrono::duration_cast<WallClock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(std::stoll(value))));
      if (!latest || at > *latest) {
        latest = at;
      }
    }
  }
  // Still empty when no peer has a handshake, which callers can't tell from a failed query.
  return latest;
}

// Returns the exit status, or -1 if the command could not be started, was ended by a signal or
// outlived the deadline; 127 also stands for failed setup in the child. argv[0] must be a path, as
// execve searches no PATH.
int runInNamespace(const std::string& netns, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::string& log,
                   std::chrono::milliseconds deadline) {
  // Everything the child needs is made before the fork: it only calls
  // async-signal-safe functions.
  const int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) {
    return -1;
  }
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) {
    env.push_back(const_cast<char*>(entry.c_str()));
  }
  env.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A blocked signal mask would survive both fork and exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (::setns(nsFd, CLONE_NEWNET) != 0 || devNull < 0 || logFd < 0) {
      ::_exit(127);
    }
    ::dup2(devNull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(nsFd);
  if (logFd >= 0) {
    ::close(logFd);
  }
  if (pid < 0) {
    return -1;
  }
  // Noticed the moment it ends: a pidfd is readable then.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidFd, POLLIN, 0};
  const bool ended = pidFd >= 0 && ::poll(&p, 1, static_cast<int>(deadline.count())) > 0;
  if (pidFd >= 0) {
    ::close(pidFd);
  }
  // The negative pid reaches the child's whole process group, including what it started.
  if (!ended) {
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  // Also reaps a child just killed, so no zombie stays behind.
  if (::waitpid(pid, &status, 0) != pid || !ended || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace tarnivex::bench
