#include "route_monitor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "process.h"
#include "text.h"

namespace tarnivex::vpnd {
namespace {

constexpr size_t kMaxLineBytes = 65536;

// "table NAME" anywhere on the line, with NAME other than "main".
bool namesOtherTable(std::string_view line) {
  const auto words = splitWords(line);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "table" && words[i + 1] != "main") {
      return true;
    }
  }
  return false;
}

enum class ReadResult { kLine, kEnd, kCancelled };

// Reads one line from `fd` into `line`, keeping what follows it in `pending`.
ReadResult readLine(int fd, const Cancellation& cancel, std::string& pending, std::string& line) {
  for (;;) {
    if (const size_t newline = pending.find('\n'); newline != std::string::npos) {
      line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return ReadResult::kLine;
    }
    if (pending.size() > kMaxLineBytes) {
      return ReadResult::kEnd;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return ReadResult::kEnd;
    }
    if (cancel.isCancelled()) {
      return ReadResult::kCancelled;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return ReadResult::kEnd;
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

bool isMainTableDefaultRouteLine(std::string_view line) {
  return line.find("default") != std::string_view::npos && !namesOtherTable(line);
}

void monitorDefaultRoute(VpnService& service, const Cancellation& cancel) {
  const ServiceConfig& config = service.config();
  while (!cancel.isCancelled()) {
    ProcessSpec spec;
    spec.path = config.ip;
    // `ip monitor route table main` is refused by iproute2 here, so the
    // table is filtered line by line instead.
    spec.args = {"monitor", "route"};
    spec.captureOutput = true;
    std::string error;
    auto child = ChildProcess::spawn(spec, &error);
    if (!child) {
      cancel.sleepFor(config.monitorRestartDelay);
      continue;
    }
    std::string pending, line;
    ReadResult result;
    while ((result = readLine(child->outputFd(), cancel, pending, line)) == ReadResult::kLine) {
      if (!isMainTableDefaultRouteLine(line)) {
        continue;
      }
      if (cancel.sleepFor(config.rebuildDelay)) {
        break;
      }
      service.reconnectAfterRouteChange();
    }
    // Whether it exited, sent an overlong line or we are shutting down, the
    // monitor is ended and reaped here (its destructor kills the group).
    if (result != ReadResult::kEnd || cancel.isCancelled()) {
      return;
    }
    child->killGroup();
    child->waitForExit(std::nullopt);
    cancel.sleepFor(config.monitorRestartDelay);
  }
}

}  // namespace tarnivex::vpnd
