#include "route_monitor.h"

#include <string>

#include "line_reader.h"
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

}  // namespace

bool isMainTableDefaultRouteLine(std::string_view line) {
  // A default route that went away (Wi-Fi dropped) is no reason to rebuild:
  // offline the rebuild could only fail and tear the tunnel down for good.
  // The one that comes back, added or replaced, is.
  if (line.starts_with("Deleted ")) {
    return false;
  }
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
    LineReader reader(child->outputFd(), cancel, kMaxLineBytes);
    std::string line;
    LineReader::Result result;
    while ((result = reader.next(line)) == LineReader::Result::kLine) {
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
    if (result == LineReader::Result::kCancelled || cancel.isCancelled()) {
      return;
    }
    child->killGroup();
    child->waitForExit(std::nullopt);
    cancel.sleepFor(config.monitorRestartDelay);
  }
}

}  // namespace tarnivex::vpnd
