#include "support/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace tarnivex::testing {
namespace {

constexpr int kStartTimeoutMilliseconds = 10'000;

}  // namespace

Xvfb::Xvfb(const std::string& authorityFile) {
  // -displayfd: the server takes the first free display number and writes
  // it to standard output once it accepts connections, so tests running at
  // the same time never race for a number.
  int out = -1;
  const std::string log = dir_ / "xvfb.log";
  std::vector<std::string> args = {"-displayfd", "1", "-nolisten",    "tcp",
                                   "-screen",    "0", "1280x1024x24", "-noreset"};
  if (!authorityFile.empty()) {
    args.insert(args.end(), {"-auth", authorityFile});
  }
  server_ = std::make_unique<SpawnedProcess>(
      "/usr/bin/Xvfb", args, std::vector<std::string>{"PATH=/usr/bin:/bin"}, log, &out);
  std::string number;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMilliseconds);
  char c = 0;
  pollfd p{out, POLLIN, 0};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(out, &c, 1) != 1 || c == '\n') {
      break;
    }
    number += c;
  }
  ::close(out);
  bool digits = !number.empty() && number.size() <= 6;
  for (char d : number) {
    digits = digits && std::isdigit(static_cast<unsigned char>(d));
  }
  if (c != '\n' || !digits) {
    server_.reset();
    throw std::runtime_error("Xvfb did not start: " + readTextFile(log));
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // A clean end removes the server's socket and lock file.
  server_->signal(SIGTERM);
  server_->waitForExit(std::chrono::seconds(5));
  server_.reset();
}

}  // namespace tarnivex::testing
