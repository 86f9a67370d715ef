/*
 * Starts a program with all three standard streams on pipes, collects both outputs until they
 * close, then reaps it and turns its end into a CommandOutput. runOrThrow builds on runCommand and
 * uses describe() for its exception text. The calls block with no time limit, and argv must hold
 * at least the program's path, since execv searches no PATH.
 */
#include "support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace tarnivex::testing {

CommandOutput runCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandOutput result;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Inputs here are a key or two: far below the pipe's capacity.
  if (!input.empty()) {
    [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  // Both outputs are drained together: reading one to its end first could leave the child blocked
  // on the other's full pipe.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed exec shows up here as 127; death by a signal gives -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string CommandOutput::describe() const {
  std::string text =
      exitStatus < 0 ? "did not exit normally" : "exit status " + std::to_string(exitStatus);
  // Both streams: some tools (wireguard-go) say why they failed on
  // standard output.
  for (const auto& [name, said] :
       {std::pair<const char*, const std::string*>{"stdout", &out}, {"stderr", &err}}) {
    if (!said->empty()) {
      text += std::string("\n[") + name + "]\n" + *said;
    }
  }
  return text;
}

std::string runOrThrow(const std::vector<std::string>& argv, const std::string& input) {
  const CommandOutput result = runCommand(argv, input);
  if (!result.ok()) {
    std::string command;
    for (const auto& a : argv) {
      command += a + " ";
    }
    // Each argument brought its own trailing space, so {"ip", "link"} with status 1 begins "ip
    // link failed: exit status 1".
    throw std::runtime_error(command + "failed: " + result.describe());
  }
  return result.out;
}

}  // namespace tarnivex::testing
