/*
 * Runs the external programs the service depends on and turns each outcome into a status, a
 * presence or text. Each method fills a ProcessSpec from config_, with a deadline so that a hung
 * tool cannot hold its caller for good, and passes it to runProcess. Arguments travel as separate
 * list items, not as one shell command line.
 */
#include "system_tools.h"

#include "ipv6_block.h"
#include "process.h"

namespace tarnivex::vpnd {
namespace {

Status statusOf(const ProcessResult& result) {
  return result.ok() ? Status::success() : Status::failure(result.error);
}

}  // namespace

// True only when pkcheck ran and succeeded; a refusal, a timeout or a failed start all count as
// not authorized. A sender such as ":1.42" passes the check below, "org.example.App" does not.
bool SystemTools::authorized(std::string_view sender, std::string_view action,
                             const Cancellation* callerLeft) const {
  // Only a unique connection name identifies the caller; a well-known name
  // could be anyone's.
  if (sender.empty() || sender.front() != ':' ||
      sender.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return false;
  }
  ProcessSpec spec;
  spec.path = config_.pkcheck;
  spec.args = {"--action-id", std::string(action), "--system-bus-name", std::string(sender),
               "--allow-user-interaction"};
  // Longer than the limit for other commands, 90 s against 10 s by default, because a person may
  // have to answer a prompt.
  spec.deadline = config_.pkcheckDeadline;
  for (const Cancellation* c : {stopAuthorizations_, callerLeft}) {
    if (c != nullptr) {
      spec.cancellations.push_back(c);
    }
  }
  return runProcess(spec).ok();
}

Status SystemTools::runCommand(const std::string& path,
                               const std::vector<std::string>& args) const {
  ProcessSpec spec;
  spec.path = path;
  spec.args = args;
  spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  spec.deadline = config_.commandDeadline;
  return statusOf(runProcess(spec));
}

// Absent is reported only on iproute2's own message for this very name. A timeout, a failed start
// or any other error gives kUnknown, so callers can tell "not there" from "could not find out".
Presence SystemTools::interfaceExists(std::string_view name) const {
  ProcessSpec spec;
  spec.path = config_.ip;
  spec.args = {"link", "show", "dev", std::string(name)};
  spec.deadline = config_.commandDeadline;
  spec.captureErrorOutput = true;
  const ProcessResult result = runProcess(spec);
  if (result.ok()) {
    return Presence::kPresent;
  }
  // iproute2's answer for a missing device, on standard error with status 1.
  const std::string missing = "Device \"" + std::string(name) + "\" does not exist.";
  if (result.started && !result.timedOut && result.exitStatus == 1 &&
      result.errorOutput.find(missing) != std::string::npos) {
    return Presence::kAbsent;
  }
  return Presence::kUnknown;
}

// Empty text means the command succeeded and printed nothing; std::nullopt means it failed.
std::optional<std::string> SystemTools::ipQuery(const std::vector<std::string>& args) const {
  ProcessSpec spec;
  spec.path = config_.ip;
  spec.args = args;
  spec.captureOutput = true;
  spec.deadline = config_.commandDeadline;
  ProcessResult result = runProcess(spec);
  if (!result.ok()) {
    return std::nullopt;
  }
  return std::move(result.output);
}

Status SystemTools::runAWGQuick(std::string_view operation) const {
  if (operation != "up" && operation != "down") {
    return Status::failure("invalid operation");
  }
  ProcessSpec spec;
  spec.path = config_.awgQuick;
  spec.args = {std::string(operation), config_.profile};
  // The environment's own tools come first in PATH, so awg-quick finds its awg there before any
  // system-wide copy.
  spec.environment = std::vector<std::string>{
      "PATH=" + config_.toolsBin + ":/usr/sbin:/usr/bin:/sbin:/bin",
      "LANG=C",
      "WG_QUICK_USERSPACE_IMPLEMENTATION=" + config_.awgGo,
  };
  spec.deadline = config_.awgQuickDeadline;
  return statusOf(runProcess(spec));
}

// Writes *mark only on success; on failure the caller's value stays as it was.
Status SystemTools::firewallMark(std::uint32_t* mark) const {
  ProcessSpec spec;
  spec.path = config_.awg;
  spec.args = {"show", config_.iface, "fwmark"};
  spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  spec.captureOutput = true;
  spec.deadline = config_.commandDeadline;
  const ProcessResult result = runProcess(spec);
  if (!result.ok()) {
    return Status::failure(result.error);
  }
  const auto parsed = parseFirewallMark(result.output);
  if (!parsed) {
    return Status::failure("no firewall mark on the interface");
  }
  *mark = *parsed;
  return Status::success();
}

}  // namespace tarnivex::vpnd
