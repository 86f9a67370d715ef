// tarnivex-test-guard: runs one test program under a time limit and ends
// everything it started, whatever the test does. CTest runs every test
// through it (cmake/TestGuard.cmake):
//
//   tarnivex-test-guard --limit=SECONDS --scratch=FOLDER PROGRAM [ARGS...]
//
// - The test's temporary files go to a folder of its own under FOLDER
//   (TMPDIR), cleared when the test starts again and removed when it passes.
// - As root, the test gets a mount namespace with private /run/netns,
//   /run/wireguard, /run/amneziawg and /run/tarnivex-devrun: its network
//   namespaces, WireGuard control sockets and `make run` lock are its own,
//   so tests never meet each other, another checkout's tests or `make run`.
// - Every process the test starts stays below the guard (it is their
//   subreaper, so daemons that detach come back to it). When the test ends,
//   or passes its limit, or the guard is asked to stop, they are all ended:
//   SIGTERM, a grace period, then SIGKILL. A test past its limit fails with
//   exit status 124 and a list of what was still running.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/private_run_folders.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTimedOut = 124;
constexpr auto kGrace = 5s;

struct Options {
  int limitSeconds = 0;
  std::string scratchRoot;
  std::vector<std::string> command;
};

void say(const std::string& line) {
  std::fprintf(stderr, "tarnivex-test-guard: %s\n", line.c_str());
  std::fflush(stderr);
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--limit=", 0) == 0) {
      const std::string value = arg.substr(8);
      if (value.empty() || value.size() > 6 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      options.limitSeconds = std::stoi(value);
    } else if (arg.rfind("--scratch=", 0) == 0) {
      options.scratchRoot = arg.substr(10);
    } else {
      return std::nullopt;
    }
  }
  for (; i < argc; ++i) {
    options.command.emplace_back(argv[i]);
  }
  if (options.limitSeconds <= 0 || options.scratchRoot.empty() || options.command.empty()) {
    return std::nullopt;
  }
  return options;
}

// The test's name: GoogleTest's filter names one test; a listing goes by
// the program's name; any other command by its program and arguments (two
// tests may run one script with different arguments, at the same time).
std::string testName(const std::vector<std::string>& command) {
  const std::string program = std::filesystem::path(command.front()).filename();
  std::string name = program;
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string& arg = command[i];
    if (arg.rfind("--gtest_filter=", 0) == 0) {
      return program + ":" + arg.substr(15);
    }
    if (arg == "--gtest_list_tests") {
      return program + ":list";
    }
    name += " " + arg;
  }
  return name;
}

// A short folder name: Unix socket paths a test makes in its temporary
// folder must stay within 108 bytes.
std::string shortKey(const std::string& name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const unsigned char c : name) {
    hash = (hash ^ c) * 16777619u;
  }
  char key[9];
  std::snprintf(key, sizeof key, "%08x", hash);
  return key;
}

std::string prepareScratch(const Options& options, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(options.scratchRoot) / shortKey(name);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    say("cannot make " + folder.string() + ": " + ec.message());
    return {};
  }
  // Like /tmp: a test may hand its files to another user (the desktop runs
  // as nobody in some).
  ::chmod(folder.c_str(), 01777);
  std::ofstream(folder / ".test") << name << "\n";
  return folder;
}

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> result;
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    return result;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) {
      continue;
    }
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) {
      continue;
    }
    result[pid] = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
  }
  ::closedir(proc);
  return result;
}

std::set<pid_t> descendants() {
  const auto parentOf = parents();
  std::set<pid_t> found;
  std::vector<pid_t> frontier = {::getpid()};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, ppid] : parentOf) {
      if (ppid == parent && found.insert(pid).second) {
        frontier.push_back(pid);
      }
    }
  }
  return found;
}

std::string describe(const std::set<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    text += (text.empty() ? "" : ", ") + std::to_string(pid) + " " + name;
  }
  return text;
}

void reapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends every process below the guard: SIGTERM, then SIGKILL for what is
// still there after the grace period. Bounded in time.
void endDescendants(std::chrono::seconds grace) {
  std::set<pid_t> left = descendants();
  for (const pid_t pid : left) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a stopped process cannot act on SIGTERM
  }
  const auto termEnd = Clock::now() + grace;
  while (!left.empty() && Clock::now() < termEnd) {
    reapAll();
    ::usleep(20 * 1000);
    left = descendants();
  }
  const auto killEnd = Clock::now() + 10s;
  while (!left.empty() && Clock::now() < killEnd) {
    for (const pid_t pid : left) {
      ::kill(pid, SIGKILL);
    }
    reapAll();
    ::usleep(20 * 1000);
    left = descendants();
  }
  reapAll();
  if (!left.empty()) {
    say("could not end: " + describe(left));
  }
}

pid_t startTest(const std::vector<std::string>& command, const sigset_t& original) {
  std::vector<char*> args;
  for (const std::string& arg : command) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "tarnivex-test-guard: cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  if (pid > 0) {
    ::setpgid(pid, pid);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse(argc, argv);
  if (!parsed) {
    std::fputs("usage: tarnivex-test-guard --limit=SECONDS --scratch=FOLDER PROGRAM [ARGS...]\n",
               stderr);
    return 2;
  }
  const Options& options = *parsed;
  const std::string name = testName(options.command);

  // Before anything else: a mount namespace can only be made while the
  // process has one thread.
  if (::geteuid() == 0) {
    std::vector<std::string> folders = tarnivex::testing::wireGuardSocketFolders();
    folders.push_back(tarnivex::testing::kNetnsFolder);
    folders.push_back(tarnivex::testing::kDevRunLockFolder);
    if (const std::string why = tarnivex::testing::enterPrivateRunFolders(folders, false);
        !why.empty()) {
      say("runs with the machine's /run folders: " + why);
    }
  }
  const std::string scratch = prepareScratch(options, name);
  if (!scratch.empty()) {
    ::setenv("TMPDIR", scratch.c_str(), 1);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t watched, original;
  sigemptyset(&watched);
  for (const int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&watched, signo);
  }
  ::sigprocmask(SIG_BLOCK, &watched, &original);
  const pid_t test = startTest(options.command, original);
  if (test < 0) {
    say(std::string("cannot start the test: ") + std::strerror(errno));
    return 1;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(options.limitSeconds);
  std::optional<int> status;
  bool timedOut = false;
  int stopSignal = 0;
  while (!status && !timedOut && stopSignal == 0) {
    const auto left = deadline - Clock::now();
    if (left <= 0s) {
      timedOut = true;
      break;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    siginfo_t info{};
    const int signo = ::sigtimedwait(&watched, &info, &wait);
    if (signo == SIGTERM || signo == SIGINT || signo == SIGHUP) {
      stopSignal = signo;
    }
    // Reap whatever ended: the test, or a detached daemon handed to us.
    int raw = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &raw, WNOHANG)) > 0;) {
      if (ended == test) {
        status = raw;
      }
    }
  }

  if (timedOut || stopSignal != 0) {
    const std::set<pid_t> running = descendants();
    say(name +
        (timedOut ? " ran past its limit of " + std::to_string(options.limitSeconds) + " s"
                  : " was asked to stop (" + std::string(strsignal(stopSignal)) + ")") +
        ": ending it and everything it started (" + describe(running) + ")");
    ::kill(-test, SIGTERM);
    endDescendants(kGrace);
  } else {
    // What the test left running is ended quietly: a daemon that outlives
    // its test would hold on to what the next one needs.
    endDescendants(kGrace);
  }

  const bool passed = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!scratch.empty()) {
    if (passed) {
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
    } else {
      say("the test's temporary files are kept in " + scratch);
    }
  }
  if (timedOut) {
    return kTimedOut;
  }
  if (!status) {
    return 128 + stopSignal;
  }
  if (WIFSIGNALED(*status)) {
    say(name + " was ended by " + strsignal(WTERMSIG(*status)));
    return 128 + WTERMSIG(*status);
  }
  return WEXITSTATUS(*status);
}
