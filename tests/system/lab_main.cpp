// The lab's tests run in a child process under a deadline. Whatever becomes
// of the child (done, failed, crashed, killed at the deadline or by a
// signal to this process), the containers it booted are powered off the
// hard way and their control groups removed afterwards: they carry the
// child's pid in their names (see kLabPrefix).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "system/booted_container.h"
#include "system/lab_names.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far above a run's usual minute or two; a hung step ends here.
constexpr auto kLabLimit = std::chrono::minutes(20);

volatile sig_atomic_t stopAsked = 0;

void askStop(int) {
  stopAsked = 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const pid_t child = ::fork();
  if (child == 0) {
    return RUN_ALL_TESTS();
  }
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = askStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const auto end = Clock::now() + kLabLimit;
  int status = 0;
  bool ended = false;
  while (!ended) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    ended = done == child;
    if (!ended && (stopAsked || Clock::now() > end)) {
      std::fprintf(stderr, "%s: ending the lab's tests\n",
                   stopAsked ? "stopped" : "the lab's time limit passed");
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      status = 1 << 8;
      ended = true;
    }
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  tarnivex::testing::BootedContainer::removeGroupsNamed(tarnivex::testing::labPrefixOf(child));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
