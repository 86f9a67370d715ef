/*
 * Starts a program with fork and exec, follows it to its exit and collects what it prints. spawn
 * prepares strings and pipes, forks into runChild and learns over a close-on-exec status pipe
 * whether exec worked before it hands out a ChildProcess. runProcess drives such a child with a
 * poll loop over its output, its exit, the deadline and the cancellations. reap records the wait
 * status in waitStatus_; from then on the pid may belong to another process, so it is neither
 * signalled nor waited for again.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "cancellation.h"

extern char** environ;

namespace tarnivex::vpnd {
namespace {

// Sole owner of a descriptor, closed on destruction; -1 means it holds none. The move operations
// rule out copies, which would close the same number twice.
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
  // execve finds the end of the array by this null pointer.
  array.push_back(nullptr);
  return array;
}

// The forked child: its own process group, default signal handlers, an
// empty signal mask (the raw call also clears the C library's internal
// signals, which its wrappers leave alone), descriptors 0-2 only, then exec.
[[noreturn]] void runChild(const char* path, char* const* argv, char* const* envp, int devNull,
                           int out, int errOut, int statusFd) {
  ::setpgid(0, 0);
  // The kernel's own sigaction layout: the C library's wrapper refuses the
  // signals it reserves, which a parent may still have set to ignored.
  struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
  } dfl{};  // SIG_DFL is a null handler
  // The kernel refuses a new action for SIGKILL and SIGSTOP, so they are left out.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
  }
  const std::uint64_t emptyMask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, sizeof emptyMask);
  // A copy made by dup2 does not carry close-on-exec, so 0-2 survive the exec although the pipes
  // and /dev/null were opened with that flag.
  if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(errOut, STDERR_FILENO) < 0) {
    const int err = errno;
    [[maybe_unused]] auto w = ::write(statusFd, &err, sizeof err);
    ::_exit(127);
  }
  // Keep only the status pipe (close-on-exec) past this point.
  if (statusFd > STDERR_FILENO + 1) {
    ::syscall(SYS_close_range, STDERR_FILENO + 1, statusFd - 1, 0);
  }
  ::syscall(SYS_close_range, statusFd + 1, ~0U, 0);
  ::execve(path, argv, envp);
  // Reached only when execve failed: on success the new program has taken over and the kernel has
  // closed statusFd, which the parent sees as end of file.
  const int err = errno;
  [[maybe_unused]] auto w = ::write(statusFd, &err, sizeof err);
  ::_exit(127);
}

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.9 ms left gives 0, which the callers treat as a passed deadline.
int remainingMillis(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// On Linux a raw status of 256 gives "exit status 1", and 9 gives "signal: 9".
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal: " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

ChildProcess::ChildProcess(pid_t pid, int outputFd, int errorFd)
    : pid_(pid), outputFd_(outputFd), errorFd_(errorFd) {}

// The source is left with -1 throughout, so its destructor neither closes the descriptors nor
// kills the child that now belongs to the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      outputFd_(std::exchange(other.outputFd_, -1)),
      errorFd_(std::exchange(other.errorFd_, -1)),
      waitStatus_(other.waitStatus_) {}

ChildProcess::~ChildProcess() {
  for (const int fd : {outputFd_, errorFd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Kill before the blocking reap, or the destructor would wait for as long as the child cares to
  // run.
  if (pid_ > 0 && !waitStatus_) {
    killGroup();
    reap(true);
  }
}

std::optional<ChildProcess> ChildProcess::spawn(const ProcessSpec& spec, std::string* error) {
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argvStrings;
  argvStrings.reserve(spec.args.size() + 1);
  argvStrings.push_back(spec.path);
  argvStrings.insert(argvStrings.end(), spec.args.begin(), spec.args.end());
  // Taken only once argvStrings is complete: a later insertion could move the strings and leave
  // these pointers dangling.
  std::vector<char*> argv = cStringArray(argvStrings);
  std::vector<char*> envp;
  if (spec.environment) {
    envp = cStringArray(*spec.environment);
  }
  char* const* childEnv = spec.environment ? envp.data() : environ;

  UniqueFd readEnd, writeEnd, errorReadEnd, errorWriteEnd;
  const auto makePipe = [error](UniqueFd& read, UniqueFd& write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
    return true;
  };
  if ((spec.captureOutput && !makePipe(readEnd, writeEnd)) ||
      (spec.captureErrorOutput && !makePipe(errorReadEnd, errorWriteEnd))) {
    return std::nullopt;
  }
  // Reports a failed exec; closed by a successful one.
  int statusFds[2];
  if (::pipe2(statusFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd statusRead(statusFds[0]), statusWrite(statusFds[1]);
  // Opened for reading and writing because it can stand in for standard input as well as for an
  // output that is not captured.
  const UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) {
    *error = std::string("open /dev/null: ") + std::strerror(errno);
    return std::nullopt;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    runChild(spec.path.c_str(), argv.data(), childEnv, devNull.get(),
             spec.captureOutput ? writeEnd.get() : devNull.get(),
             spec.captureErrorOutput ? errorWriteEnd.get() : devNull.get(), statusWrite.get());
  }

  // The parent must drop its write ends. While it held them, the read below would not see end of
  // file after a successful exec, nor would readers of the child's output once the child is gone.
  statusWrite.reset(-1);
  writeEnd.reset(-1);
  errorWriteEnd.reset(-1);
  int childErrno = 0;
  ssize_t n;
  // Blocks until the child has either executed the program (0 bytes) or sent its errno.
  while ((n = ::read(statusRead.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof childErrno) {
    // The failed child has exited or is about to, and no ChildProcess will own it, so it is reaped
    // here to leave no zombie.
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    *error = "start " + spec.path + ": " + std::strerror(childErrno);
    return std::nullopt;
  }
  return ChildProcess(pid, readEnd.release(), errorReadEnd.release());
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
    // Either the child still runs (waitpid gave 0 under WNOHANG) or waitpid failed; callers cannot
    // tell the two apart.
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
    // Checked before the deadline, so a child that has already exited counts as exited even with a
    // timeout of zero.
    if (reap(false)) {
      return true;
    }
    const int left = remainingMillis(end);
    if (left == 0) {
      return false;
    }
    // Without a pidfd the wait falls back to sleeping at most 10 ms between checks.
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
  const auto cancelled = [&spec] {
    return std::any_of(spec.cancellations.begin(), spec.cancellations.end(),
                       [](const Cancellation* c) { return c->isCancelled(); });
  };
  if (cancelled()) {
    result.cancelled = true;
    result.error = "cancelled";
    return result;
  }
  std::string error;
  auto child = ChildProcess::spawn(spec, &error);
  if (!child) {
    result.error = error;
    return result;
  }
  result.started = true;
  // The time starts after spawn, so the wait for exec is not part of it.
  const auto end = spec.deadline ? std::optional(std::chrono::steady_clock::now() + *spec.deadline)
                                 : std::nullopt;
  // One poll covers the child's output, its exit (a pidfd), the deadline and
  // the cancellations, so nothing here can wait longer than the caller allowed.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
  struct Stream {
    int fd;
    std::string* text;
  };
  std::vector<Stream> open;
  if (child->outputFd() >= 0) {
    open.push_back({child->outputFd(), &result.output});
  }
  if (child->errorFd() >= 0) {
    open.push_back({child->errorFd(), &result.errorOutput});
  }
  // Appends what one stream has; the stream is done at its end or error.
  const auto readSome = [&](size_t index) {
    char buffer[4096];
    const ssize_t n = ::read(open[index].fd, buffer, sizeof buffer);
    if (n > 0) {
      open[index].text->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(index));
    }
  };

  bool exited = false;
  for (;;) {
    // Comes before the other checks: a child that has exited with its streams at their end is a
    // finished run, even if a cancellation fires or the deadline passes at that moment.
    exited = exited || child->hasExited();
    if (exited && open.empty()) {
      break;
    }
    if (cancelled()) {
      result.cancelled = true;
      break;
    }
    int timeout = end ? remainingMillis(*end) : -1;
    if (timeout == 0) {
      result.timedOut = true;
      break;
    }
    // Rebuilt each round with the streams first, so that fds[i] belongs to open[i] for every open
    // stream; the reading loop below relies on this.
    std::vector<pollfd> fds;
    for (const Stream& s : open) {
      fds.push_back({s.fd, POLLIN, 0});
    }
    if (!exited) {
      if (pidfd.get() >= 0) {
        fds.push_back({pidfd.get(), POLLIN, 0});
      } else {
        // No pidfd to wake the poll, so it returns after at most 10 ms to ask hasExited again: no
        // deadline gives 10, 2500 ms left gives 10, 4 ms left gives 4.
        timeout = timeout < 0 ? 10 : std::min(timeout, 10);
      }
    } else {
      // The child is gone; whatever it started may keep the pipes open, so
      // only what is already there is taken.
      timeout = 0;
    }
    for (const Cancellation* c : spec.cancellations) {
      fds.push_back({c->fd(), POLLIN, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      // Nothing more is waiting in the pipes of an exited child. With a live child the loop goes
      // round to check the deadline and the exit again.
      if (exited) {
        break;
      }
      continue;
    }
    // Backwards, because readSome may erase open[i]. If both streams end at once, erasing index 1
    // leaves index 0 in step with fds; going forwards, the second stream would slide to index 0
    // and be missed.
    for (size_t i = open.size(); i-- > 0;) {
      // Not just POLLIN: a closed pipe may report POLLHUP alone, and the read that then returns 0
      // is what takes the stream off the list.
      if (fds[i].revents != 0) {
        readSome(i);
      }
    }
  }

  // Output read so far stays in the result, while exitStatus keeps its -1 even if the child had
  // exited by itself.
  if (result.timedOut || result.cancelled) {
    result.error = result.timedOut ? "deadline exceeded" : "cancelled";
    child->killGroup();
    child->waitForExit(std::nullopt);
    return result;
  }
  // Holds a value here: without a timeout or cancellation the loop ends only once hasExited
  // returned true, which needs waitStatus_ to be set.
  const int status = *child->waitStatus();
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  // A child ended by a signal still has -1 here, so it gets an error text too, such as "signal:
  // 11".
  if (result.exitStatus != 0) {
    result.error = describeWaitStatus(status);
  }
  return result;
}

}  // namespace tarnivex::vpnd
